#pragma once
// The project window's left column: the project and its branch (or the host or remote
// project it mirrors), then every git worktree of the repository with the size of its
// changes, each followed by the sessions working in it. Everything shown comes from the
// window's session manager; git runs on the thread pool and the results are applied on
// the main thread, newest refresh only. Both parts are redrawn only when the text
// signature of what they would show changes.

#include "WorktreeManager.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ClickableRow;
class FileTreeWatcher;
class QAction;
class QMenu;
class FlippedStack;
class HostProjectLink;
class InstalledAgentsCache;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class Session;
class SessionManager;

// The payload of the items that start an agent or a crown in a worktree.
class WorktreeAgentTarget
{
public:
    WorktreeAgentTarget(const QString &path, const QString &agentID)
        : m_path(path)
        , m_agentID(agentID)
    {
    }
    QString path() const { return m_path; }
    QString agentID() const { return m_agentID; }

private:
    QString m_path;
    QString m_agentID;
};
Q_DECLARE_METATYPE(WorktreeAgentTarget)

// The payload of "Remove Worktree".
struct WorktreeRemovalRequest
{
    QString path;
    QString repoRoot;
    std::optional<QString> branch;
};
Q_DECLARE_METATYPE(WorktreeRemovalRequest)

class QRVNSidebar : public QWidget
{
    Q_OBJECT
public:
    // The prefix of the branches made for workers: their worktrees are agent worktrees.
    static constexpr QLatin1String agentBranchPrefix{"quorvane/"};
    // A session name longer than this is shortened in the middle.
    static constexpr int sessionNameLimit = 22;

    explicit QRVNSidebar(QWidget *parent = nullptr);
    ~QRVNSidebar() override;

    // The project section, and the worktree list (git listing, then renderWorktrees()).
    void refreshWorktrees();
    void refreshWorktreesList();
    // A git read of either is under way: the rows may still be redrawn.
    bool isRefreshing() const { return m_readsUnderWay > 0; }
    // The Refresh button: both.
    void refreshWorktreesEverything();
    // Redraws the worktree list from the cached results when its signature changed.
    void renderWorktrees();
    // Whether a listed worktree has this path and is not an agent worktree.
    bool isBaseWorktree(const QString &path) const;
    // The sessions listed under one worktree, with their tab positions, in tab order.
    QList<QPair<int, Session *>> sessionsForWorktree(const QString &path, bool isMain) const;

    // The session rows' menu items; each takes the item's payload and does nothing when
    // it no longer fits.
    void toggleSessionVisibilityMenu(const QVariant &index);
    void sendToSessionMenu(const QVariant &index);
    void broadcastWorktreeMenu(const QVariant &path);
    void restartCrownMenu();
    void sessionRowClicked(ClickableRow *sender);
    void branchRowClicked(ClickableRow *sender);
    // Whether the branch menu's git reads are running; a click meanwhile is ignored.
    bool branchMenuLoading() const { return m_branchMenuLoading; }

    // The worktree rows: a click opens the worktree's session (or starts one); the menus
    // are built for one worktree, every item's payload in its data.
    void worktreeRowClicked(ClickableRow *sender);
    QMenu *worktreeMenu(const WorktreeManager::Worktree &worktree, QWidget *parent);
    QMenu *hostWorktreeMenu(const QString &path, QWidget *parent);
    // The worktree menus' items; each does nothing for a payload of another kind.
    void openWorktreeSession(const QVariant &path);
    void newAgentInWorktree(const QVariant &target);
    void newOrchestratorInWorktree(const QVariant &target);
    void showWorktreeInFinder(const QVariant &path);
    void copyWorktreePath(const QVariant &path);
    void reviewMergeMenu(const QVariant &path);
    void createPRMenu(const QVariant &path);
    void removeWorktreeFromMenu(const QVariant &request);
    // What sounds when a host worktree has no session; tests record it (none: the real beep).
    static void setBeepForTesting(std::function<void()> beep);
    // The cache the rows and menus read the installed agents from (none: the shared one).
    void setInstalledAgentsCache(InstalledAgentsCache *cache) { m_installedAgents = cache; }
    // The send prompt: a sheet asking for a text, then sent to each target still open.
    void promptSend(const QList<int> &indices, const QString &targetLabel);

    // The header buttons.
    void newWorktreeClicked();
    void newProjectClicked();
    void openProjectClicked();

    // Worktree paths whose removal is running; the local list leaves them out.
    QSet<QString> pendingRemovals;

    // What is drawn, for the window and its tests.
    QWidget *projectStack() const { return m_worktreeStack; }
    FlippedStack *worktreesStack() const { return m_worktreesStack; }
    QScrollArea *worktreesScroll() const { return m_worktreesScroll; }
    const FileTreeWatcher *worktreesWatcher() const { return m_worktreesWatcher.get(); }
    const QList<WorktreeManager::Worktree> &cachedWorktrees() const { return m_cachedWorktrees; }
    std::optional<QString> lastProjectSig() const { return m_lastProjectSig; }
    std::optional<QString> lastWorktreesSig() const { return m_lastWorktreesSig; }

private:
    SessionManager *sessionManager() const;
    bool isOwnManager(const void *object) const;
    void buildUI();
    QWidget *headerRow(const QString &title, QPushButton *inner, int innerGap, QPushButton *outer);
    QPushButton *headerButton(const QString &symbol, const QString &description, const QString &toolTip,
                              const QString &name, void (QRVNSidebar::*clicked)());
    void applyProjectGit(const std::optional<QString> &activeDir, const std::optional<QString> &branch, bool isRepo);
    void applyHostProjectGit(HostProjectLink *link);
    void startWorktreesWatcher(const std::optional<QString> &folder);
    QWidget *makeRow(const QString &icon, const QString &text, const std::optional<QString> &detail);
    QWidget *makeBranchRow(const QString &folder, const QString &branch);
    void clearProjectStack();
    ClickableRow *makeSessionRow(Session *session, int index);
    QString worktreeSignature(const WorktreeManager::Worktree &worktree, bool inUse) const;
    QAction *addMenuItem(QMenu *menu, const QString &title, const QVariant &payload,
                         void (QRVNSidebar::*handler)(const QVariant &));
    void openSession(const QString &path, const std::optional<QString> &name);
    void confirmRemoval(const WorktreeRemovalRequest &request, std::optional<qint64> unmerged, const QString &base);
    void removeWorktree(const WorktreeRemovalRequest &request, const std::optional<QString> &branchToDelete);

    QWidget *m_worktreeStack = nullptr;
    QVBoxLayout *m_worktreeStackLayout = nullptr;
    FlippedStack *m_worktreesStack = nullptr;
    QScrollArea *m_worktreesScroll = nullptr;
    std::optional<QString> m_lastProjectSig;
    std::optional<QString> m_lastWorktreesSig;
    QList<WorktreeManager::Worktree> m_cachedWorktrees;
    bool m_cachedIsRepo = false;
    QHash<QString, WorktreeManager::BranchStat> m_cachedDiffByPath;
    QHash<QString, QString> m_cachedBaseByPath;
    std::unique_ptr<FileTreeWatcher> m_worktreesWatcher;
    // The refreshes of one kind (the project section, the worktree list). Each takes a
    // number; a read's result is applied only while its number is still the latest, so a
    // slow older read never overwrites a newer one. A refresh of the folder a read is
    // already reading joins that read, which reads once more when it ends: a burst of
    // notifications (tabs opening, a window's sessions changing) runs git twice, not once
    // each. A read of another folder starts at once.
    struct ReadTurns
    {
        // The refresh's number, or none when it joins the read under way.
        std::optional<quint64> ask(const std::optional<QString> &folder);
        // A refresh answered without a read (a host project's mirror).
        void answered() { ++asked; }
        // Whether the ended read's answer is the one to show. A read that refreshes joined
        // calls `readAgain` instead.
        bool end(quint64 number, const std::function<void()> &readAgain);

        quint64 asked = 0;
        quint64 running = 0;
        std::optional<QString> runningFolder;
    };
    ReadTurns m_projectReads;
    ReadTurns m_listReads;
    int m_readsUnderWay = 0;
    friend struct SidebarReads;
    bool m_branchMenuLoading = false;
    InstalledAgentsCache *m_installedAgents = nullptr;
    InstalledAgentsCache &installedAgents() const;
};
