/*
 * Drives the sidebar's worktree, branch, review and orchestrator actions against real git
 * repositories and checks what is left afterwards. A typical case builds a Repo, adds worktrees,
 * opens a Window on it, adds tabs, scripts the dialog answers and then calls a sidebar method with
 * the QVariant that a menu item would carry. It then calls settle() and compares sessions,
 * folders, git branches and the alerts the presenter recorded. Worktrees and locks have to be made
 * before the Window, whose constructor reads the list. The current SessionManager and the popup
 * and beep hooks are shared by the whole process, so each is reset after use.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "../Crown/CrownHistoryFixture.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "BranchSwitcher.h"
#include "CrownSessionPickerOverlay.h"
#include "ClickableRow.h"
#include "FlippedStack.h"
#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "Host/HostWorkspace.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNSidebar.h"
#include "Orchestration/ReviewOutcome.h"
#include "Remote/HostProjectLink.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "SidebarSettle.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QThreadPool>
#include <QWidgetAction>
#include <QtTest>

#include <optional>

namespace TestFile_SidebarActionsTest {
namespace {
// Goes between an action and its checks, because sidebar work goes on after the call returns; the
// branch menu, for one, is still loading right after the click.
void settle()
{
    settleSidebars();
}

// Trimming drops git's final newline, so the output can be compared with a plain branch name.
QString git(const QString &dir, const QStringList &args)
{
    return GitRepoFixture::gitOut(dir, args).trimmed();
}

// With --verify -q, rev-parse exits with 0 only if the name resolves. The refs/heads/ prefix keeps
// a tag or a remote branch of the same name from counting.
bool hasBranch(const QString &root, const QString &branch)
{
    return GitRepoFixture::git(root, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"),
                                      QStringLiteral("refs/heads/") + branch})
               .exitCode
        == 0;
}

// A repository of its own per case, so removals never reach another case's worktrees.
struct Repo
{
    QString root;
    // Worktrees lie beside the repository and not inside it: for the root /tmp/menu-1a and the
    // name "twin" this gives /tmp/menu-1a-twin.
    QString worktreePath(const QString &name) const { return QFileInfo(root).absolutePath() + QLatin1Char('/') + QFileInfo(root).fileName() + QLatin1Char('-') + name; }
    bool make(const QString &name)
    {
        // The random suffix keeps the folder unique for each data row, so repeated names do not
        // collide.
        root = GitRepoFixture::makeRepo(name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128));
        return !root.isEmpty();
    }
    // A worktree on a new branch (or detached with an empty branch); its canonical path.
    QString add(const QString &name, const QString &branch)
    {
        // This is the path as asked for; the caller gets the resolved one, so the two can differ
        // where a link is in the way.
        const QString path = worktreePath(name);
        QStringList args{QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q")};
        // Without a branch name git gets --detach, which leaves the worktree on a commit with no
        // branch of its own.
        args += branch.isEmpty() ? QStringList{QStringLiteral("--detach"), path} : QStringList{QStringLiteral("-b"), branch, path};
        // An empty string means failure, which callers test before they use the path.
        if (GitRepoFixture::git(root, args).exitCode != 0)
            return {};
        // Resolving links works only on an existing path, so it has to follow the git call. Later
        // checks compare this path as text with rows, payloads and session paths.
        return QFileInfo(path).canonicalFilePath();
    }
};

// A project window on a repository, the sidebar drawn, dialogs scripted.
struct Window
{
    // Declared before the controller, so it is there when the window is built and is destroyed
    // after the window.
    ScriptedDialogPresenter presenter;
    QRVNWindowController controller;

    explicit Window(const QString &project, QRVNWindowController::Parts parts = {})
        : controller(std::move(parts))
    {
        // The project folder has to be set before the refresh, because the worktrees are listed
        // for that folder. settle() then lets the rows appear before the case goes on.
        manager()->setProjectDir(project);
        SessionManager::setCurrent(manager());
        sidebar()->refreshWorktreesEverything();
        settle();
    }
    ~Window()
    {
        // The body runs while the controller still exists, so the shared pointer is cleared and
        // the link detached before the manager goes away.
        SessionManager::setCurrent(nullptr);
        manager()->setHostLink(nullptr);
    }
    SessionManager *manager() const { return controller.sessionManager(); }
    QRVNSidebar *sidebar() const { return controller.sidebar(); }
    // Finds the worktree's own row, passing over rows that have a sessionIndex, and returns null
    // if the worktree is not listed. The sidebar can rebuild its rows, so look a row up again
    // after a refresh instead of keeping the pointer.
    ClickableRow *row(const QString &path) const
    {
        for (QWidget *view : sidebar()->worktreesStack()->arrangedSubviews()) {
            auto *row = dynamic_cast<ClickableRow *>(view);
            if (row && !row->sessionIndex && row->worktreePath == path)
                return row;
        }
        return nullptr;
    }
    // Adds a tab without making a case care how: agents go through addHeadlessTab, with the
    // worktree set by the lambda, and a shell is put together by hand.
    Session *tab(const QString &name, const std::optional<QString> &worktree, const QString &agent = QStringLiteral("claude"))
    {
        if (agent != QLatin1String("shell"))
            return addHeadlessTab(*manager(), name, agent, SessionRole::plain, false,
                                  [worktree](Session &session) { session.setWorktreePath(worktree); });
        // The registry knows no shell: a terminal tab has a provider of its own.
        auto *session = new Session(name, worktree, std::make_shared<ShellProvider>());
        // The view and the manager are in place before registration, so whatever reacts to the new
        // session finds it complete.
        session->setTerminalView(std::make_unique<AgentTerminalView>());
        session->setManager(manager());
        manager()->registerSession(session, false, false);
        return session;
    }
};

// A review panel that records what it was opened on and answers when the test says.
class RecordingReviewPanel : public QRVNDiffReviewPanel
{
public:
    QStringList opened; // "worktree|branch|root|agentProposed"
    // Held until the case calls it, which lets the test check what was opened before it gives the
    // user's answer.
    Completion completion;
    // Takes the place of the real panel and shows nothing; it only notes the request and keeps the
    // callback.
    void present(const QString &worktreePath, const QString &branch, const QString &repoRoot, bool agentProposed,
                 Completion onComplete) override
    {
        // The four arguments become one string, so a single comparison covers them all and a wrong
        // order shows at once.
        opened << worktreePath + QLatin1Char('|') + branch + QLatin1Char('|') + repoRoot + QLatin1Char('|')
                + (agentProposed ? QStringLiteral("true") : QStringLiteral("false"));
        completion = std::move(onComplete);
    }
};

// Flattens a menu for comparison with a list: separators become "-", and Qt's doubled ampersand,
// which stands for a literal one, becomes single again.
QStringList titles(const QMenu *menu)
{
    QStringList list;
    for (const QAction *action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("-") : QString(action->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
    return list;
}

// Compares the raw action text, unlike titles(), so a title with an ampersand would have to be
// given in its doubled form. Null means the menu has no such item.
QAction *item(const QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == title)
            return action;
    }
    return nullptr;
}

// Builds a cache that believes exactly the given agents are installed, without looking at the
// machine. It comes back already filled, and the caller owns it.
InstalledAgentsCache *installedCache(const QStringList &ids)
{
    auto *cache = new InstalledAgentsCache(15, [ids](const InstalledAgentsCache::Agents &agents) {
        AgentVersionProbe::Outcomes outcomes;
        // Each agent asked about gets an outcome, and those not in ids are reported as not
        // installed instead of being left out.
        for (const auto &agent : agents)
            outcomes.insert(agent->id(), {ids.contains(agent->id()), QStringLiteral("1.0")});
        return outcomes;
    });
    bool done = false;
    cache->refresh(AgentRegistry::all(), [&done] { done = true; });
    // The refresh reports through a callback, so events are processed until it has come; a menu
    // built earlier could find the cache empty.
    QTest::qWaitFor([&done] { return done; }, 30000);
    return cache;
}
}

class SidebarActionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each data row, so onboarding counts as already shown whenever a
    // window is built.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // A local worktree row's click: the first session in that worktree in tab order, of
    // any agent and also hidden; none starts a Claude Code session there, named after the
    // row for a click and after the folder for the menu item.
    void localRowClick_data()
    {
        // In the third row "root" has no worktree, so a new session is expected, and its name is
        // the branch, which is what the row shows.
        QTest::addColumn<QStringList>("tabs"); // "name@wt" or "name@-" (no worktree); "!" ends a hidden one
        QTest::addColumn<bool>("viaMenu");
        QTest::addColumn<QString>("expected"); // the active tab's name afterwards
        QTest::newRow("first of two, a shell") << QStringList{"other@-", "shell-tab@wt", "second@wt"} << false << "shell-tab";
        QTest::newRow("hidden first is shown") << QStringList{"hid@wt!", "second@wt"} << false << "hid";
        QTest::newRow("project-folder tab never matches") << QStringList{"root@-"} << false << "quorvane/click";
        QTest::newRow("none: menu names after the folder") << QStringList{"root@-"} << true << "<folder>";
    }
    void localRowClick()
    {
        QFETCH(QStringList, tabs);
        QFETCH(bool, viaMenu);
        QFETCH(QString, expected);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("row-click")));
        const QString wt = repo.add(QStringLiteral("click"), QStringLiteral("quorvane/click"));
        QVERIFY(!wt.isEmpty());
        Window w(repo.root);
        // Iterates over copies, since the marker is cut out of the string below.
        for (QString tab : tabs) {
            const bool hidden = tab.endsWith(QLatin1Char('!'));
            // The mark has to go before the "@wt" test further down: "hid@wt!" becomes "hid@wt",
            // which gives the name "hid" and the worktree.
            tab.remove(QLatin1Char('!'));
            const QString name = tab.section(QLatin1Char('@'), 0, 0);
            Session *session = w.tab(name, tab.endsWith(QLatin1String("@wt")) ? std::optional<QString>(wt) : std::nullopt,
                                     name == QLatin1String("shell-tab") ? QStringLiteral("shell") : QStringLiteral("claude"));
            // Dismissing hides the tab but keeps the session, so it must still be found by the
            // click.
            if (hidden)
                QVERIFY(w.manager()->dismissSession(session->id()));
        }
        // Taken after the tabs are set up, so a larger number later can only come from the click
        // or the menu item.
        const qsizetype before = w.manager()->sessions().size();
        w.sidebar()->refreshWorktreesList();
        settle();
        // Fetched after the refresh has settled, because the earlier rows may have been replaced.
        ClickableRow *row = w.row(wt);
        QVERIFY(row);
        if (viaMenu)
            w.sidebar()->openWorktreeSession(QVariant(wt));
        else
            QTest::mouseClick(row, Qt::LeftButton);
        settle();
        Session *active = w.manager()->activeSession();
        QVERIFY(active);
        // The folder name contains the repository's random suffix, so the data row can only hold a
        // placeholder for it.
        expected.replace(QStringLiteral("<folder>"), QFileInfo(wt).fileName());
        QCOMPARE(active->name(), expected);
        // A hidden session that is picked has to be visible again, not merely active.
        QVERIFY(!active->isDismissed());
        const bool created = w.manager()->sessions().size() > before;
        // The rows with a single tab are those where it lies outside the worktree. A list size of
        // 1 therefore stands for "nothing to reuse, start a session".
        QCOMPARE(created, tabs.size() == 1);
        if (created) {
            QCOMPARE(active->agent().id(), QStringLiteral("claude"));
            QCOMPARE(active->worktreePath(), std::optional<QString>(wt));
        }
    }

    // The local row's menu: every agent installed gets a session item, the crown items are
    // named by agent only when more than one can lead, and only a worker worktree offers
    // review, pull request and removal; every payload is in the item's data.
    void worktreeMenu_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<QStringList>("expected");
        // One agent that can lead gives the plain title "New Orchestrator Here"; with two, the
        // next row expects one item per agent with its name in it.
        QTest::newRow("worker worktree, one crownable")
            << QStringList{"claude"} << "quorvane/menu"
            << QStringList{"Open Session Here", "New Claude Code Session Here", "New Orchestrator Here", "-",
                           "Show in File Manager", "Copy Path", "-", "Review & Merge…", "Create PR…", "Remove Worktree"};
        // The branch "topic" lacks the prefix that the other row's branch has, so the three items
        // for review, pull request and removal are missing here.
        QTest::newRow("other branch, two crownable")
            << QStringList{"claude", "codex"} << "topic"
            << QStringList{"Open Session Here", "New Claude Code Session Here", "New Codex Session Here",
                           "New Claude Code Orchestrator Here", "New Codex Orchestrator Here", "-", "Show in File Manager",
                           "Copy Path"};
    }
    void worktreeMenu()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, branch);
        QFETCH(QStringList, expected);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("menu")));
        const QString wt = repo.add(QStringLiteral("menu"), branch);
        Window w(repo.root);
        // Declared after the window and so destroyed before it, which is why the sidebar is told
        // to let go of it at the end of the case.
        std::unique_ptr<InstalledAgentsCache> cache(installedCache(installed));
        w.sidebar()->setInstalledAgentsCache(cache.get());
        std::unique_ptr<QMenu> menu(w.sidebar()->worktreeMenu({wt, branch, {}, false}, nullptr));
        QCOMPARE(titles(menu.get()), expected);
        QCOMPARE(item(menu.get(), QStringLiteral("Copy Path"))->data().toString(), wt);
        // Position 1 is the first agent's session item in both rows. Its data has to be the target
        // type itself, not just something that can be converted to it.
        const QVariant target = menu->actions().at(1)->data();
        QCOMPARE(target.typeId(), qMetaTypeId<WorktreeAgentTarget>());
        // Present in the worker row only; the list comparison above has already settled whether it
        // should be there.
        if (QAction *remove = item(menu.get(), QStringLiteral("Remove Worktree"))) {
            const auto request = remove->data().value<WorktreeRemovalRequest>();
            QCOMPARE(request.path, wt);
            QCOMPARE(request.repoRoot, repo.root);
            QCOMPARE(request.branch, std::optional<QString>(branch));
        }
        // Copy Path puts the path on the clipboard; a payload of another kind does nothing.
        w.sidebar()->copyWorktreePath(QVariant(wt));
        QCOMPARE(QGuiApplication::clipboard()->text(), wt);
        // QVariant could convert 42 to the text "42", so the method has to look at the type and
        // not at whether a conversion works.
        w.sidebar()->copyWorktreePath(QVariant(42));
        QCOMPARE(QGuiApplication::clipboard()->text(), wt);
        // The cache is freed when the case ends, before the window; without this line the sidebar
        // would hold a pointer to freed memory.
        w.sidebar()->setInstalledAgentsCache(nullptr);
    }

    // Removal with the real git: what the alert offers, what goes, what stays and what
    // is told afterwards. Every session working in the worktree is closed first.
    void removal_data()
    {
        // button is the index of the scripted answer, 0 for Remove and 1 for Cancel. startsChecked
        // is how the alert offers the checkbox, and tick is how the user leaves it.
        QTest::addColumn<QString>("setup"); // "plain", "unmerged", "locked", "elsewhere", "detached"
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("startsChecked");
        QTest::addColumn<bool>("tick");
        QTest::addColumn<bool>("worktreeGone");
        QTest::addColumn<bool>("branchGone");
        QTest::addColumn<QString>("after"); // the alert after the removal, "" for none
        QTest::newRow("forced removal with the branch") << "plain" << 0 << true << true << true << true << "";
        QTest::newRow("cancel changes nothing") << "plain" << 1 << true << true << false << false << "";
        // Deleting this branch would lose a commit, so the box is offered unticked, and left so
        // the branch outlives its worktree.
        QTest::newRow("unmerged commit starts unticked") << "unmerged" << 0 << false << false << true << false << "";
        // git refuses to remove a locked worktree on a simple force. The branch has to stay as
        // well, because it is deleted only after the worktree is gone.
        QTest::newRow("locked: failed, branch kept though ticked")
            << "locked" << 0 << true << true << false << false << "Remove Failed";
        // A second worktree holds the same branch, so the removal succeeds and git then refuses to
        // delete the branch.
        QTest::newRow("branch checked out elsewhere") << "elsewhere" << 0 << true << true << true << false
                                                      << "Branch Not Deleted";
        QTest::newRow("no branch, no checkbox") << "detached" << 0 << false << false << true << false << "";
    }
    void removal()
    {
        QFETCH(QString, setup);
        QFETCH(int, button);
        QFETCH(bool, startsChecked);
        QFETCH(bool, tick);
        QFETCH(bool, worktreeGone);
        QFETCH(bool, branchGone);
        QFETCH(QString, after);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("removal")));
        const QString branch = setup == QLatin1String("detached") ? QString() : QStringLiteral("quorvane/rm");
        const QString wt = repo.add(QStringLiteral("rm"), branch);
        QVERIFY(!wt.isEmpty());
        // The untracked file makes the worktree dirty, and git removes such a worktree only by
        // force. In the unmerged setup this same file becomes the commit.
        QVERIFY(GitRepoFixture::writeFile(wt + QStringLiteral("/scratch.txt"), "uncommitted\n"));
        if (setup == QLatin1String("unmerged")) {
            QVERIFY(GitRepoFixture::commitAll(wt, QStringLiteral("work")));
        } else if (setup == QLatin1String("locked")) {
            QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "lock", wt}).exitCode, 0);
        } else if (setup == QLatin1String("elsewhere")) {
            // Normally git allows a branch in one worktree at a time; -f overrides that and
            // creates the twin.
            QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "add", "-q", "-f", repo.worktreePath("twin"), branch}).exitCode, 0);
        }
        // Opened after the lock, the commit and the twin are in place, so the sidebar starts from
        // the finished setup.
        Window w(repo.root);
        Session *first = w.tab(QStringLiteral("first"), wt);
        Session *second = w.tab(QStringLiteral("second"), wt);
        Session *bystander = w.tab(QStringLiteral("bystander"), std::nullopt);
        // Ids are kept because the Session objects go away with a removal, and a pointer could
        // then no longer be used for the check.
        const QList<QUuid> inWorktree{first->id(), second->id()};
        // The first one's agent runs: the question names it.
        QVERIFY(!first->terminalView()->startProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, {}, wt));
        // The answers have to be in the script before the action runs, since the confirmation is
        // answered without a user.
        w.presenter.buttons = {button};
        w.presenter.checks = {tick};

        // A detached worktree hands over no branch at all, and that is what makes the alert drop
        // its checkbox.
        const WorktreeRemovalRequest request{wt, repo.root, branch.isEmpty() ? std::nullopt : std::optional<QString>(branch)};
        w.sidebar()->removeWorktreeFromMenu(QVariant::fromValue(request));
        settle();
        QVERIFY(!w.presenter.alerts.isEmpty());
        const DialogPresenter::Alert &confirm = w.presenter.alerts.first();
        QCOMPARE(confirm.message, QStringLiteral("Remove Worktree?"));
        // Only the beginning is compared, because the unmerged case adds a paragraph. The second
        // session runs no process, so the text names the first one alone.
        QVERIFY(confirm.informativeText.startsWith(QStringLiteral("This removes the worktree at:\n") + wt
                                                   + QStringLiteral("\n\nAny uncommitted changes will be lost. "
                                                                    "“first” is still running and will end.")));
        QCOMPARE(confirm.buttons, (QStringList{"Remove", "Cancel"}));
        QCOMPARE(confirm.checkbox.has_value(), !branch.isEmpty());
        if (confirm.checkbox) {
            QCOMPARE(confirm.checkbox->title, QStringLiteral("Also delete branch quorvane/rm"));
            QCOMPARE(confirm.checkbox->checked, startsChecked);
        }
        // One commit was made on the branch, hence the count of 1 in the warning, and it has to be
        // the last paragraph.
        if (setup == QLatin1String("unmerged"))
            QVERIFY(confirm.informativeText.endsWith(
                QStringLiteral("\n\n1 commits on quorvane/rm are not in main; deleting the branch loses them.")));

        QCOMPARE(QFileInfo::exists(wt), !worktreeGone);
        if (!branch.isEmpty())
            QCOMPARE(hasBranch(repo.root, branch), !branchGone);
        // Depends on the button and not on the outcome: in the locked case the removal fails, yet
        // both sessions have already been closed.
        const bool removing = button == 0;
        for (const QUuid &id : inWorktree)
            QCOMPARE(w.manager()->sessionWithId(id) == nullptr, removing);
        // The tab with no worktree must survive in each of the setups, the forced removal
        // included.
        QVERIFY(w.manager()->sessionWithId(bystander->id()));
        // An entry left behind would mark the worktree as still being removed, so the list has to
        // be empty after success, failure and cancel alike.
        QVERIFY(w.sidebar()->pendingRemovals.isEmpty());
        // The confirmation is the first alert; a second one appears only when git refused
        // something.
        QCOMPARE(w.presenter.alerts.size(), after.isEmpty() ? 1 : 2);
        if (!after.isEmpty()) {
            QCOMPARE(w.presenter.alerts.last().message, after);
            if (after == QLatin1String("Remove Failed"))
                QVERIFY(w.presenter.alerts.last().informativeText.startsWith(QStringLiteral("Worktree removal failed: ")));
            else
                QVERIFY(w.presenter.alerts.last().informativeText.startsWith(
                    QStringLiteral("The worktree was removed, but its branch could not be deleted:\n\n")));
        }
        // The row leaves the list with the worktree and comes back after a failure.
        QCOMPARE(w.row(wt) != nullptr, !worktreeGone);
    }

    // The branch menu: git's local branches, the current one ticked (none on a detached
    // HEAD), service branches drawn apart; a pick checks out and tells every view, a
    // refusal shows git's text and tells none.
    void branchMenu_data()
    {
        // pick is compared with the data of a menu action, and an empty pick chooses nothing. An
        // empty expectedBranch skips the check of the checked-out branch.
        QTest::addColumn<bool>("detached");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<QString>("expectedBranch");
        QTest::newRow("switch to topic") << false << "topic" << false << "topic";
        QTest::newRow("current branch again") << false << "main" << false << "main";
        QTest::newRow("refused by local changes") << false << "topic" << true << "main";
        QTest::newRow("detached HEAD, none ticked") << true << "" << false << "";
    }
    void branchMenu()
    {
        QFETCH(bool, detached);
        QFETCH(QString, pick);
        QFETCH(bool, dirty);
        QFETCH(QString, expectedBranch);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("branches")));
        QCOMPARE(GitRepoFixture::git(repo.root, {"branch", "topic"}).exitCode, 0);
        QCOMPARE(GitRepoFixture::git(repo.root, {"branch", "quorvane/task"}).exitCode, 0);
        QCOMPARE(GitRepoFixture::git(repo.root, {"branch", "worktree-agent-1"}).exitCode, 0);
        // Commits a change to README.md on topic, goes back to main and edits the same file
        // without committing. Switching to topic would overwrite that edit, so git refuses.
        if (dirty) {
            QCOMPARE(GitRepoFixture::git(repo.root, {"checkout", "-q", "topic"}).exitCode, 0);
            QVERIFY(GitRepoFixture::writeFile(repo.root + QStringLiteral("/README.md"), "topic\n"));
            QVERIFY(GitRepoFixture::commitAll(repo.root, QStringLiteral("topic change")));
            QCOMPARE(GitRepoFixture::git(repo.root, {"checkout", "-q", "main"}).exitCode, 0);
            QVERIFY(GitRepoFixture::writeFile(repo.root + QStringLiteral("/README.md"), "local\n"));
        }
        if (detached)
            QCOMPARE(GitRepoFixture::git(repo.root, {"checkout", "-q", "--detach"}).exitCode, 0);
        Window w(repo.root);
        QStringList posted;
        // Both names feed one list, so the order in which the two notifications arrive can be
        // checked as well.
        for (const QString &name : {QString(Session::sessionsDidChange), QString(Session::activeSessionDidChange)})
            NotificationCenter::defaultCenter().addObserver(name, nullptr, w.sidebar(),
                                                            [&posted, name](const Notification &) { posted << name; });

        // The project area is searched for its clickable row; finding none is the expected result
        // on a detached HEAD.
        ClickableRow *branchRow = nullptr;
        for (QWidget *view : w.sidebar()->projectStack()->findChildren<QWidget *>()) {
            if (auto *row = dynamic_cast<ClickableRow *>(view))
                branchRow = row;
        }
        // A detached project shows no branch row; the menu opens from the status bar there.
        QCOMPARE(branchRow == nullptr, detached);
        QWidget *anchor = branchRow ? static_cast<QWidget *>(branchRow) : w.sidebar();
        // A switch rebuilds the sidebar's rows, the anchor among them: where the menu
        // belongs is read while it is up.
        const QPointer<QWidget> liveAnchor(anchor);
        QStringList shown;
        QStringList ticked;
        QStringList service;
        QPoint at;
        std::optional<QPoint> anchorBelow;
        // Stands in for showing the menu: the hook gets the finished menu and the position, and
        // the action it returns counts as the user's pick, null as closing the menu.
        BranchSwitcher::setPopupForTesting([&](QMenu *menu, const QPoint &global) -> QAction * {
            at = global;
            // The expected place is the anchor's lower left corner, 2 pixels further down. If the
            // anchor were already gone, the value would stay empty and the comparison below would
            // fail.
            if (liveAnchor)
                anchorBelow = liveAnchor->mapToGlobal(QPoint(0, liveAnchor->height() + 2));
            QAction *chosen = nullptr;
            for (QAction *action : menu->actions()) {
                shown << action->text();
                if (action->isChecked())
                    ticked << action->text();
                // Service branches are recognised by their action class, since being drawn
                // differently means being a QWidgetAction.
                if (qobject_cast<QWidgetAction *>(action))
                    service << action->text();
                // The pick goes by the branch name stored in the data, not by the text on display.
                if (action->data().toString() == pick)
                    chosen = action;
            }
            // A second click while the menu is up is ignored.
            if (branchRow)
                w.sidebar()->branchRowClicked(branchRow);
            return chosen;
        });
        // Drops what the setup posted, so the list holds only what the switch itself causes.
        posted.clear();
        if (branchRow) {
            w.sidebar()->branchRowClicked(branchRow);
            // The branches are read in the background, so the menu counts as loading as soon as
            // the click returns.
            QVERIFY(w.sidebar()->branchMenuLoading());
            w.sidebar()->branchRowClicked(branchRow); // ignored while git is read
        } else {
            // There is no row to click on a detached HEAD, so the menu is opened directly with the
            // sidebar as its anchor.
            BranchSwitcher::showMenu(repo.root, anchor, w.sidebar(), {});
        }
        settle();
        // The hook refers to local variables by reference and is shared by later cases, so it must
        // not stay set.
        BranchSwitcher::setPopupForTesting({});
        QVERIFY(!w.sidebar()->branchMenuLoading());
        // This also covers the ignored clicks: a second menu would have added its names again,
        // giving eight entries instead of four.
        QCOMPARE(shown, (QStringList{"main", "quorvane/task", "topic", "worktree-agent-1"}));
        QCOMPARE(service, (QStringList{"quorvane/task", "worktree-agent-1"}));
        QCOMPARE(ticked, detached ? QStringList() : QStringList{"main"});
        QCOMPARE(std::optional<QPoint>(at), anchorBelow);
        if (!expectedBranch.isEmpty())
            QCOMPARE(git(repo.root, {"branch", "--show-current"}), expectedBranch);
        if (dirty) {
            QCOMPARE(w.presenter.alerts.size(), 1);
            QCOMPARE(w.presenter.alerts.first().message, QStringLiteral("Couldn't switch branch"));
            QVERIFY(w.presenter.alerts.first().informativeText.contains(QStringLiteral("would be overwritten")));
            // After a refusal the branch is the same as before, so views must not be told of a
            // change.
            QVERIFY(!posted.contains(QString(Session::activeSessionDidChange)));
        } else if (!pick.isEmpty()) {
            QVERIFY(w.presenter.alerts.isEmpty());
            const qsizetype active = posted.indexOf(QString(Session::activeSessionDidChange));
            // Greater than 0 and not just found, because the line below reads the entry before it:
            // the session list is announced first, directly followed by the active session.
            // Picking the current branch again posts the same pair.
            QVERIFY(active > 0);
            QCOMPARE(posted.at(active - 1), QString(Session::sessionsDidChange));
        }
    }

    // A host-linked row: the first non-shell session of that worktree (for the main one,
    // also a session with no worktree at all); none only beeps and creates nothing.
    void hostRowClick_data()
    {
        // The first row expects "plain" although a shell without a worktree comes earlier in the
        // tab order, so shells have to be skipped.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // the active tab afterwards, "beep" for none
        QTest::newRow("main worktree: first non-shell without worktree") << "/srv/app" << "plain";
        QTest::newRow("worker worktree with its session") << "/srv/app-feat" << "worker";
        QTest::newRow("worktree without sessions") << "/srv/app-empty" << "beep";
    }
    void hostRowClick()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        Window w(TestHome::makeDir(QStringLiteral("host-click")));
        // A host-linked window has no local project, so the folder needed to build the window is
        // taken away again.
        w.manager()->setProjectDir(std::nullopt);
        HostProjectLink link;
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setHostName(QStringLiteral("box"));
        link.setManager(w.manager());
        // The link gets its remote project and its manager first, so the manager is handed one
        // that is already set up.
        w.manager()->setHostLink(&link);
        const QList<HostWorktreeInfo> worktrees{
            {QStringLiteral("/srv/app"), QStringLiteral("main"), QStringLiteral("a"), std::nullopt, 0, 0, 0, 0},
            {QStringLiteral("/srv/app-feat"), QStringLiteral("quorvane/feat"), QStringLiteral("b"), std::nullopt, 0, 0, 0, 0},
            {QStringLiteral("/srv/app-empty"), QStringLiteral("quorvane/empty"), QStringLiteral("c"), std::nullopt, 0, 0, 0, 0}};
        // Feeds the list in as the payload a host would send, so no connection is needed.
        link.workspace()->applyWorktrees(
            HostWorkspace::worktreesPayload(QString(), HostWorktreeInfo::Scan{true, worktrees}, {}));
        settle();
        w.tab(QStringLiteral("shell-tab"), std::nullopt, QStringLiteral("shell"));
        w.tab(QStringLiteral("worker"), QStringLiteral("/srv/app-feat"));
        w.tab(QStringLiteral("plain"), std::nullopt);
        // Makes the shell at index 0 the active tab. It is never the expected match, so a jump to
        // another tab is visible, and so is the lack of one.
        w.manager()->switchTo(0);
        int beeps = 0;
        // Counts beeps instead of sounding them. The hook refers to the local counter, so it is
        // cleared as soon as the action has settled.
        QRVNSidebar::setBeepForTesting([&beeps] { ++beeps; });
        std::unique_ptr<QMenu> menu(w.sidebar()->hostWorktreeMenu(path, nullptr));
        QCOMPARE(titles(menu.get()), (QStringList{"Show Its Session", "Copy Path on Host"}));
        menu->actions().first()->trigger();
        settle();
        QRVNSidebar::setBeepForTesting({});
        // Showing a session must not start one, whether or not there was a match.
        QCOMPARE(w.manager()->sessions().size(), 3);
        QCOMPARE(beeps, expected == QLatin1String("beep") ? 1 : 0);
        QCOMPARE(w.manager()->activeSession()->name(), expected == QLatin1String("beep") ? QStringLiteral("shell-tab") : expected);
    }

    // Review & Merge and Create PR open the same panel on the worktree's branch; a merge
    // that asked for cleanup closes every session of the worktree and removes it off the
    // main thread, telling a failed removal; any other answer leaves everything.
    void reviewAndCleanup_data()
    {
        // locked makes git refuse the removal. closed and removed are separate columns because the
        // sessions end even when the worktree then stays.
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("outcome"); // cleanup, merge, decline
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("alert");
        QTest::newRow("merge and delete") << "review" << "cleanup" << false << true << true << "";
        // A merge without cleanup keeps the worktree and both sessions, and starting from Create
        // PR shows that the outcome alone decides.
        QTest::newRow("just merge, from Create PR") << "pr" << "merge" << false << false << false << "";
        QTest::newRow("declined") << "review" << "decline" << false << false << false << "";
        QTest::newRow("cleanup refused by a lock") << "review" << "cleanup" << true << true << false << "Remove Failed";
    }
    void reviewAndCleanup()
    {
        QFETCH(QString, item);
        QFETCH(QString, outcome);
        QFETCH(bool, locked);
        QFETCH(bool, closed);
        QFETCH(bool, removed);
        QFETCH(QString, alert);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("review")));
        const QString wt = repo.add(QStringLiteral("review"), QStringLiteral("quorvane/review"));
        // The second worktree has no branch and serves only to show that the panel stays shut for
        // it.
        const QString detached = repo.add(QStringLiteral("loose"), QString());
        if (locked)
            QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "lock", wt}).exitCode, 0);
        // The recording panel is passed in through the parts and used by the window in place of
        // the real one. The pointer is kept to read what was opened and to give the answer.
        auto *panel = new RecordingReviewPanel;
        QRVNWindowController::Parts parts;
        parts.diffReview = panel;
        Window w(repo.root, parts);
        // Marks the time from which the log is searched at the end, so warnings from earlier rows
        // are not counted.
        const QDateTime start = QDateTime::currentDateTimeUtc();
        // Only the ids are kept, since a cleanup deletes the sessions.
        const QUuid first = w.tab(QStringLiteral("first"), wt)->id();
        const QUuid second = w.tab(QStringLiteral("second"), wt)->id();

        // A detached worktree has no branch to review.
        w.sidebar()->reviewMergeMenu(QVariant(detached));
        settle();
        QVERIFY(panel->opened.isEmpty());
        if (item == QLatin1String("pr"))
            w.sidebar()->createPRMenu(QVariant(wt));
        else
            w.sidebar()->reviewMergeMenu(QVariant(wt));
        settle();
        // Exactly one entry, so the earlier attempt on the detached worktree and the second menu
        // item left no extra one. The last field is false because the user asked for the review,
        // not an agent.
        QCOMPARE(panel->opened, QStringList{wt + QStringLiteral("|quorvane/review|") + repo.root + QStringLiteral("|false")});
        QVERIFY(panel->completion);
        // Plays the user's answer. The second argument of merged() is the wish to clean up, true
        // in the "cleanup" rows alone.
        panel->completion(outcome == QLatin1String("decline") ? ReviewOutcome::declined()
                                                              : ReviewOutcome::merged(QStringLiteral("merged"),
                                                                                      outcome == QLatin1String("cleanup")));
        // The removal runs on the thread pool, so the case waits for the pool to become idle;
        // settle() then lets the result reach the main thread before the checks.
        QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 20000);
        settle();
        QCOMPARE(w.manager()->sessionWithId(first) == nullptr, closed);
        QCOMPARE(w.manager()->sessionWithId(second) == nullptr, closed);
        QCOMPARE(!QFileInfo::exists(wt), removed);
        QCOMPARE(w.presenter.alerts.isEmpty() ? QString() : w.presenter.alerts.first().message, alert);
        // A refused cleanup is also left as a warning in the log.
        QCOMPARE(GitRepoFixture::eventsSince(start, QStringLiteral("merged_worktree_cleanup_failed")).isEmpty(),
                 alert.isEmpty());
    }

    // "New Orchestrator Here": the past conversations of that worktree are offered, and
    // the picker's answer decides; a crown running anywhere in the window is revealed instead.
    void crownInWorktree_data()
    {
        // Each answer sets up a different mix of scripted choice, log file and live sessions;
        // starts tells whether a new orchestrator should exist afterwards.
        QTest::addColumn<QString>("answer"); // dismissed, new, running, gone, resume, elsewhere
        QTest::addColumn<QString>("alert");
        QTest::addColumn<bool>("starts");
        QTest::newRow("picker dismissed") << "dismissed" << "" << false;
        QTest::newRow("new conversation") << "new" << "" << true;
        QTest::newRow("resume, still running") << "running" << "This conversation is running" << false;
        QTest::newRow("resume, log gone") << "gone" << "Can't continue that conversation" << false;
        QTest::newRow("resume") << "resume" << "" << true;
        QTest::newRow("crown in another worktree") << "elsewhere" << "" << false;
    }
    void crownInWorktree()
    {
        QFETCH(QString, answer);
        QFETCH(QString, alert);
        QFETCH(bool, starts);
        Repo repo;
        QVERIFY(repo.make(QStringLiteral("crown")));
        const QString wt = repo.add(QStringLiteral("crown"), QStringLiteral("quorvane/crown"));
        Window w(repo.root);
        QStringList historyDirs;
        const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // This is the place where the conversation's log would be. No file is created here, which
        // is what the "gone" case relies on.
        QString transcriptPath = CrownHistoryFixture::folder(ClaudeTranscriptLocator::projectsRoot(), wt)
            + QLatin1Char('/') + conversation + QStringLiteral(".jsonl");
        // Writes a log with one user line, so these two cases get past the check for the file and
        // differ only in whether the conversation is live.
        if (answer == QLatin1String("resume") || answer == QLatin1String("running"))
            transcriptPath = CrownHistoryFixture::write(
                CrownHistoryFixture::folder(ClaudeTranscriptLocator::projectsRoot(), wt), conversation + QStringLiteral(".jsonl"),
                CrownHistoryFixture::userLine(conversation, QStringLiteral("plan")), QDateTime::currentDateTime());
        std::optional<CrownSessionPickerChoice> choice;
        // An empty optional means the picker was dismissed, a choice without an entry means a new
        // conversation, and a choice with an entry means resuming that one.
        if (answer == QLatin1String("new")) {
            choice = CrownSessionPickerChoice{};
        } else if (answer != QLatin1String("dismissed")) {
            CrownSessionEntry entry;
            entry.sessionID = conversation;
            entry.transcriptPath = transcriptPath;
            choice = CrownSessionPickerChoice{entry};
        }
        // Replaces the picker and the search for live sessions. The picker answers at once with
        // the prepared choice and notes the folder it was asked about.
        QRVNTerminalPane::CrownSteps steps;
        steps.presentHistory = [&](const AgentProvider &, const QString &historyDir, CrownSessionFlow::Completion completion) {
            historyDirs << historyDir;
            completion(choice);
        };
        // Reports the conversation as live in the "running" case and otherwise an empty set, which
        // is a valid answer and not the same as an empty optional.
        steps.liveSessionIDs = [&](const AgentProvider &) {
            return std::optional<QSet<QString>>(answer == QLatin1String("running") ? QSet<QString>{conversation} : QSet<QString>{});
        };
        w.controller.terminalPane()->setCrownSteps(steps);
        Session *existing = nullptr;
        // Sets up an orchestrator at the repository root and then a plain tab at index 1. That one
        // is made active, so revealing the orchestrator changes the active tab.
        if (answer == QLatin1String("elsewhere")) {
            existing = addHeadlessTab(*w.manager(), QStringLiteral("orchestrator"), QStringLiteral("claude"),
                                      SessionRole::orchestrator, false);
            existing->setWorktreePath(repo.root);
            w.tab(QStringLiteral("plain"), std::nullopt);
            w.manager()->switchTo(1);
        }
        // The payload pairs the worktree with an agent id, the same type that the menu items
        // carry.
        w.sidebar()->newOrchestratorInWorktree(QVariant::fromValue(WorktreeAgentTarget(wt, QStringLiteral("claude"))));
        settle();

        const bool asked = answer != QLatin1String("elsewhere");
        // The history is looked up for the worktree and not for the project root. With an
        // orchestrator already present, the picker must not open at all.
        QCOMPARE(historyDirs, asked ? QStringList{wt} : QStringList());
        // value(0) gives an empty string if nothing was shown, so a missing alert fails the
        // comparison instead of reading past the end.
        QCOMPARE(alert.isEmpty() ? QString() : w.presenter.shown.value(0), alert);
        QList<Session *> crowns;
        for (Session *session : w.manager()->sessions()) {
            // Leaves out the orchestrator made by the setup, so the count covers only those the
            // action started.
            if (session->role() == SessionRole::orchestrator && session != existing)
                crowns << session;
        }
        QCOMPARE(crowns.size(), starts ? 1 : 0);
        if (existing)
            QCOMPARE(w.manager()->activeSession(), existing);
        if (starts) {
            QCOMPARE(crowns.first()->worktreePath(), std::optional<QString>(wt));
            // Only a resumed conversation has its id set on the session; a new one has none at
            // this point.
            QCOMPARE(crowns.first()->agentSessionID(),
                     answer == QLatin1String("resume") ? std::optional<QString>(conversation) : std::nullopt);
        }
    }
};

QRVN_TEST(SidebarActionsTest)
} // namespace TestFile_SidebarActionsTest

#include "SidebarActionsTest.moc"
