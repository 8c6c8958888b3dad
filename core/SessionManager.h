#pragma once
// One project window's (or host project's) sessions in tab order with the active index.
// It owns the sessions registered with it. Main thread only.
//
// Only what the sessions themselves call on their manager stands here so far: the tab
// list, registration, showing a hidden tab again and the visibility review. The worker
// relay and the autosave are virtual so that the crown notices and the sessions file
// plug in where they belong.

#include "Orchestration/OrchestratorNotify.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

class Session;

class SessionManager : public QObject
{
    Q_OBJECT
public:
    explicit SessionManager(QObject *parent = nullptr);
    ~SessionManager() override;

    const QList<Session *> &sessions() const { return m_sessions; }
    qint64 activeSessionIndex() const { return m_activeSessionIndex; }
    std::optional<QString> projectDir() const { return m_projectDir; }
    void setProjectDir(const std::optional<QString> &dir) { m_projectDir = dir; }

    // Takes ownership; hidden when dismissed (and then never active).
    void registerSession(Session *session, bool activate, bool dismissed);
    bool undismissSession(const QUuid &id);
    // Brings a hidden tab back when it needs the owner.
    void reviewVisibility(Session *session);

    // Tells a worker's crown of the worker's event (typed notice or owner notification).
    virtual void notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event);
    // Saves the window's tabs after the delay, restarted by every further request.
    virtual void autosave(double delaySeconds);

protected:
    void post(const QString &name);

private:
    QList<Session *> m_sessions;
    qint64 m_activeSessionIndex = -1;
    std::optional<QString> m_projectDir;
};
