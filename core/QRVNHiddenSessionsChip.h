#pragma once
// The tab bar's count of hidden sessions (sessions that run without a tab) and the menu
// that brings them back or closes the finished ones. The chip turns yellow when a hidden
// session's worktree holds uncommitted work; git is asked in the background, at most
// every 15 seconds unless the menu opens.

#include "QRVNTab.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QMenu;
class QPushButton;
class QRVNTerminalPane;
class Session;

class QRVNHiddenSessionsChip : public QObject
{
public:
    using Clock = std::function<QDateTime()>;
    // Runs off the main thread: the worktrees of the set that hold uncommitted work.
    using DirtyCheck = std::function<QSet<QString>(const QSet<QString> &worktrees)>;

    QRVNHiddenSessionsChip(QRVNTerminalPane *pane, QPushButton *chip);

    QPushButton *chip() const { return m_chip; }
    QColor tint() const { return m_tint; }
    const QSet<QString> &dirtyWorktrees() const { return m_dirtyWorktrees; }
    std::optional<QDateTime> checkedAt() const { return m_checkedAt; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setDirtyCheck(DirtyCheck check) { m_dirtyCheck = std::move(check); }

    void update();
    void refreshDirtyWorktrees(bool force);
    // The menu as it would open now; null when no session is hidden. Starts a forced check.
    QMenu *makeMenu();
    // Where the menu opens: under the chip while it shows, else near the pane's top right.
    QPoint menuPosition() const;
    void showMenu();

    void sessionPicked(const QString &representedObject);
    void showAll();
    void closeFinished();

    static bool isFinished(const Session &session);
    static QString statusWord(const Session &session);
    static QList<QRVNTabText::Run> sessionTitle(const Session &session, bool hasUncommittedWork);
    // The real check: git's short diff statistics against HEAD, then, for a clean one,
    // git's status for new untracked files. A path where git fails counts as clean.
    static QSet<QString> uncommittedWorktrees(const QSet<QString> &worktrees);

private:
    QList<Session *> hiddenSessions() const;
    bool hasUncommittedWork(const Session &session) const;

    QPointer<QRVNTerminalPane> m_pane;
    QPushButton *m_chip;
    QColor m_tint;
    QSet<QString> m_dirtyWorktrees;
    std::optional<QDateTime> m_checkedAt;
    quint64 m_generation = 0; // of the newest check started; older answers are dropped
    Clock m_clock;
    DirtyCheck m_dirtyCheck;
};
