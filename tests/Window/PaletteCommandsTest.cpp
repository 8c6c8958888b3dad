/*
 * Checks which commands a window offers in its palette and what happens when one is run. Most
 * tests fill an Agents cache with a fixed answer, put sessions into the window's SessionManager,
 * ask paletteCommands for the list, then compare titles or pick an entry with titled() and call
 * its action. The list reflects the sessions present at the moment of the call, so they have to be
 * set up first. The review tests work on real git repositories and worktrees, once with a
 * recording panel in place of the real one and once with the window's own panel.
 */
#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "MergeProject.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Orchestration/ReviewOutcome.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNSidebar.h"
#include "QRVNWindowController.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QPushButton>
#include <QtTest>

#include <atomic>

namespace TestFile_PaletteCommandsTest {
namespace {
// A cache whose probe finds exactly the given agents, on a clock that does not move.
struct Agents
{
    // Shared with the probe callback, which holds its own copy of the pointer, so the count stays
    // readable here however long the cache keeps that callback.
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<InstalledAgentsCache> cache;

    // Fills the cache before a test uses it. The wait runs the event loop, so a completion
    // delivered later through that loop can still arrive.
    explicit Agents(const QStringList &installed)
    {
        // Taken once and handed out by the clock callback below. No time passes for the cache, so
        // its result cannot age between two calls, however slow the test machine is.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        cache = std::make_unique<InstalledAgentsCache>(
            15,
            [installed, probes = probes](const InstalledAgentsCache::Agents &agents) {
                // Counts calls of the probe, not agents: one call that covers the whole registry
                // adds 1.
                ++*probes;
                AgentVersionProbe::Outcomes outcomes;
                // Agents that are not installed get an outcome too, with false, so the cache has
                // an answer for each agent it asked about. No version is reported for either kind.
                for (const auto &agent : agents)
                    outcomes.insert(agent->id(), {installed.contains(agent->id()), std::nullopt});
                return outcomes;
            },
            [](const AgentProvider &) {}, [now] { return now; }, [](const QString &) { return std::optional<bool>(); },
            [](const QString &, bool) {});
        bool done = false;
        cache->refresh(AgentRegistry::all(), [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }
};

QStringList titles(const QList<PaletteCommand> &commands)
{
    QStringList list;
    for (const PaletteCommand &command : commands)
        list << command.title;
    return list;
}

// Finds the first command whose title starts with the prefix, or nullptr if there is none. The
// result points into the given list, so it is valid only while that list lives and is not changed.
const PaletteCommand *titled(const QList<PaletteCommand> &commands, const QString &prefix)
{
    for (const PaletteCommand &command : commands) {
        if (command.title.startsWith(prefix))
            return &command;
    }
    return nullptr;
}

// Records what the review was asked for and keeps its completion for the test.
class RecordingReview : public QRVNDiffReviewPanel
{
public:
    // The arguments of the latest present() call in the order path, branch, repository, kind. It
    // stays empty until a review is requested.
    QStringList asked;
    std::function<void(const ReviewOutcome &)> complete;
    // Does not call the base class, so no diff is loaded and nothing is merged. The test plays the
    // user by calling the stored completion itself.
    void present(const QString &worktreePath, const QString &branch, const QString &repoRoot, bool agentProposed,
                 std::function<void(const ReviewOutcome &)> onComplete) override
    {
        // The flag is turned into a word so that all four arguments can be compared as one string
        // list.
        asked = {worktreePath, branch, repoRoot, agentProposed ? QStringLiteral("proposed") : QStringLiteral("now")};
        complete = std::move(onComplete);
    }
};

// Looks the display name up instead of spelling it out, so the expected titles follow the
// registry. The id must be a registered one, since the provider is used without a check.
QString name(const QString &id)
{
    return AgentRegistry::provider(id)->displayName();
}

// The order counts, because tests compare whole lists against it. Its size is also the index of
// the first entry behind the fixed ones when no agent is installed.
const QStringList kFixed = QStringList{"New Duty Session",  "New Worktree + Session", "New Task in Worktree\u2026",
                                       "Open Project\u2026", "Settings",              "Send Feedback\u2026",
                                       "Toggle Dashboard",  "Toggle Sidebar",         "Toggle Right Column",
                                       "Quick Workspace"};
}

class PaletteCommandsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The head of the list follows the installed agents; the fixed ten always follow.
    void installedAgents_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("head");
        // With nothing installed the head is empty and the list is exactly the fixed ten.
        QTest::newRow("none") << QStringList() << QStringList();
        // A single agent needs no telling apart, so the orchestrator entry carries no agent name.
        // With two agents, as in the next row, there is one such entry per agent with the name in
        // brackets.
        QTest::newRow("one") << QStringList{"claude"}
                             << QStringList{"New " + name("claude") + " Session", "New Orchestrator"};
        // The input names codex first while the expected titles start with claude, so the order
        // has to come from the registry and not from the list of installed agents.
        QTest::newRow("two, registry order") << QStringList{"codex", "claude"}
                                             << QStringList{"New " + name("claude") + " Session", "New " + name("codex") + " Session",
                                                            "New Orchestrator (" + name("claude") + ")",
                                                            "New Orchestrator (" + name("codex") + ")"};
    }
    void installedAgents()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, head);
        Agents agents(installed);
        QRVNWindowController controller;
        const QStringList list = titles(controller.paletteCommands(*agents.cache));
        QCOMPARE(list, head + kFixed);
        // A second opening within the time-to-live starts no second probe.
        controller.paletteCommands(*agents.cache);
        // The one probe is the refresh in the Agents constructor. Neither of the two
        // paletteCommands calls may add to it.
        QCOMPARE(agents.probes->load(), 1);
    }

    // Without an active session: no hide, review or model entries, but hidden sessions
    // are listed, most recently hidden first, with their state and branch.
    void hiddenSessions()
    {
        // No installed agents means no head, so the hidden sessions start right at index
        // kFixed.size().
        Agents agents({});
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        // Builds a session that is already hidden when the manager gets to know it: state, branch
        // and dismissal time are set before registerSession. A missing branch is passed as
        // nullopt.
        auto hide = [&manager](const QString &label, SessionState state, std::optional<QString> branch, int secondsAgo) {
            auto *session = new Session(label, std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
            session->setState(state);
            session->setBranch(branch);
            session->setDismissedAt(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
            session->setTerminalView(std::make_unique<AgentTerminalView>());
            session->setManager(&manager);
            manager.registerSession(session, false, true);
        };
        // Registered in the opposite order to the one expected below. The session hidden 60
        // seconds ago comes first here but must be listed after the one hidden 5 seconds ago, so
        // only the dismissal time can explain the result.
        hide(QStringLiteral("older"), SessionState::idle, std::nullopt, 60);
        hide(QStringLiteral("newer"), SessionState::needsAttention, QStringLiteral("feature/x"), 5);
        // The precondition of this test: an active session would add entries of its own and shift
        // the indexes used below.
        QVERIFY(!manager.activeSession());

        const QList<PaletteCommand> commands = controller.paletteCommands(*agents.cache);
        const QStringList expected = kFixed + QStringList{"Show \u201Cnewer\u201D", "Show \u201Colder\u201D"};
        QCOMPARE(titles(commands), expected);
        // Index 10 is "newer", which has a branch, so the subtitle ends in " on feature/x".
        // "older" at index 11 has none and its subtitle stops after the state.
        QCOMPARE(commands.at(kFixed.size()).subtitle, QStringLiteral("Hidden \u2014 Attention on feature/x"));
        QCOMPARE(commands.at(kFixed.size() + 1).subtitle, QStringLiteral("Hidden \u2014 Idle"));
    }

    // "Review & Merge" only for a worktree on the product's branch prefix.
    void reviewAndMerge_data()
    {
        QTest::addColumn<QString>("checkout");
        QTest::addColumn<QString>("entry");
        QTest::newRow("quorvane/x") << "quorvane/x" << "Review & Merge quorvane/x";
        QTest::newRow("feature/x") << "feature/x" << "";
        // An empty checkout stands for a worktree without a branch, and an empty entry for no
        // review command at all.
        QTest::newRow("detached head") << "" << "";
    }
    void reviewAndMerge()
    {
        QFETCH(QString, checkout);
        QFETCH(QString, entry);
        // Eight hex digits of a fresh UUID keep the repository and worktree paths of the data rows
        // apart, so one row does not trip over the folders of another.
        const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("palette-repo-") + tag);
        QVERIFY(!repo.isEmpty());
        const QString worktree = TestHome::path() + QStringLiteral("/palette-wt-") + tag;
        // With a name, git creates that branch along with the worktree. With --detach the worktree
        // sits on a bare commit, so there is no branch name to find.
        const QStringList add = checkout.isEmpty()
                                    ? QStringList{"worktree", "add", "-q", "--detach", worktree}
                                    : QStringList{"worktree", "add", "-q", "-b", checkout, worktree};
        QCOMPARE(GitRepoFixture::git(repo, add).exitCode, 0);

        Agents agents({});
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        manager.setProjectDir(repo);
        // The setup callback gives the session its worktree path but no branch.
        addHeadlessTab(manager, QStringLiteral("worker"), QStringLiteral("claude"), SessionRole::plain, true,
                       [&](Session &s) { s.setWorktreePath(worktree); });
        const QStringList list = titles(controller.paletteCommands(*agents.cache));
        const QStringList reviews = list.filter(QStringLiteral("Review & Merge"));
        QCOMPARE(reviews, entry.isEmpty() ? QStringList() : QStringList{entry});
        // Shows that the worker's own entries are listed in all three rows. A missing review entry
        // is therefore due to the branch and not to a missing session.
        QVERIFY(list.contains(QStringLiteral("Hide Session \u201Cworker\u201D")));
    }

    // A merge without cleanup changes nothing; with cleanup every session of the window in
    // that worktree (hidden ones too) closes and the worktree and its branch go.
    void reviewCleanup_data()
    {
        QTest::addColumn<bool>("cleanup");
        QTest::newRow("merged, kept") << false;
        QTest::newRow("merged, cleaned up") << true;
    }
    void reviewCleanup()
    {
        QFETCH(bool, cleanup);
        const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("review-repo-") + tag);
        QVERIFY(!repo.isEmpty());
        const QString worktree = TestHome::path() + QStringLiteral("/review-wt-") + tag;
        const QString branch = QStringLiteral("quorvane/") + tag;
        QCOMPARE(GitRepoFixture::git(repo, {"worktree", "add", "-q", "-b", branch, worktree}).exitCode, 0);

        Agents agents({});
        // Swapped in through Parts before the controller is built, so that the palette action
        // reaches this recorder. The plain pointer is kept to read what was asked.
        auto *review = new RecordingReview;
        QRVNWindowController::Parts parts;
        parts.diffReview = review;
        QRVNWindowController controller(parts);
        SessionManager &manager = *controller.sessionManager();
        manager.setProjectDir(repo);
        auto inWorktree = [&](Session &s) { s.setWorktreePath(worktree); };
        // Has no worktree path set, so it must survive the cleanup. The two sessions below share
        // the reviewed worktree, one hidden and one visible.
        addHeadlessTab(manager, QStringLiteral("elsewhere"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("hidden worker"), QStringLiteral("claude"), SessionRole::plain, false, inWorktree)
            ->setDismissedAt(QDateTime::currentDateTimeUtc());
        addHeadlessTab(manager, QStringLiteral("worker"), QStringLiteral("claude"), SessionRole::plain, true, inWorktree);

        const QList<PaletteCommand> commands = controller.paletteCommands(*agents.cache);
        titled(commands, QStringLiteral("Review & Merge"))->action();
        // The word "now" means agentProposed was false: a review started from the palette counts
        // as the user's own request.
        QCOMPARE(review->asked, (QStringList{worktree, branch, repo, "now"}));
        QVERIFY(review->complete);
        // Reports a merge that never took place in git. What follows is thus the window's reaction
        // to the outcome alone, steered by the cleanup flag.
        review->complete(ReviewOutcome::merged(QStringLiteral("merged"), cleanup));

        QStringList left;
        for (Session *s : manager.sessions())
            left << s->name();
        // Compared without waiting, so the sessions have to be closed by the time the completion
        // returns. Only the removal of the folder below may take longer.
        const QStringList expected = cleanup ? QStringList{"elsewhere"} : QStringList{"elsewhere", "hidden worker", "worker"};
        QCOMPARE(left, expected);
        // With cleanup this waits until the folder is gone. Without it the expected value is true
        // and the first look already satisfies it.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo::exists(worktree), !cleanup, 30000);
    }

    // The palette's review in the window's own panel: it opens expanded, without countdown
    // or "Read First" even with auto-merge on; "Merge & Delete" merges, and the window
    // closes the worktree's tab and removes the worktree and its branch.
    void reviewInTheWindowPanel()
    {
        // Auto-merge is switched on with a delay of 1 before the review opens. If the palette's
        // review obeyed it, a countdown would be running and autoMergeRemaining() below would hold
        // a value.
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), true);
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirmSeconds"), 1);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("palette-panel")));
        Agents agents({});
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        manager.setProjectDir(project.root);
        addHeadlessTab(manager, QStringLiteral("elsewhere"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("worker"), QStringLiteral("claude"), SessionRole::plain, true,
                       [&](Session &s) { s.setWorktreePath(project.worktree); });

        // The list is a temporary, but it lives until the end of this full statement, so the
        // pointer from titled() is still valid while the action runs.
        titled(controller.paletteCommands(*agents.cache), QStringLiteral("Review & Merge"))->action();
        QRVNDiffReviewPanel *panel = controller.diffReview();
        QVERIFY(!panel->isHidden());
        QCOMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::expanded);
        QVERIFY(panel->laterButton()->isHidden());
        QVERIFY(!panel->autoMergeRemaining());
        // The diff arrives some time after the panel opens. The click waits for the changed file
        // to be shown, as a user would.
        QTRY_VERIFY_WITH_TIMEOUT(panel->diffText().contains(QStringLiteral("feature.txt")), 60000);

        panel->mergeDeleteButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(panel->isHidden(), 60000);
        // Two parents on HEAD mean a real merge commit was made; a fast-forward or a squash would
        // leave one.
        QCOMPARE(project.headParents(), 2);
        // The cleanup runs off the main thread: the folder goes first, then the branch.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(project.worktree), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!project.hasBranch(project.branch), 30000);
        QStringList left;
        for (Session *s : manager.sessions())
            left << s->name();
        QCOMPARE(left, QStringList{QStringLiteral("elsewhere")});
    }

    // One model entry per catalog id; only the current one, compared without case,
    // carries " (current)". An exited session is not switched.
    void models()
    {
        // No agent is installed, yet model entries are expected: they follow the agent of the
        // active session, not the cache.
        Agents agents({});
        QRVNWindowController controller;
        Session *session = addHeadlessTab(*controller.sessionManager(), QStringLiteral("one"), QStringLiteral("claude"));
        const QStringList ids = ModelCatalog::shared().modelIDs(session->agent());
        // The test switches between the first two ids, so the catalog must offer at least that
        // many.
        QVERIFY(ids.size() >= 2);
        // Stored in upper case on purpose. The entry must still be marked as current and must keep
        // the catalog's spelling in its title.
        session->setModel(ids.at(1).toUpper());
        const QList<PaletteCommand> commands = controller.paletteCommands(*agents.cache);
        QStringList models;
        for (const PaletteCommand &command : commands) {
            if (command.category == QLatin1String("Model"))
                models << command.title;
        }
        QStringList expected;
        for (const QString &id : ids)
            expected << QStringLiteral("Switch to ") + id + (id == ids.at(1) ? QStringLiteral(" (current)") : QString());
        QCOMPARE(models, expected);

        // A send reported failed puts the model back; another send's failure does not.
        session->setModel(ids.at(0));
        // The new model is set on the session at once, before the outcome of the send is known.
        // The ticket identifies this send, so that a later failure can be matched to it.
        const std::optional<qint64> ticket = QRVNWindowController::switchModel(session, ids.at(1));
        QVERIFY(ticket && *ticket != 0);
        QCOMPARE(session->model(), ids.at(1));
        // Posts the failure as the session's manager would, naming both the session and the
        // ticket. Nothing has to fail for real.
        auto fail = [session](qint64 t) {
            NotificationCenter::defaultCenter().post(Session::sessionSendDidFail, session->manager(),
                                                     {{QString(Session::sessionIDKey), QVariant::fromValue(session->id())},
                                                      {QString(Session::ticketKey), t}});
        };
        // The right session but a ticket from some other send, so the switch must stand. The
        // matching ticket afterwards brings back ids.at(0), the model from before the switch.
        fail(*ticket + 1000);
        QCOMPARE(session->model(), ids.at(1));
        fail(*ticket);
        QCOMPARE(session->model(), ids.at(0));

        session->setState(SessionState::exited);
        const QString before = session->model();
        titled(commands, QStringLiteral("Switch to ") + ids.at(0))->action();
        QCOMPARE(session->model(), before);
    }

    void typableModelIDs_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("typable");
        QTest::newRow("plain") << "claude-sonnet-4-5" << true;
        // Punctuation that occurs in real model ids has to pass, unlike the semicolon further
        // down.
        QTest::newRow("with slash, colon, brackets") << "openai/gpt-5:latest[1m]" << true;
        QTest::newRow("space") << "opus now" << false;
        // A newline would end the typed line and leave "/clear" standing as a line of its own.
        QTest::newRow("newline") << "opus\n/clear" << false;
        QTest::newRow("semicolon") << "opus;rm" << false;
        // Dashes inside an id are fine, as the first row shows; only the leading one is refused.
        QTest::newRow("leading dash") << "-opus" << false;
        QTest::newRow("empty") << "" << false;
        // Made of a plain letter throughout, so nothing but the length can be the reason for the
        // refusal.
        QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
    }
    void typableModelIDs()
    {
        QFETCH(QString, id);
        QFETCH(bool, typable);
        QCOMPARE(QRVNWindowController::isTypableModelID(id), typable);
    }

    // The worktree entries open their prompts (cancelled here), not a dead end.
    void worktreeEntriesAsk()
    {
        Agents agents({QStringLiteral("claude")});
        // Collects the prompts in shown instead of putting them on screen. Declared before the
        // controller, it is also destroyed after it.
        ScriptedDialogPresenter presenter;
        QRVNWindowController controller;
        const QList<PaletteCommand> commands = controller.paletteCommands(*agents.cache);
        titled(commands, QStringLiteral("New Worktree + Session"))->action();
        // Remembered so that the second entry has to bring up a prompt of its own and cannot pass
        // on the first one's.
        const qsizetype afterWorktree = presenter.shown.size();
        QVERIFY(afterWorktree > 0);
        titled(commands, QStringLiteral("New Task in Worktree\u2026"))->action();
        QVERIFY2(presenter.shown.size() > afterWorktree, qPrintable(presenter.shown.join(QLatin1Char('|'))));
        // Cancelling must leave nothing behind: neither entry may have created a session.
        QVERIFY(controller.sessionManager()->sessions().isEmpty());
    }

    // A closed window's entries do nothing.
    void closedWindow()
    {
        Agents agents({});
        // On the heap so that the window can be destroyed while the command list, and with it the
        // actions, lives on.
        auto *controller = new QRVNWindowController;
        const QList<PaletteCommand> commands = controller->paletteCommands(*agents.cache);
        const bool hidden = controller->sidebar()->isHidden();
        titled(commands, QStringLiteral("Toggle Sidebar"))->action();
        // Proves that the action works while the window is open. Otherwise doing nothing later
        // would say little.
        QCOMPARE(controller->sidebar()->isHidden(), !hidden);
        delete controller;
        // From here on the actions outlive their window. There is no value left to compare; the
        // test passes if these calls return without touching the deleted controller.
        titled(commands, QStringLiteral("Toggle Sidebar"))->action();
        titled(commands, QStringLiteral("Toggle Dashboard"))->action();
        titled(commands, QStringLiteral("New Duty Session"))->action();
    }
};

QRVN_TEST(PaletteCommandsTest)
} // namespace TestFile_PaletteCommandsTest

#include "PaletteCommandsTest.moc"
