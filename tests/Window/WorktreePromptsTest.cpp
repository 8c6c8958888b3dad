/*
 * Drives the window's two worktree prompts, one asking for a branch name and one for a task, and
 * checks the alerts, sessions, branches and folders they leave behind. The first class queues
 * scripted dialog answers, calls the prompt and then reads the results from the presenter, the
 * session manager and git itself; one test puts a scripted host client in place of local git. The
 * task tests need a finished agent probe first, because the prompt gets its agents from that
 * cache. The git executable, the time limit and the environment are shared by the whole process,
 * so a test that changes them puts them back before its checks. The second class opens the real
 * dialog under X and measures it.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "FakeTool.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UserDefaults.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "QRVNWorktreePrompts.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"
#include "XHarness.h"

#include <QApplication>
#include <QFontMetrics>
#include <QInputDialog>
#include <QtTest>

#include <deque>

namespace TestFile_WorktreePromptsTest {
namespace {
// Every session the manager holds, closed so no agent outlives the test.
void closeAll(SessionManager &manager)
{
    // Index 0 is valid on every pass because the loop runs only while a session is left. The loop
    // ends only if closeSession takes the session out of the list before it returns.
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
}

// Turns the project word of a data row into a folder. Any other word, such as "none", gives an
// empty path, which the caller takes as leaving the window without a project.
QString projectFor(const QString &kind)
{
    if (kind == QLatin1String("repository"))
        return GitRepoFixture::makeRepo(QStringLiteral("prompt-repo"));
    if (kind == QLatin1String("plain folder"))
        return TestHome::makeDir(QStringLiteral("prompt-plain"));
    return QString();
}

// Ended: no such process, or only its zombie left.
bool processGone(const QString &procDir)
{
    // The state letter in /proc/<pid>/stat follows the command name in parentheses, so a zombie
    // reads ") Z ". A missing file alone is not enough to look for, since a zombie keeps its entry
    // until its parent reaps it.
    QFile stat(procDir + QStringLiteral("/stat"));
    return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
}

// Short names, one per line. Dropping empty parts makes empty output an empty list rather than a
// list of one empty name.
QStringList branchesOf(const QString &repo)
{
    return GitRepoFixture::gitOut(repo, {QStringLiteral("branch"), QStringLiteral("--format=%(refname:short)")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A cache that has probed every registered agent, those isInstalled refuses missing; none
// when the probe did not finish.
std::unique_ptr<InstalledAgentsCache> probedAgents(const std::function<bool(const QString &)> &isInstalled)
{
    // The probe answers from isInstalled alone, so the result does not depend on what this machine
    // has installed. The function is captured by copy because the cache keeps the probe after this
    // call has returned and the caller's temporary is gone.
    auto cache = std::make_unique<InstalledAgentsCache>(15, [isInstalled](const InstalledAgentsCache::Agents &agents) {
        AgentVersionProbe::Outcomes outcomes;
        for (const auto &agent : agents) {
            const bool present = isInstalled(agent->id());
            outcomes.insert(agent->id(), {present, present ? QStringLiteral("1.0") : QString()});
        }
        return outcomes;
    });
    // Shared with the callback, because after a time-out this function returns while the callback
    // may still be pending; a plain local flag would then be gone when it is written.
    auto probed = std::make_shared<bool>(false);
    cache->refresh(AgentRegistry::all(), [probed] { *probed = true; });
    // Waits with the event loop running, for up to 30 seconds, so that a result delivered through
    // the loop can arrive. Callers must check for null before they use the cache.
    if (!QTest::qWaitFor([probed] { return *probed; }, 30000))
        return nullptr;
    return cache;
}
}

// The presenter is never handed to the controller, so building it must be enough to put it in
// place. Each test therefore declares it before the controller, which also means that the window
// is destroyed first and the presenter outlives it.
class WorktreePromptsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each data row, so the setting is in place before any window
    // controller is built.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // The branch-name prompt over a real repository, a folder outside git and a window
    // without a folder; names as typed, including ones git would read as options.
    void worktreePrompt_data()
    {
        QTest::addColumn<QString>("project");          // repository, plain folder, none
        // Cancel and blank text are different answers, so an empty string cannot stand for both.
        // The rows "cancelled" and "only blanks" cover them separately, though both must leave no
        // alert and no session.
        QTest::addColumn<std::optional<QString>>("typed"); // none: Cancel
        QTest::addColumn<QString>("alert");            // informative text, or empty
        QTest::addColumn<bool>("created");
        const std::optional<QString> none;
        const QString notRepo = QStringLiteral("This project isn't inside a git repository.");
        QTest::newRow("plain name") << "repository" << std::optional<QString>("feature-x") << "" << true;
        QTest::newRow("spaces and capitals") << "repository" << std::optional<QString>("  My Feature \n") << "" << true;
        // Awkward names are not refused: this row and the next two must each end in a session,
        // with the cleaned form going to git and the typed text staying on the tab.
        QTest::newRow("dash f") << "repository" << std::optional<QString>("-f") << "" << true;
        QTest::newRow("upload-pack option") << "repository" << std::optional<QString>("--upload-pack=x") << "" << true;
        QTest::newRow("dot dot") << "repository" << std::optional<QString>("a..b") << "" << true;
        QTest::newRow("only blanks") << "repository" << std::optional<QString>(" \n\t ") << "" << false;
        QTest::newRow("cancelled") << "repository" << none << "" << false;
        // This row and the next still supply a name, because the prompt is shown before the
        // project is found to be unusable; the alert comes after the answer.
        QTest::newRow("not a repository") << "plain folder" << std::optional<QString>("feature-x") << notRepo << false;
        QTest::newRow("no folder") << "none" << std::optional<QString>("feature-x") << notRepo << false;
    }
    void worktreePrompt()
    {
        QFETCH(QString, project);
        QFETCH(std::optional<QString>, typed);
        QFETCH(QString, alert);
        QFETCH(bool, created);
        ScriptedDialogPresenter dialogs;
        dialogs.answers.push_back(typed);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        const QString dir = projectFor(project);
        if (!dir.isEmpty())
            manager->setProjectDir(dir);

        // The scripted answer lets this call run to its end, so the checks below read the results
        // at once without waiting.
        controller.promptNewWorktreeSession();
        // Only the first two recorded texts are compared, so the check holds for rows that go on
        // to show an alert as well as for those that do not.
        QCOMPARE(dialogs.shown.mid(0, 2), (QStringList{QStringLiteral("New Session with Worktree"),
                                                       QStringLiteral("Enter a branch name for the new worktree:")}));
        if (alert.isEmpty()) {
            QVERIFY2(dialogs.alerts.isEmpty(), qPrintable(dialogs.shown.join(QLatin1Char('|'))));
        } else {
            QCOMPARE(dialogs.alerts.size(), qsizetype(1));
            QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Worktree Error"));
            QCOMPARE(dialogs.alerts.first().informativeText, alert);
        }
        QCOMPARE(manager->sessions().size(), qsizetype(created ? 1 : 0));
        if (dir.isEmpty() || project != QLatin1String("repository"))
            return;
        // Placed before the split on created, so that refused and cancelled rows are also checked
        // for stray branches.
        for (const QString &branch : branchesOf(dir))
            QVERIFY2(!branch.startsWith(QLatin1Char('-')) && !branch.contains(QStringLiteral("..")), qPrintable(branch));
        if (!created) {
            // With main as the only branch, the refused prompt has left nothing half made in the
            // repository.
            QCOMPARE(branchesOf(dir), QStringList{QStringLiteral("main")});
            return;
        }
        Session *session = manager->sessions().first();
        // Only the outer blanks go: "  My Feature \n" becomes "My Feature", with its capitals and
        // inner space kept. The folder and branch checks below use the safe form of this text
        // instead.
        const QString name = typed->trimmed();
        QCOMPARE(session->name(), name); // the tab keeps the text as typed
        QCOMPARE(session->agent().id(), AgentRegistry::defaultProvider()->id());
        // Both sides of the comparison are resolved to canonical paths, since a symbolic link on
        // the way to the test home would make the same folder look like two.
        const QString expectedPath = QFileInfo(dir).canonicalFilePath() + QStringLiteral("/.quorvane/worktrees/")
                                     + WorktreeManager::safeBranchName(name);
        // Must come before the dereference: a failed QVERIFY returns from the test, so an empty
        // optional is never read.
        QVERIFY(session->worktreePath());
        QCOMPARE(QFileInfo(*session->worktreePath()).canonicalFilePath(), expectedPath);
        // In a linked worktree .git is a file that points back to the main repository, so the
        // check asks for existence and not for a folder.
        QVERIFY(QFileInfo(expectedPath + QStringLiteral("/.git")).exists());
        QVERIFY(branchesOf(dir).contains(QStringLiteral("quorvane/") + WorktreeManager::safeBranchName(name)));
        closeAll(*manager);
    }

    // A repository that another user owns (a USB disk, a network share, a copy made as
    // root) is one git declines to use: both prompts say so, with git's way out, instead of
    // calling the project no repository at all.
    void repositoryOfAnotherOwner_data()
    {
        QTest::addColumn<bool>("taskPrompt");
        QTest::newRow("worktree prompt") << false;
        QTest::newRow("task prompt") << true;
    }
    void repositoryOfAnotherOwner()
    {
        QFETCH(bool, taskPrompt);
        const std::unique_ptr<InstalledAgentsCache> installed = probedAgents([](const QString &) { return true; });
        QVERIFY(installed);
        // Made before the variable below is set. Every git that inherits this process's
        // environment would see it, the fixture's own calls included.
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("foreign-repo"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        ScriptedDialogPresenter dialogs;
        // An answer is queued for each kind of prompt, and a row uses only the one that belongs to
        // its prompt.
        dialogs.answers.push_back(QStringLiteral("feature-x"));
        dialogs.tasks.push_back(DialogPresenter::TaskAnswer{QStringLiteral("Fix the login page"), QString(), 0});
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(repo);
        // git's own switch for "owned by someone else", which a test cannot arrange by chown.
        qputenv("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");
        if (taskPrompt)
            QRVNWorktreePrompts::newTaskSession(controller, installed.get());
        else
            controller.promptNewWorktreeSession();
        // Cleared before any check can return early, and before branchesOf runs git in this same
        // repository, where it could otherwise meet the refusal too.
        qunsetenv("GIT_TEST_ASSUME_DIFFERENT_OWNER");
        QCOMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Worktree Error"));
        const QString text = dialogs.alerts.first().informativeText;
        QVERIFY2(text.startsWith(QStringLiteral("This project's git repository belongs to another user, and git refuses "
                                                "to use it here.\n\n")),
                 qPrintable(text));
        // The opening sentence is the program's own and is matched word for word, but the way out
        // is git's text, so only the setting's name and the repository path are looked for.
        QVERIFY2(text.contains(QStringLiteral("safe.directory")) && text.contains(repo), qPrintable(text));
        QVERIFY(manager->sessions().isEmpty());
        QCOMPARE(branchesOf(repo), QStringList{QStringLiteral("main")});
    }

    // git that hangs while making the worktree is ended with its whole process group after
    // the time-out, and the owner reads a "Worktree Error" instead of waiting for ever.
    void hangingGitIsAWorktreeError()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("hang-repo"));
        const QString pidFile = TestHome::path() + QStringLiteral("/hang-sleeper.pid");
        // Only "worktree add" hangs; every other command goes on to the real git, so the steps
        // before it work as usual. The spaces around $* let the pattern match whole words at
        // either end of the arguments. The shell starts sleep as a child, notes its pid and waits,
        // so ending the shell alone would leave the sleeper running, and the last check would find
        // it.
        const QString fake = FakeTool::write(
            TestHome::makeDir(QStringLiteral("hang-bin")) + QStringLiteral("/git"),
            "case \" $* \" in *\" worktree add \"*) sleep 300 & echo $! > '" + pidFile.toUtf8()
                + "'; wait; exit 0;; esac\nexec /usr/bin/git \"$@\"\n");
        GitRunner::setExecutableForTesting(fake);
        GitRunner::setLimitForTesting(GitRunner::Limit::worktree, 3);
        ScriptedDialogPresenter dialogs;
        dialogs.answers.push_back(QStringLiteral("slow"));
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(repo);
        controller.promptNewWorktreeSession();
        // Both settings are put back before the first check, because a failing check returns at
        // once and would leave the fake git in place for later tests.
        GitRunner::setExecutableForTesting(QString());
        GitRunner::setLimitForTesting(GitRunner::Limit::worktree, 0);
        QCOMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Worktree Error"));
        // The text says 60 seconds although the limit was set to 3 for this test, so the wording
        // does not follow the shortened limit.
        QVERIFY2(dialogs.alerts.first().informativeText.contains(QStringLiteral("60 seconds")),
                 qPrintable(dialogs.alerts.first().informativeText));
        QVERIFY(controller.sessionManager()->sessions().isEmpty());
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        // The trim matters: echo ends the pid with a newline, and a path with that newline in it
        // would not exist, so processGone would report success for a process still running.
        const QString proc = QStringLiteral("/proc/") + QString::fromUtf8(pid.readAll().trimmed());
        // Retried because a killed process does not vanish at once. The sleeper has also lost its
        // parent shell and may stay a zombie until something reaps it, which processGone accepts.
        QTRY_VERIFY_WITH_TIMEOUT(processGone(proc), 30000);
    }

    // The task prompt: the installed agents in registry order, the branch from the field
    // or the task, the chosen agent, and nothing at all for an empty task.
    void taskPrompt_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("branch");
        QTest::addColumn<int>("agentIndex");
        QTest::addColumn<QString>("expectedBranch"); // empty: nothing created
        QTest::addColumn<QString>("expectedAgent");
        // The agent index counts within the list the prompt shows, so 0 is claude and 1 is codex.
        // The expected branch comes from WorktreeManager itself: the row checks that the prompt
        // uses that rule, not the rule's details.
        QTest::newRow("branch from the task") << "Fix the login page redirect loop" << "" << 0
                                              << WorktreeManager::branchNameFromTask(QStringLiteral("Fix the login page redirect loop"))
                                              << "claude";
        QTest::newRow("typed branch made safe") << "Do it" << " My Branch " << 1
                                                << WorktreeManager::safeBranchName(QStringLiteral("My Branch")) << "codex";
        QTest::newRow("no selection: the first") << "Do it" << "x-branch" << -1 << "x-branch" << "claude";
        // A usable branch is typed here on purpose: a blank task stops everything even so.
        QTest::newRow("empty task") << "  \n " << "x-branch" << 0 << "" << "";
    }
    void taskPrompt()
    {
        QFETCH(QString, task);
        QFETCH(QString, branch);
        QFETCH(int, agentIndex);
        QFETCH(QString, expectedBranch);
        QFETCH(QString, expectedAgent);
        // Refusing one agent shows that the prompt filters its list: grok must be absent from the
        // names compared below.
        const std::unique_ptr<InstalledAgentsCache> installed =
            probedAgents([](const QString &id) { return id != QLatin1String("grok"); });
        QVERIFY(installed);
        ScriptedDialogPresenter dialogs;
        dialogs.tasks.push_back(DialogPresenter::TaskAnswer{task, branch, agentIndex});
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("task-repo"));
        manager->setProjectDir(repo);

        QRVNWorktreePrompts::newTaskSession(controller, installed.get());
        QCOMPARE(dialogs.taskPrompts.size(), qsizetype(1));
        QCOMPARE(dialogs.taskPrompts.first().message, QStringLiteral("New Task in Worktree"));
        QCOMPARE(dialogs.taskPrompts.first().agents,
                 (QStringList{AgentRegistry::provider(QStringLiteral("claude"))->displayName(),
                              AgentRegistry::provider(QStringLiteral("codex"))->displayName()}));
        QVERIFY(dialogs.alerts.isEmpty());
        // An empty task has still shown the prompt once, and it ends silently: the checks above
        // have already ruled out an alert.
        if (expectedBranch.isEmpty()) {
            QVERIFY(manager->sessions().isEmpty());
            QCOMPARE(branchesOf(repo), QStringList{QStringLiteral("main")});
            return;
        }
        QCOMPARE(manager->sessions().size(), qsizetype(1));
        Session *session = manager->sessions().first();
        // Unlike the branch-name prompt, where the tab keeps the typed text, a task session is
        // named after the safe branch: " My Branch " does not survive as typed.
        QCOMPARE(session->name(), expectedBranch);
        QCOMPARE(session->agent().id(), expectedAgent);
        QVERIFY(branchesOf(repo).contains(QStringLiteral("quorvane/") + expectedBranch));
        // The folder carries the bare name, while the git branch has "quorvane/" in front of it.
        QCOMPARE(QFileInfo(*session->worktreePath()).fileName(), expectedBranch);
        closeAll(*manager);
    }

    // A name made from the task is never one the repository uses already: two tasks that
    // begin with the same words must not share a worktree (two agents editing one folder),
    // nor may a new task start on the commits of an old one's branch. A typed branch is
    // the owner's choice and still finds its worktree.
    void taskPromptBesideEarlierWork_data()
    {
        QTest::addColumn<QString>("earlier"); // what the repository holds already
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("typedBranch");
        QTest::addColumn<QString>("expectedBranch");
        // The task gives "fix-the-bug-in". That name is taken, and numbering starts at 2, so the
        // result is "fix-the-bug-in-2"; if that is taken as well, the next is 3.
        QTest::newRow("an earlier task's worktree") << "worktree" << "Fix the bug in the lexer" << ""
                                                    << "fix-the-bug-in-2";
        QTest::newRow("a branch an earlier task left") << "branch" << "Fix the bug in the lexer" << ""
                                                       << "fix-the-bug-in-2";
        QTest::newRow("a folder left in the worktrees folder") << "folder" << "Fix the bug in the lexer" << ""
                                                               << "fix-the-bug-in-2";
        QTest::newRow("the name and its first number taken") << "worktree and -2" << "Fix the bug in the lexer" << ""
                                                             << "fix-the-bug-in-3";
        // Cut to 40 characters, the name is "abcdefghijklm-nopqrstuvwxyz-abcdefghijkl". To stay
        // within 40, the last two letters give way to "-2": 38 characters plus 2. Adding the
        // number first and cutting afterwards would give the taken name again.
        QTest::newRow("forty characters: the number fits inside")
            << "worktree" << "abcdefghijklm nopqrstuvwxyz abcdefghijklmn more" << ""
            << "abcdefghijklm-nopqrstuvwxyz-abcdefghij-2";
        QTest::newRow("typed branch: the owner's worktree") << "worktree" << "Fix the bug in the lexer"
                                                            << "fix the bug in" << "fix-the-bug-in";
    }
    void taskPromptBesideEarlierWork()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, task);
        QFETCH(QString, typedBranch);
        QFETCH(QString, expectedBranch);
        using namespace GitRepoFixture;
        const std::unique_ptr<InstalledAgentsCache> installed = probedAgents([](const QString &) { return true; });
        QVERIFY(installed);
        const QString repo = makeRepo(QStringLiteral("earlier-work"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        // Works out the name the prompt will want first, so that each kind of earlier work can
        // occupy it. The cut to 40 matters only for the long row.
        const QString taken = WorktreeManager::branchNameFromTask(task).left(40);
        const QString takenPath = repo + QStringLiteral("/.quorvane/worktrees/") + taken;
        // Matches both "worktree" and "worktree and -2"; the ending decides whether the numbered
        // name is occupied too.
        if (earlier.startsWith(QLatin1String("worktree"))) {
            for (const QString &name : earlier.endsWith(QLatin1String("-2")) ? QStringList{taken, taken + "-2"}
                                                                             : QStringList{taken}) {
                const WorktreeManager::Creation made = WorktreeManager::shared().createWorktree(name, std::nullopt, repo);
                // The message tests the error again because it may be evaluated even when the
                // check passes, and there is then no error to read.
                QVERIFY2(!made.error, qPrintable(made.error ? made.error->text : QString()));
            }
            QVERIFY(writeFile(takenPath + QStringLiteral("/earlier.txt"), "an agent's edit\n"));
        } else if (earlier == QLatin1String("branch")) {
            // The commit puts this branch one ahead of main, so a task wrongly started from it
            // would show in both its files and its HEAD. Going back to main leaves the old branch
            // without any worktree.
            QCOMPARE(git(repo, {"checkout", "-q", "-b", "quorvane/" + taken}).exitCode, 0);
            QVERIFY(writeFile(repo + QStringLiteral("/earlier.txt"), "old work\n"));
            QVERIFY(commitAll(repo, QStringLiteral("old task")));
            QCOMPARE(git(repo, {"checkout", "-q", "main"}).exitCode, 0);
        } else {
            // A plain folder, with no branch and no worktree known to git, so only a look at the
            // disk can tell that the name is taken.
            QVERIFY(writeFile(takenPath + QStringLiteral("/notes.txt"), "the owner's\n"));
        }

        ScriptedDialogPresenter dialogs;
        dialogs.tasks.push_back(DialogPresenter::TaskAnswer{task, typedBranch, 0});
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(repo);
        QRVNWorktreePrompts::newTaskSession(controller, installed.get());
        QVERIFY2(dialogs.alerts.isEmpty(), qPrintable(dialogs.alerts.isEmpty() ? QString()
                                                                                : dialogs.alerts.first().informativeText));
        QCOMPARE(manager->sessions().size(), qsizetype(1));
        Session *session = manager->sessions().first();
        QCOMPARE(session->name(), expectedBranch);
        const QString path = repo + QStringLiteral("/.quorvane/worktrees/") + expectedBranch;
        QCOMPARE(session->worktreePath(), std::optional<QString>(path));
        QCOMPARE(gitOut(path, {"branch", "--show-current"}), QStringLiteral("quorvane/") + expectedBranch);
        // A fresh branch from main: nothing of the earlier task's work in it.
        QCOMPARE(QFileInfo::exists(path + QStringLiteral("/earlier.txt")), path == takenPath);
        // The typed branch reopens the earlier worktree, so earlier.txt belongs there and this
        // comparison is skipped. Every other row must start exactly at main's commit, which the
        // "branch" row would miss by one if it picked up the old branch.
        if (path != takenPath)
            QCOMPARE(gitOut(path, {"rev-parse", "HEAD"}), gitOut(repo, {"rev-parse", "main"}));
        closeAll(*manager);
    }

    // A host-linked window asks the host for worktree and session, with the branch-safe
    // form of the typed name, and shows each failure as the host's name and its reason.
    void worktreePromptOnHost_data()
    {
        QTest::addColumn<HostClient::Reply>("reply");
        using Error = HostClient::RequestError;
        QTest::newRow("host refuses") << HostClient::Reply{std::nullopt, Error{Error::Kind::host, QStringLiteral("no such repo")}};
        QTest::newRow("timed out") << HostClient::Reply{std::nullopt, Error{Error::Kind::timedOut, {}}};
        QTest::newRow("offline") << HostClient::Reply{std::nullopt, Error{Error::Kind::offline, {}}};
        // The host reports no error here, but "session" is the number 3 instead of an object, so
        // the failure appears only when the reply is read.
        QTest::newRow("no readable session")
            << HostClient::Reply{QJsonValue(QJsonObject{{QStringLiteral("session"), 3}}), std::nullopt};
    }
    void worktreePromptOnHost()
    {
        QFETCH(HostClient::Reply, reply);
        ScriptedDialogPresenter dialogs;
        dialogs.answers.push_back(QStringLiteral(" My Feature --upload-pack=x "));
        ScriptedHostClient client;
        client.replies.push_back(reply);
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setHostLink(&link);

        controller.promptNewWorktreeSession();
        // Waited for, unlike in the local tests, because the host's reply may arrive only after
        // the prompt call has returned.
        QTRY_COMPARE(dialogs.alerts.size(), qsizetype(1));
        // Exactly one request must have gone out, which also makes reading the first one below
        // valid.
        QCOMPARE(client.methods(), QStringList{QStringLiteral("session.create")});
        const QJsonObject sent = client.sent.first().params;
        QCOMPARE(sent.value(QStringLiteral("role")).toString(), QStringLiteral("plain"));
        QCOMPARE(sent.value(QStringLiteral("worktree_branch")).toString(),
                 WorktreeManager::safeBranchName(QStringLiteral("My Feature --upload-pack=x")));
        QVERIFY(!sent.value(QStringLiteral("worktree_branch")).toString().startsWith(QLatin1Char('-')));
        // Neither field is sent, so the typed text reaches the host only in its branch-safe form.
        QVERIFY(!sent.contains(QStringLiteral("agent")));
        QVERIFY(!sent.contains(QStringLiteral("name")));
        QVERIFY(sent.contains(QStringLiteral("project")));
        // A row with its own error expects that error's description; the row without one falls
        // back to malformed, the error for a reply that cannot be read.
        const HostClient::RequestError expected =
            reply.error.value_or(HostClient::RequestError{HostClient::RequestError::Kind::malformed, {}});
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Worktree Error"));
        QCOMPARE(dialogs.alerts.first().informativeText, QStringLiteral("box: ") + expected.localizedDescription());
        QVERIFY(manager->sessions().isEmpty());
        manager->setHostLink(nullptr);
    }

    // With no agent to offer, the task prompt must not open at all. No answer is queued, and the
    // alert has its own title instead of "Worktree Error".
    void taskPromptWithoutAgents()
    {
        const std::unique_ptr<InstalledAgentsCache> installed = probedAgents([](const QString &) { return false; });
        QVERIFY(installed);
        ScriptedDialogPresenter dialogs;
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(GitRepoFixture::makeRepo(QStringLiteral("no-agent-repo")));
        QRVNWorktreePrompts::newTaskSession(controller, installed.get());
        QVERIFY(dialogs.taskPrompts.isEmpty());
        QCOMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("No Agent Installed"));
        QCOMPARE(dialogs.alerts.first().informativeText,
                 QStringLiteral("Install an agent first — Agents ▸ Check Dependencies…."));
    }
};

// The branch-name prompt as the owner sees it: a real dialog over a project window under
// a window manager, whose title bar is as wide as the dialog and cut the title short
// ("New Session…h Worktree") when the dialog was narrower than the title needs.
class WorktreePromptXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("WorktreePromptXTest"); }

    void titleShowsWhole()
    {
        QRVN_ONLY_UNDER_X();
        // Set here because this class has no init() of its own to do it before the window is
        // built.
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QRVNWindowController controller;
        QWidget *window = controller.window();
        window->resize(1000, 640);
        window->show();
        QVERIFY(XHarness::focus(*window));
        // No scripted presenter exists in this test, so a real dialog opens. The call returns
        // while it is still open, which lets the code below find and measure it.
        controller.promptNewWorktreeSession();
        QInputDialog *dialog = nullptr;
        // The search is repeated on each try and its result kept, so once this passes the pointer
        // is set and the dialog is on screen.
        QTRY_VERIFY((dialog = window->findChild<QInputDialog *>()) && dialog->isVisible());
        const QString title = QStringLiteral("New Session with Worktree");
        QCOMPARE(dialog->windowTitle(), title);
        // A title bar's font is bold at about the application's size; beside the title it
        // holds the window's icon and three buttons of at least 24 pixels each, and pads
        // the title and its edges by about a line's height.
        QFont barFont = QApplication::font();
        barFont.setBold(true);
        const QFontMetrics metrics(barFont);
        // The icon and three buttons take 4 * 24 = 96 pixels. For a title 200 pixels wide and a
        // line height of 18, the dialog must be at least 200 + 96 + 36 = 332 wide.
        const int needed = metrics.horizontalAdvance(title) + 4 * 24 + 2 * metrics.height();
        // Measures the frame, not just the contents, and retries because the window manager may
        // add its frame only after the dialog is shown.
        QTRY_VERIFY2(dialog->frameGeometry().width() >= needed,
                     qPrintable(QStringLiteral("%1 wide, the title needs %2").arg(dialog->frameGeometry().width()).arg(needed)));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("worktree-prompt")));
        dialog->reject();
        // Waits until the dialog is destroyed, not merely hidden, since findChild would still
        // return a hidden one.
        QTRY_VERIFY(!window->findChild<QInputDialog *>());
    }
};

QRVN_TEST(WorktreePromptsTest)
QRVN_TEST(WorktreePromptXTest)
} // namespace TestFile_WorktreePromptsTest

#include "WorktreePromptsTest.moc"
