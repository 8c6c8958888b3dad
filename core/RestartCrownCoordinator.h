#pragma once
// Drives the restart of a live crown in one project window: asks the crown to wind down
// and write its handoff brief, watches for the brief, shows it in the window's restart
// panel and, on the owner's word, replaces the crown or calls the restart off. In a
// window that mirrors a host-mode project it drives the same restart on the host.

#include "RestartCrown.h"
#include "Remote/HostCrownRestartInfo.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;
class HostProjectLink;
class QRVNRestartCrownPanel;
class QRVNWindowController;
class QTimer;
class Session;

class RestartCrownCoordinator : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // The agent a new crown runs, by the old crown's agent id (the registry unless set).
    using ProviderLookup = std::function<std::shared_ptr<const AgentProvider>(const QString &)>;

    static constexpr int defaultPollIntervalMs = 3000;
    static constexpr double stallSeconds = 900;

    // Both are the window's; the coordinator lives no longer than its controller.
    RestartCrownCoordinator(QRVNWindowController *controller, QRVNRestartCrownPanel *panel);
    ~RestartCrownCoordinator() override;

    // Whether "Restart Crown…" may run in this window now.
    virtual bool canRestart() const;
    virtual void begin();
    // Stops watching a restart when the window closes; types nothing, tells no host.
    virtual void resolvePendingOnWindowClose();
    void hostRestartUpdated(const HostCrownRestartInfo &info);

    // "42с", "2м 5с", "15м".
    static QString formatElapsed(double seconds);
    // The brief's issues as one line of texts.
    static QString describe(const QList<RestartCrown::BriefIssue> &issues);
    // The file's modification time; none when it does not exist or cannot be read.
    static std::optional<QDateTime> modificationDate(const QString &path);
    // The brief as UTF-8 text; none when missing, unreadable or not a regular file (a
    // FIFO or device must never block the main thread).
    static std::optional<QString> readBrief(const QString &path);
    // Tells the crown its restart is off. A wrap-up its send queue still holds (a crown
    // starting, or at its start-up question) is taken back first: sent with the cancel line
    // behind it, the crown would wind down and overwrite its brief anyway.
    static void callOff(Session *crown, const std::optional<qint64> &heldWrapUp);

    bool isRunning() const { return m_plan.has_value(); }
    std::optional<QUuid> hostRestartCrown() const { return m_hostRestartCrown; }
    void setPollIntervalMs(int ms) { m_pollIntervalMs = ms; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setProviderLookup(ProviderLookup lookup) { m_providerLookup = std::move(lookup); }

protected:
    QRVNWindowController *m_controller;
    QRVNRestartCrownPanel *m_panel;

private:
    QList<RestartCrown::CrownCandidate> candidates() const;
    RestartCrown::Readiness readiness() const;
    void start(const RestartCrown::Plan &plan);
    void sendWrapUp(const std::optional<QString> &recapMarkdown, const RestartCrown::Plan &plan);
    void poll();
    void presentReview(const RestartCrown::Plan &plan, const QString &status);
    void commit(const RestartCrown::Plan &plan);
    void cancel();
    void finishWithNotice(const QString &text);
    void presentAlert(const QString &text);
    void stopTimer();
    Session *crownSession(const QUuid &id) const;
    HostProjectLink *hostLink() const;
    QString hostName() const;

    void beginOnHost(HostProjectLink *link);
    void commitOnHost(const QUuid &crown);
    void cancelOnHost();

    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTimeUtc(); }

    std::optional<RestartCrown::Plan> m_plan;
    // The wrap-up's ticket while the crown's send queue still holds it (a crown starting,
    // or at its start-up question).
    std::optional<qint64> m_heldWrapUp;
    std::optional<QDateTime> m_baseline;
    QDateTime m_startedAt;
    QTimer *m_timer = nullptr;
    int m_idlePolls = 0;
    bool m_stallReported = false;
    // Counts starts: a digest is sent only for the start that asked for it.
    quint64 m_starts = 0;
    std::optional<QUuid> m_hostRestartCrown;
    int m_pollIntervalMs = defaultPollIntervalMs;
    Clock m_clock;
    ProviderLookup m_providerLookup;
};
