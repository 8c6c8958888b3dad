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

#include <memory>
#include <optional>

class ClickableRow;
class FileTreeWatcher;
class FlippedStack;
class HostProjectLink;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class Session;
class SessionManager;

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
    // Taken by each refresh when it starts; a result is applied only while its number is
    // still the latest, so a slow older refresh never overwrites a newer one.
    quint64 m_projectGeneration = 0;
    quint64 m_listGeneration = 0;
};
