/*
 * Runs real git merges of a worker's branch into main in throwaway repositories and checks both
 * what is reported and what is left on disk. Some tests call OrchestrationService directly; others
 * send "merge" to a ReviewWindow, where answerWith stands in for the owner and runs the same
 * performMerge before completing the review. The repository tests build a MergeProject, bring it
 * into the state under test, run the merge or the clean-up, then compare HEAD, index, files and
 * branches. Shared between tests are the project counter, the git executable override and the
 * .gitconfig in the test home; cleanup() resets the last two. Where an operation is refused, the
 * tests insist that the work it could have destroyed is still there.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "FakeAgentReport.h"
#include "FakeTool.h"
#include "GitRunner.h"
#include "Host/HostDecisions.h"
#include "MergeProject.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "ReviewWindow.h"
#include "TestRegistry.h"
#include "Updates/CriticalOperation.h"
#include "Updates/QRVNUpdateCoordinator.h"

#include <QtTest>

namespace TestFile_MergeToolTest {
namespace {
// How the simulated owner ends a review. The two merge answers run the same git merge and differ
// only in the clean-up flag handed to ReviewOutcome::merged; decline and fail never reach git.
enum class Answer { merge, mergeAndCleanUp, decline, fail };
// The state mergeTool brings the project into before the call. detachedHead and
// worktreeRemovedByHand change the repository itself, while notARepository leaves it whole and
// points the window at a plain folder instead.
enum class Setup { worker, detachedHead, worktreeRemovedByHand, notARepository };

// Numbers the projects so that data rows get folders and sockets of their own. A test increments
// it once, when it makes its project, and then reads it unchanged for its other names: a project
// "merge-tool-5" goes with the socket "merge-tool-sock-5".
int g_projects = 0;

// The owner's review as the panel runs it: the real merge, then the answer.
void answerWith(AnsweringHost &host, Answer answer)
{
    // The answer is captured by value because the callback is stored in the host and runs long
    // after answerWith has returned.
    host.review = [answer](const QString &, const QString &branch, const QString &root,
                           std::function<void(const ReviewOutcome &)> completion) {
        // Answered later from the main thread's events, as a panel's button would.
        MainQueue::async([=] {
            // The lambda returns void, so "return completion(...)" reports and leaves in one step;
            // completion must run only once per review.
            if (answer == Answer::decline)
                return completion(ReviewOutcome::declined());
            if (answer == Answer::fail)
                return completion(ReviewOutcome::failed(QStringLiteral("conflicts in: README.md")));
            // No reviewed commit is passed here, so the merge takes the branch by name. The target
            // is fixed to main, the branch these projects are built on.
            const QJsonObject merged = OrchestrationService::performMerge(branch, QStringLiteral("main"), root,
                                                                          SystemGitRunner());
            // A failed merge reports either "error", when it was refused or git could not run, or
            // "output", when git ran and failed. "error" is looked for first, so that the owner's
            // side gets a reason in both cases.
            completion(merged["merged"].toBool()
                           ? ReviewOutcome::merged(merged["output"].toString(), answer == Answer::mergeAndCleanUp)
                           : ReviewOutcome::failed(merged.contains("error") ? merged["error"].toString()
                                                                            : merged["output"].toString()));
        });
    };
}

// The events of this repository only: rows follow each other within the same second.
QList<DiagEvent> eventsFor(const QString &kind, const QDateTime &since, const QString &root)
{
    // Narrows the events of one kind since a given time to those whose "repo" detail names this
    // root, so a count of 1 in a test means exactly one event for its own project.
    QList<DiagEvent> mine;
    for (const DiagEvent &e : GitRepoFixture::eventsSince(since, kind)) {
        // The log shows the home folder as "~".
        const QString repo = e.details().value("repo");
        // Dropping the "~" leaves a suffix to compare: "~/t/p1" becomes "/t/p1", which
        // "/home/me/t/p1" ends with. The size check matters because an empty detail or a bare "~"
        // would leave an empty suffix, and every string ends with that.
        if (repo.size() > 1 && root.endsWith(repo.mid(1)))
            mine.append(e);
    }
    return mine;
}

// Puts an executable copy of the fake agent script into the test home and returns its path.
// QFile::copy does not overwrite, so if the target already exists the earlier copy stays in use.
// The execute permission is set explicitly, so the copy can be launched whatever mode the fixture
// has.
QString copyAgent()
{
    const QString target = TestHome::makeDir("merge-agent-bin") + "/fake-agent";
    QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), target);
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}

// A fake agent in a real terminal, working in the given folder.
Session *startAgent(SessionManager &manager, const QString &name, const std::optional<QString> &worktree)
{
    // A new provider for each session, so the launch command and environment set here do not reach
    // other agents. Passing no worktree gives a session tied to none, which the clean-up test uses
    // as its bystander.
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->launchCommand = copyAgent();
    agent->launchEnv = {{"FAKE_AGENT_STAY", "1"}};
    SessionManager::CreateOptions o;
    o.name = name;
    o.worktreePath = worktree;
    o.activate = false;
    return manager.createSession(agent, o);
}
} // namespace

// The merge tool and the merge behind the owner's review, against real repositories.
class MergeToolTest : public QObject
{
    Q_OBJECT

    static QJsonObject cleanupOf(const QJsonObject &reply) { return reply["result"].toObject()["cleanup"].toObject(); }

private Q_SLOTS:
    // QtTest calls this after each test function and each data row, also when a check failed and
    // returned early. Without it a broken git path or the owner's settings of one row would leak
    // into the next.
    void cleanup()
    {
        GitRunner::setExecutableForTesting({});
        QFile::remove(TestHome::path() + "/.gitconfig");
    }

    void performMerge_data()
    {
        // "kind" selects the preparation in performMerge; "merged" is the outcome expected from
        // the reply.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("merged");
        QTest::newRow("clean merge: a merge commit on main") << "clean" << true;
        QTest::newRow("conflict: aborted, the paths named") << "conflict" << false;
        QTest::newRow("branch named -x is never an option") << "dash" << true;
        QTest::newRow("git cannot be started") << "no git" << false;
    }
    void performMerge()
    {
        QFETCH(QString, kind);
        QFETCH(bool, merged);
        MergeProject p;
        QVERIFY(p.make("perform-merge-" + QString::number(++g_projects)));
        QString branch = p.branch;
        if (kind == "conflict") {
            // Both sides change README.md after the branches parted, and both commit, so git
            // cannot combine the texts and stops with a conflict.
            QVERIFY(GitRepoFixture::writeFile(p.worktree + "/README.md", "the worker's words\n"));
            QVERIFY(GitRepoFixture::commitAll(p.worktree, "worker edits README"));
            QVERIFY(GitRepoFixture::writeFile(p.root + "/README.md", "the owner's words\n"));
            QVERIFY(GitRepoFixture::commitAll(p.root, "owner edits README"));
        } else if (kind == "dash") {
            // git branch refuses such a name; update-ref makes it, as another tool could.
            branch = "-x";
            // The new ref points at the same commit as the worker's branch, so the merge has the
            // same content as the clean row and only the name differs. Passed to git bare, "-x"
            // would be read as an option.
            QCOMPARE(GitRepoFixture::git(p.root, {"update-ref", "refs/heads/-x", p.branch}).exitCode, 0);
        } else if (kind == "no git") {
            // No program exists at this path, so starting git fails before there is any exit code.
            // That case has its own reply and event message.
            GitRunner::setExecutableForTesting(TestHome::path() + "/no-such-git");
        }
        const QString before = p.git({"rev-parse", "HEAD"});
        // The window opens one second early, so an event is still found if its time was cut to
        // whole seconds. Events of earlier rows that fall into it are dropped by eventsFor.
        const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-1);

        const QJsonObject reply = OrchestrationService::performMerge(branch, "main", p.root, SystemGitRunner());
        GitRunner::setExecutableForTesting({});

        QCOMPARE(reply["merged"].toBool(), merged);
        // When git never ran there is no output to show: the reply carries only "error", the event
        // says the merge could not run, and HEAD has not moved. The checks further down expect
        // fields this reply need not have, hence the early return.
        if (kind == "no git") {
            QVERIFY(!reply["error"].toString().isEmpty());
            QVERIFY(!reply.contains("output"));
            const QList<DiagEvent> events = eventsFor("merge_failed", since, p.root);
            QCOMPARE(events.size(), 1);
            QCOMPARE(events[0].message(), QStringLiteral("git merge could not run"));
            QVERIFY(!events[0].details().value("git_error").isEmpty());
            QCOMPARE(p.git({"rev-parse", "HEAD"}), before);
            return;
        }
        QCOMPARE(reply["branch"].toString(), branch);
        QCOMPARE(reply["into"].toString(), QStringLiteral("main"));
        if (merged) {
            // main is an ancestor of the worker's branch here, so plain git would fast-forward and
            // leave HEAD on the worker's commit, which has one parent. Two parents prove that a
            // merge commit was made.
            QCOMPARE(p.headParents(), 2);
            QCOMPARE(GitRepoFixture::readFile(p.root + "/feature.txt"), QByteArray("from the worker\n"));
            const QList<DiagEvent> done = eventsFor("merge_done", since, p.root);
            QCOMPARE(done.size(), 1);
            QCOMPARE(done[0].details().value("branch"), branch);
            QCOMPARE(done[0].details().value("into"), QStringLiteral("main"));
            return;
        }
        // Refused: the project is exactly as before, and the output says where.
        QVERIFY(reply["output"].toString().endsWith("\nconflicts in: README.md"));
        // A conflicted merge leaves MERGE_HEAD, unmerged index entries and conflict markers in the
        // files. All of them must be gone, which shows the merge was aborted and not merely
        // reported as failed.
        QVERIFY(!p.hasMergeHead());
        QCOMPARE(p.git({"status", "--porcelain"}), QString());
        QCOMPARE(p.git({"rev-parse", "HEAD"}), before);
        QCOMPARE(GitRepoFixture::readFile(p.root + "/README.md"), QByteArray("the owner's words\n"));
        const QList<DiagEvent> failed = eventsFor("merge_failed", since, p.root);
        QCOMPARE(failed.size(), 1);
        // Exit code 1 is what git merge gives for conflicts. The event carries it twice, in the
        // message and as the text detail "exit_code", and it also names the conflicting file.
        QCOMPARE(failed[0].message(), QStringLiteral("git merge failed (exit 1)"));
        QCOMPARE(failed[0].details().value("exit_code"), QStringLiteral("1"));
        QVERIFY(failed[0].details().value("git_error").contains("conflicts in: README.md"));
    }

    // The owner's own git settings and hooks, with an uncommitted edit of theirs in the
    // project: the merge lands as without them, or is refused; a refused merge leaves
    // HEAD, the index and the owner's edit as they were, says why, and never speaks of
    // conflicts that were not there.
    void ownersSettingsAtTheMerge_data()
    {
        // "where" chooses the config file that receives "settings": the global one in the test
        // home or the project's own. A non-empty "hook" names a hook script that always fails.
        // "merged" says whether the merge must land in spite of it all.
        QTest::addColumn<QString>("where");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("hook");
        QTest::addColumn<bool>("workerEditsReadme");
        QTest::addColumn<bool>("merged");
        // With this setting git by itself would only fast-forward, or refuse. The row still
        // expects a merge commit with two parents, so the setting must not decide how a worker's
        // branch is merged.
        QTest::newRow("merge.ff only") << "global" << QByteArray("[merge]\n\tff = only\n") << "" << false << true;
        // Colour forced on would put escape sequences into git's output even when it goes to a
        // program. The check for the character 0x1b below catches them in the text shown to the
        // owner.
        QTest::newRow("color.ui always") << "global" << QByteArray("[color]\n\tui = always\n") << "" << false << true;
        QTest::newRow("color.diff always") << "global" << QByteArray("[color]\n\tdiff = always\n") << "" << false
                                           << true;
        // The worker's commit and the owner's uncommitted edit both touch README.md. With
        // autoStash git would stash the edit and reapply it after merging, which can end in
        // conflicts or a leftover stash; the row expects a refusal and an empty stash list.
        QTest::newRow("merge.autoStash over the owner's edit")
            << "global" << QByteArray("[merge]\n\tautoStash = true\n") << "" << true << false;
        // These two hooks run after git has already put the merged result into the index and the
        // files, so a refusal at this point has to be rolled back without touching the owner's
        // edit.
        QTest::newRow("failing pre-merge-commit hook in the owner's hooks path")
            << "global" << QByteArray() << "pre-merge-commit" << false << false;
        QTest::newRow("failing commit-msg hook in the owner's hooks path")
            << "global" << QByteArray() << "commit-msg" << false << false;
        // Signing is asked for but the signing program does not exist, so making the commit fails
        // although the content merges. It is set in the repository's config, where removing the
        // global file does not affect it.
        QTest::newRow("commit.gpgsign with no key")
            << "repository" << QByteArray("[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /nonexistent/gpg\n") << ""
            << false << false;
    }
    void ownersSettingsAtTheMerge()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, settings);
        QFETCH(QString, hook);
        QFETCH(bool, workerEditsReadme);
        QFETCH(bool, merged);
        MergeProject p;
        QVERIFY(p.make("owners-settings-" + QString::number(++g_projects)));
        if (workerEditsReadme) {
            // Commits a change to the same file the owner is about to edit, so the merge would
            // have to write over uncommitted work. In the other rows the branch leaves README.md
            // alone and the edit is not in the way.
            QVERIFY(GitRepoFixture::writeFile(p.worktree + "/README.md", "hello\nfrom the worker\n"));
            QVERIFY(GitRepoFixture::commitAll(p.worktree, "worker edits README"));
        }
        if (!hook.isEmpty()) {
            const QString hooks = TestHome::makeDir("owners-hooks-" + QString::number(g_projects));
            QVERIFY(!FakeTool::write(hooks + "/" + hook, "echo \"refused by the owner's hook\" >&2\nexit 1\n").isEmpty());
            // The hooks folder is known only at run time, so core.hooksPath is added to the row's
            // settings here. An absolute path in the global config makes git look there and not in
            // the repository's own hooks folder.
            settings += "[core]\n\thooksPath = " + hooks.toUtf8() + "\n";
        }
        QFile config(where == "global" ? QString(TestHome::path() + "/.gitconfig") : QString(p.root + "/.git/config"));
        // Append keeps what .git/config already holds, without which the project would stop being
        // a usable repository. The global file is created if it is absent. The file is closed
        // before the merge so that git reads the complete text.
        QVERIFY(config.open(QIODevice::Append));
        QVERIFY(config.write(settings) == settings.size());
        config.close();
        QVERIFY(GitRepoFixture::writeFile(p.root + "/README.md", "hello\nthe owner's uncommitted line\n"));
        const QString before = p.git({"rev-parse", "HEAD"});

        const QJsonObject reply = OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner());
        // Removed before the checks, so that no git call made by them can be affected by the
        // owner's settings.
        QFile::remove(TestHome::path() + "/.gitconfig");

        // A refusal may put its reason into either field, so both are joined before the text is
        // searched.
        const QString said = reply["output"].toString() + reply["error"].toString();
        QCOMPARE(reply["merged"].toBool(), merged);
        QVERIFY2(!said.contains(QLatin1Char('\x1b')), qPrintable(said));
        QVERIFY2(!said.contains("conflicts in"), qPrintable(said));
        QVERIFY(!p.hasMergeHead());
        // Checked for merged and refused rows alike: the owner's uncommitted line must survive,
        // and not by being parked in a stash.
        QCOMPARE(GitRepoFixture::readFile(p.root + "/README.md"), QByteArray("hello\nthe owner's uncommitted line\n"));
        QCOMPARE(p.git({"stash", "list"}), QString());
        if (merged) {
            QCOMPARE(p.headParents(), 2);
            // git prints " M README.md" for an edit that is not staged; the text compared here has
            // no leading space because p.git trims its output. Only this line may appear: the
            // merged feature.txt is committed and so not listed.
            QCOMPARE(p.git({"status", "--porcelain"}), QStringLiteral("M README.md"));
            return;
        }
        QVERIFY(!said.trimmed().isEmpty());
        QCOMPARE(p.git({"rev-parse", "HEAD"}), before);
        QCOMPARE(p.git({"status", "--porcelain"}), QStringLiteral("M README.md"));
        // The branch brings feature.txt, so finding it here would mean that a refused merge left
        // its files behind.
        QVERIFY(!QFileInfo::exists(p.root + "/feature.txt"));
    }

    // The owner may be in the middle of a merge of their own (or one a killed run left
    // behind) when a worker's merge is asked for: git refuses to start another, and
    // undoing "the unfinished merge" then would throw away the owner's resolutions.
    void mergeInProgressIsLeftAlone_data()
    {
        QTest::addColumn<bool>("staged");
        QTest::newRow("resolution being typed, not staged") << false;
        QTest::newRow("resolution staged, not yet committed") << true;
    }
    void mergeInProgressIsLeftAlone()
    {
        QFETCH(bool, staged);
        MergeProject p;
        QVERIFY(p.make("merge-in-progress-" + QString::number(++g_projects)));
        // Builds a merge of the owner's own: topic and main each commit a different README.md, so
        // merging topic stops and leaves MERGE_HEAD. The worker's branch takes no part in it.
        QCOMPARE(GitRepoFixture::git(p.root, {"checkout", "-q", "-b", "topic"}).exitCode, 0);
        QVERIFY(GitRepoFixture::writeFile(p.root + "/README.md", "the topic's words\n"));
        QVERIFY(GitRepoFixture::commitAll(p.root, "topic edits README"));
        QCOMPARE(GitRepoFixture::git(p.root, {"checkout", "-q", "main"}).exitCode, 0);
        QVERIFY(GitRepoFixture::writeFile(p.root + "/README.md", "main's words\n"));
        QVERIFY(GitRepoFixture::commitAll(p.root, "main edits README"));
        QVERIFY(GitRepoFixture::git(p.root, {"merge", "--no-edit", "topic"}).exitCode != 0);
        QVERIFY(p.hasMergeHead());
        QVERIFY(GitRepoFixture::writeFile(p.root + "/README.md", "the owner's resolution\n"));
        // Staging clears the unmerged entries, so the index then looks like an ordinary staged
        // change and MERGE_HEAD is the main sign that a merge is under way. That makes this the
        // row where looking for conflicted files alone would not be enough.
        if (staged)
            QCOMPARE(GitRepoFixture::git(p.root, {"add", "README.md"}).exitCode, 0);
        // Taken after the owner's merge has stopped, so it names topic's commit. Comparing it
        // later shows that it is still the same merge, not merely that some merge is in progress.
        const QString mergeHead = p.git({"rev-parse", "MERGE_HEAD"});
        const QString before = p.git({"rev-parse", "HEAD"});

        const QJsonObject reply = OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner());

        QCOMPARE(reply["merged"].toBool(), false);
        const QString said = reply["error"].toString() + reply["output"].toString();
        QVERIFY2(said.contains("merge is already in progress"), qPrintable(said));
        QCOMPARE(GitRepoFixture::readFile(p.root + "/README.md"), QByteArray("the owner's resolution\n"));
        QVERIFY(p.hasMergeHead());
        QCOMPARE(p.git({"rev-parse", "MERGE_HEAD"}), mergeHead);
        QCOMPARE(p.git({"rev-parse", "HEAD"}), before);
        // The index state must survive too: "M  " is a staged resolution and "UU" a file still
        // unmerged on both sides. Aborting the merge would give neither.
        QCOMPARE(p.git({"status", "--porcelain", "--", "README.md"}),
                 staged ? QStringLiteral("M  README.md") : QStringLiteral("UU README.md"));
    }

    void worktreesFolderIsNotMergedOver_data()
    {
        // "mode" and "path" describe one index entry to be committed on the worker's branch;
        // 100644 is git's mode for a regular file and 120000 for a symbolic link.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("merges");
        QTest::newRow("file in the worktrees folder's place") << "100644" << ".quorvane/worktrees" << false;
        // The entry sits one level above the worktrees folder, but replacing the product folder
        // with a link would take everything beneath it along. Looking only for paths inside the
        // worktrees folder would miss this row.
        QTest::newRow("link in the product folder's place") << "120000" << ".quorvane" << false;
        QTest::newRow("file inside another worker's worktree") << "100644" << ".quorvane/worktrees/other/wip.txt"
                                                               << false;
        // The counterpart of the refused rows: the product folder as such is not off limits, only
        // what would replace or enter the worktrees folder.
        QTest::newRow("another file of the product folder merges") << "100644" << ".quorvane/toolkit.json" << true;
    }
    // The worktrees folder is ignored in the project, and git replaces ignored files
    // without asking: a branch holding that path would wipe out every worker's worktree,
    // uncommitted work and all, in a merge that reports success.
    void worktreesFolderIsNotMergedOver()
    {
        QFETCH(QString, mode);
        QFETCH(QString, path);
        QFETCH(bool, merges);
        MergeProject p;
        QVERIFY(p.make("merge-worktrees-folder-" + QString::number(++g_projects)));
        WorktreeManager manager;
        // A second worker's worktree with a file git has never seen. Nothing could restore it if
        // it were overwritten, so its content is checked after each merge attempt.
        const WorktreeManager::Creation other = manager.createWorktree(QStringLiteral("other"), {}, p.root);
        QVERIFY(!other.error);
        QVERIFY(GitRepoFixture::writeFile(other.path + "/wip.txt", "another worker's unsaved work\n"));
        const QString blobFile = TestHome::makeDir("merge-worktrees-blob-" + QString::number(g_projects)) + "/blob";
        QVERIFY(GitRepoFixture::writeFile(blobFile, "/tmp\n"));
        // Writes the content into the object store, which the project and its worktrees share, so
        // the worker's index can refer to it. The same blob serves as file content and, under mode
        // 120000, as a link's target.
        const QString blob = p.git({"hash-object", "-w", blobFile});
        QVERIFY(!blob.isEmpty());
        // Puts the entry straight into the index without creating the file on disk, which allows a
        // link or an ignored path to be committed without disturbing any real folder.
        QCOMPARE(GitRepoFixture::git(p.worktree, {"update-index", "--add", "--cacheinfo", mode + "," + blob + "," + path})
                     .exitCode,
                 0);
        // A plain commit takes the index as it stands. Staging everything first would notice that
        // the file is missing on disk and drop the entry again.
        QCOMPARE(GitRepoFixture::git(p.worktree, {"commit", "-q", "-m", "the worker's branch"}).exitCode, 0);
        const QString reviewed = p.git({"rev-parse", "HEAD"}, p.worktree);
        const QString before = p.git({"rev-parse", "HEAD"});

        // The reviewed commit is passed along, so the check is made on exactly what the owner saw.
        // The call near the end repeats the merge without it.
        const QJsonObject reply = OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner(), reviewed);

        if (merges) {
            QCOMPARE(reply["merged"].toBool(), true);
            QCOMPARE(GitRepoFixture::readFile(p.root + "/" + path), QByteArray("/tmp\n"));
            QCOMPARE(GitRepoFixture::readFile(other.path + "/wip.txt"), QByteArray("another worker's unsaved work\n"));
            return;
        }
        // The refusal has to name the folder as its reason and come before any file is replaced:
        // HEAD, the other worker's file and this worker's own worktree are all unchanged.
        QCOMPARE(reply["merged"].toBool(), false);
        QVERIFY2(reply["error"].toString().contains(".quorvane/worktrees"), qPrintable(reply["error"].toString()));
        QCOMPARE(p.git({"rev-parse", "HEAD"}), before);
        QCOMPARE(GitRepoFixture::readFile(other.path + "/wip.txt"), QByteArray("another worker's unsaved work\n"));
        QVERIFY(QFileInfo(p.worktree + "/feature.txt").isFile());
        // Without a reviewed commit the branch itself is looked at.
        QCOMPARE(OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner())["merged"].toBool(),
                 false);
        QCOMPARE(GitRepoFixture::readFile(other.path + "/wip.txt"), QByteArray("another worker's unsaved work\n"));
    }

    void mergeTool_data()
    {
        // "expected" has two shapes. With "ok" it is the whole reply of a call turned down before
        // any review; without it, it is the "result" object of a review that took place, compared
        // after "output" has been taken out.
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QJsonValue>("argument");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject merged{{"merged", true}, {"branch", "quorvane/feature"}, {"into", "main"}};
        auto error = [](const QString &text) { return QJsonObject{{"ok", false}, {"error", text}}; };
        // The tool accepts the name without its prefix: "feature" is resolved to
        // "quorvane/feature", and the reply gives the full name.
        QTest::newRow("bare name reaches the prefixed branch")
            << Setup::worker << QJsonValue("feature") << Answer::merge << merged;
        // The space and the line break around the name must be trimmed before the branch is looked
        // up; the reply shows the bare name.
        QTest::newRow("prefixed name") << Setup::worker << QJsonValue(" quorvane/feature\n") << Answer::merge << merged;
        // A merge commit on a detached HEAD would belong to no branch: refused before git runs.
        QTest::newRow("detached head")
            << Setup::detachedHead << QJsonValue("feature") << Answer::merge
            << QJsonObject{{"merged", false}, {"error", "the repository root is on a detached HEAD"}};
        QTest::newRow("owner declines") << Setup::worker << QJsonValue("feature") << Answer::decline
                                        << QJsonObject{{"merged", false}, {"declined", true}};
        QTest::newRow("merge failed in the panel")
            << Setup::worker << QJsonValue("feature") << Answer::fail
            << QJsonObject{{"merged", false}, {"error", "conflicts in: README.md"}};
        // Trimming leaves nothing, so a blank name gets the same error as a missing one. The next
        // row gives a number, which is not converted to text but refused likewise.
        QTest::newRow("blank branch") << Setup::worker << QJsonValue(" \n") << Answer::merge
                                      << error("Bad arguments: 'branch' is required");
        QTest::newRow("branch not a string") << Setup::worker << QJsonValue(7) << Answer::merge
                                             << error("Bad arguments: 'branch' is required");
        QTest::newRow("unknown in both forms") << Setup::worker << QJsonValue("nope") << Answer::merge
                                               << error("Bad arguments: 'nope' is not a local branch");
        QTest::newRow("worktree removed by hand")
            << Setup::worktreeRemovedByHand << QJsonValue("feature") << Answer::merge
            << error("Bad arguments: 'quorvane/feature' has no worktree to review; merge it from the sidebar instead");
        QTest::newRow("no repository") << Setup::notARepository << QJsonValue("feature") << Answer::merge
                                       << error("Bad arguments: not inside a git repository");
    }
    // Through the real socket; the merge without clean-up leaves worktree, branch and
    // sessions in place.
    void mergeTool()
    {
        QFETCH(Setup, setup);
        QFETCH(QJsonValue, argument);
        QFETCH(Answer, answer);
        QFETCH(QJsonObject, expected);
        MergeProject p;
        QVERIFY(p.make("merge-tool-" + QString::number(++g_projects)));
        if (setup == Setup::detachedHead)
            QCOMPARE(GitRepoFixture::git(p.root, {"checkout", "-q", "--detach"}).exitCode, 0);
        if (setup == Setup::worktreeRemovedByHand) {
            // Deleting the folder alone would leave git's record of the worktree behind; prune
            // drops it, so git no longer lists a worktree for the branch, though the branch itself
            // remains.
            QVERIFY(QDir(p.worktree).removeRecursively());
            QCOMPARE(GitRepoFixture::git(p.root, {"worktree", "prune"}).exitCode, 0);
        }
        ReviewWindow window("merge-tool-sock-" + QString::number(g_projects));
        window.host.manager.setProjectDir(setup == Setup::notARepository ? TestHome::makeDir("plain-folder") : p.root);
        Session *worker = window.addWorker("Wren");
        worker->setWorktreePath(p.worktree);
        const QUuid workerId = worker->id();
        QStringList reviewed;
        answerWith(window.host, answer);
        // Copied out before the member is replaced, because the wrapper below calls it. The
        // wrapper notes which worktree, branch and root the review was given, then hands over to
        // the answer set by answerWith.
        const AnsweringHost::Review run = window.host.review;
        window.host.review = [&](const QString &path, const QString &branch, const QString &root, auto completion) {
            reviewed = {path, branch, root};
            run(path, branch, root, std::move(completion));
        };

        const QJsonObject reply = window.call("merge", {{"branch", argument}});

        // Calls with bad arguments are answered without troubling the owner: the complete reply is
        // compared, and the review count must still be 0.
        if (expected.contains("ok")) {
            QCOMPARE(reply, expected);
            QCOMPARE(window.host.reviews.load(), 0);
            return;
        }
        QCOMPARE(reply["ok"].toBool(), true);
        QJsonObject result = reply["result"].toObject();
        // Taken out of the result because git's wording is not fixed. Only a merge that really ran
        // is then asked to mention feature.txt.
        const QString output = result.take("output").toString();
        // True only where git is expected to make a commit. The detached head row also answers
        // "merge", but its expected result says false, so it must leave HEAD without parents: 0
        // here, against 2 after a merge.
        const bool mergesNow = answer == Answer::merge && expected["merged"].toBool();
        QVERIFY2(!mergesNow || output.contains("feature.txt"), qPrintable(output));
        QCOMPARE(result, expected);
        // Whatever form the name came in, the review must have been opened with the worktree's
        // folder, the full branch name and the project's root, in that order.
        QCOMPARE(reviewed, (QStringList{p.worktree, p.branch, p.root}));
        // main's only commit before, a merge commit after.
        QCOMPARE(p.headParents(), mergesNow ? 2 : 0);
        QVERIFY(QFileInfo(p.worktree).isDir());
        QVERIFY(p.hasBranch(p.branch));
        QVERIFY(window.host.manager.sessionWithId(workerId));
    }

    // Merged with clean-up: every tab in the worktree closes (the worker's and a plain tab
    // the owner opened there), nothing else does, and worktree and branch go, all while
    // the update coordinator counts one critical operation.
    void cleanupClosesTheWorktreesTabsOnly()
    {
        MergeProject p;
        QVERIFY(p.make("merge-cleanup"));
        // The fake agents write their record where they run; git is told to ignore it.
        QVERIFY(GitRepoFixture::writeFile(p.root + "/.git/info/exclude",
                                          GitRepoFixture::readFile(p.root + "/.git/info/exclude")
                                              + "\nfake-agent-record.json\n"));
        ReviewWindow window("merge-cleanup-sock");
        SessionManager &manager = window.host.manager;
        manager.setProjectDir(p.root);
        // Two sessions share the worktree, but only the first is linked to the crown as a worker.
        // Clean-up must choose tabs by worktree and not by that link, or the plain tab would be
        // left in a deleted folder.
        Session *worker = startAgent(manager, "Wren", p.worktree);
        worker->setParentOrchestratorId(window.crown->id());
        Session *plain = startAgent(manager, "owner's tab", p.worktree);
        Session *elsewhere = startAgent(manager, "elsewhere", std::nullopt);
        // Waits up to 60 seconds for each agent to show its start text, so the tabs being closed
        // hold running processes and not terminals that are still starting.
        for (Session *s : {worker, plain, elsewhere})
            QTRY_VERIFY2_WITH_TIMEOUT(s->terminalView()->currentScreenText().contains("FAKE-AGENT-UP"),
                                  qPrintable(fakeAgentReport(s)), 60000);
        // The session is remembered by id, so the comparison after the clean-up does not depend on
        // a pointer to something that might have been closed.
        const QUuid elsewhereId = elsewhere->id();

        QList<qint64> duringCleanup;
        QObject context;
        NotificationCenter::defaultCenter().addObserver(
            Session::sessionListDidChange, nullptr, &context, [&](const Notification &) {
                // Samples the count each time the session list changes. The lock is needed because
                // the count is shared and may be changed from another thread.
                QRVNUpdateCoordinator &c = QRVNUpdateCoordinator::shared();
                std::lock_guard lock(c.criticalLock);
                duringCleanup.append(c.criticalOperations);
            });
        answerWith(window.host, Answer::mergeAndCleanUp);

        const QJsonObject reply = window.call("merge", {{"branch", "feature"}});

        QCOMPARE(reply["result"].toObject()["merged"].toBool(), true);
        QCOMPARE(cleanupOf(reply), (QJsonObject{{"removed", true}, {"worktree_removed", true}, {"branch_deleted", true}}));
        // Each closed tab is announced while the clean-up holds its critical operation.
        QVERIFY(duringCleanup.size() >= 2);
        // Every sample must be exactly 1: two closed tabs give [1, 1]. A 0 would mean that a tab
        // closed outside the critical operation, and a 2 that operations were nested or had
        // leaked.
        QCOMPARE(duringCleanup, QList<qint64>(duringCleanup.size(), 1));
        {
            std::lock_guard lock(QRVNUpdateCoordinator::shared().criticalLock);
            // The count must return to 0 once the clean-up is over, otherwise the coordinator
            // would go on seeing an operation in progress.
            QCOMPARE(QRVNUpdateCoordinator::shared().criticalOperations, qint64(0));
        }
        QList<QUuid> left;
        for (const Session *s : manager.sessions())
            left.append(s->id());
        // Compared as an ordered list, so it proves that both worktree tabs are gone and that the
        // crown and the unrelated tab kept their order.
        QCOMPARE(left, (QList<QUuid>{window.crown->id(), elsewhereId}));
        QVERIFY(!QFileInfo::exists(p.worktree));
        QVERIFY(!p.hasBranch(p.branch));
        QCOMPARE(GitRepoFixture::readFile(p.root + "/feature.txt"), QByteArray("from the worker\n"));
        // Closes the one agent this test leaves running. closeSession takes a position, and
        // positions shifted when the other tabs closed, so it is looked up afresh.
        manager.closeSession(manager.sessions().indexOf(manager.sessionWithId(elsewhereId)));
    }

    void uncommittedWorkIsKept_data()
    {
        // "change" chooses how the worktree is made dirty, and "ownersSettings" becomes the global
        // git config for the row.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QByteArray>("ownersSettings");
        QTest::newRow("untracked file") << "untracked" << QByteArray();
        QTest::newRow("modified tracked file") << "modified" << QByteArray();
        QTest::newRow("staged change") << "staged" << QByteArray();
        // The owner's status shows no untracked files; the worker's new file is work all the same.
        QTest::newRow("untracked file, owner's status.showUntrackedFiles no")
            << "untracked" << QByteArray("[status]\n\tshowUntrackedFiles = no\n");
    }
    // A dirty worktree: no tab closes, nothing is removed, the branch stays, the merge
    // itself still stands.
    void uncommittedWorkIsKept()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, ownersSettings);
        MergeProject p;
        QVERIFY(p.make("merge-dirty-" + QString::number(++g_projects)));
        QVERIFY(GitRepoFixture::writeFile(TestHome::path() + "/.gitconfig", ownersSettings));
        // notes.txt is new to git, while feature.txt is already committed on the branch, so
        // overwriting it makes a modified tracked file. Only the "staged" row then adds it to the
        // index.
        const QString file = p.worktree + (change == "untracked" ? "/notes.txt" : "/feature.txt");
        QVERIFY(GitRepoFixture::writeFile(file, "not yet committed\n"));
        if (change == "staged")
            QCOMPARE(GitRepoFixture::git(p.worktree, {"add", "feature.txt"}).exitCode, 0);
        ReviewWindow window("merge-dirty-sock-" + QString::number(g_projects));
        window.host.manager.setProjectDir(p.root);
        Session *worker = window.addWorker("Wren");
        worker->setWorktreePath(p.worktree);
        const QUuid workerId = worker->id();
        answerWith(window.host, Answer::mergeAndCleanUp);

        const QJsonObject reply = window.call("merge", {{"branch", "feature"}});

        QCOMPARE(reply["result"].toObject()["merged"].toBool(), true);
        // Clean-up through the tool and the direct removal below must give this same object, so a
        // change of the wording has to be made for both.
        const QJsonObject refused{{"removed", false}, {"error", "worktree has uncommitted changes"}};
        QCOMPARE(cleanupOf(reply), refused);
        QVERIFY(window.host.manager.sessionWithId(workerId));
        QCOMPARE(GitRepoFixture::readFile(file), QByteArray("not yet committed\n"));
        QVERIFY(p.hasBranch(p.branch));
        // The sidebar's removal refuses the same way.
        QCOMPARE(OrchestrationService::shared().removeMergedWorktree(p.root, p.worktree, p.branch), refused);
        QVERIFY(QFileInfo(p.worktree).isDir());
        QVERIFY(p.hasBranch(p.branch));
    }

    // A submodule checked out in the worktree with a change of its own: clean-up keeps the
    // worktree, though git is not asked into the submodule for what changed there.
    void checkedOutSubmoduleIsKept()
    {
        MergeProject p;
        QVERIFY(p.make("merge-submodule-" + QString::number(++g_projects)));
        const QString library = GitRepoFixture::makeRepo("merge-submodule-lib-" + QString::number(g_projects));
        QVERIFY(!library.isEmpty());
        QCOMPARE(GitRepoFixture::git(p.worktree, {"submodule", "add", "-q", library, "lib"}).exitCode, 0);
        QVERIFY(GitRepoFixture::commitAll(p.worktree, "a submodule"));
        // The branch is merged in full before the submodule is touched, so unmerged commits cannot
        // be the reason for keeping the worktree.
        QVERIFY(OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner())["merged"].toBool());
        QVERIFY(GitRepoFixture::writeFile(p.worktree + "/lib/README.md", "changed in the submodule\n"));

        const QJsonObject refused = OrchestrationService::shared().removeMergedWorktree(p.root, p.worktree, p.branch);

        // The default of true makes the check fail if "removed" is missing from the reply, instead
        // of taking its absence for a refusal.
        QCOMPARE(refused["removed"].toBool(true), false);
        QVERIFY(!refused["error"].toString().isEmpty());
        QCOMPARE(GitRepoFixture::readFile(p.worktree + "/lib/README.md"), QByteArray("changed in the submodule\n"));
        QVERIFY(p.hasBranch(p.branch));
    }

    void unmergedCommitsAreKept_data()
    {
        QTest::addColumn<bool>("worktreeGone");
        QTest::newRow("worker committed after the merge") << false;
        QTest::newRow("worktree gone, branch ahead of the merge") << true;
    }
    // The worker went on committing once its reviewed commit was merged: clean-up keeps
    // the worktree, the branch and the tabs, since "branch -D" would drop that work.
    void unmergedCommitsAreKept()
    {
        QFETCH(bool, worktreeGone);
        MergeProject p;
        QVERIFY(p.make("merge-unmerged-" + QString::number(++g_projects)));
        // The commit the owner reviewed. The later commit moves the branch past it, so the branch
        // has been merged once and yet holds work that main does not.
        const QString reviewed = p.git({"rev-parse", "HEAD"}, p.worktree);
        QVERIFY(OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner(), reviewed)["merged"]
                    .toBool());
        QVERIFY(GitRepoFixture::writeFile(p.worktree + "/later.txt", "after the review\n"));
        QVERIFY(GitRepoFixture::commitAll(p.worktree, "worker goes on"));
        const QString tip = p.git({"rev-parse", "HEAD"}, p.worktree);
        // Even with the folder gone the commit is still reachable through the branch, so deleting
        // the branch would lose it. This row shows that the refusal does not depend on there being
        // a worktree to inspect.
        if (worktreeGone) {
            QVERIFY(QDir(p.worktree).removeRecursively());
            QCOMPARE(GitRepoFixture::git(p.root, {"worktree", "prune"}).exitCode, 0);
        }
        ReviewWindow window("merge-unmerged-sock-" + QString::number(g_projects));
        window.host.manager.setProjectDir(p.root);
        Session *worker = window.addWorker("Wren");
        worker->setWorktreePath(p.worktree);
        const QUuid workerId = worker->id();

        // Takes only the root, the branch and the crown's id; the worktree is not passed, so
        // clean-up has to find it from the branch.
        const QJsonObject cleanup =
            OrchestrationService::shared().performWorktreeCleanup(p.root, p.branch, window.crownId());
        QCOMPARE(cleanup["removed"].toBool(true), false);
        QVERIFY2(cleanup["error"].toString().contains("not merged"), qPrintable(cleanup["error"].toString()));
        QVERIFY(window.host.manager.sessionWithId(workerId));
        QCOMPARE(p.git({"rev-parse", "refs/heads/" + p.branch}), tip);
        QCOMPARE(QFileInfo(p.worktree).isDir(), !worktreeGone);
        // The owner's own removal after a review refuses the same way.
        QCOMPARE(OrchestrationService::shared().removeMergedWorktree(p.root, worktreeGone ? QString() : p.worktree,
                                                                     p.branch),
                 cleanup);
        QCOMPARE(p.git({"rev-parse", "refs/heads/" + p.branch}), tip);
        QCOMPARE(QFileInfo(p.worktree).isDir(), !worktreeGone);
    }

    // git's worktree list no longer has the branch: the branch, merged, still goes.
    void cleanupWithoutWorktreeDeletesTheBranch()
    {
        MergeProject p;
        QVERIFY(p.make("merge-no-worktree"));
        // Merged first, since clean-up would otherwise refuse the branch as unmerged, as the test
        // above shows.
        QVERIFY(OrchestrationService::performMerge(p.branch, "main", p.root, SystemGitRunner())["merged"].toBool());
        QVERIFY(QDir(p.worktree).removeRecursively());
        QCOMPARE(GitRepoFixture::git(p.root, {"worktree", "prune"}).exitCode, 0);
        ReviewWindow window("merge-no-worktree-sock");
        const QJsonObject cleanup =
            OrchestrationService::shared().performWorktreeCleanup(p.root, p.branch, window.crownId());
        // "removed" speaks for the clean-up as a whole and is true although there was no worktree
        // to remove; "worktree_removed" tells the two cases apart.
        QCOMPARE(cleanup, (QJsonObject{{"removed", true}, {"worktree_removed", false}, {"branch_deleted", true}}));
        QVERIFY(!p.hasBranch(p.branch));
    }

    void criticalCountNeverBelowZero()
    {
        // A coordinator of its own, so resetting the count below cannot disturb the shared one
        // that other tests read.
        QRVNUpdateCoordinator coordinator;
        {
            const CriticalOperation outer(coordinator);
            {
                const CriticalOperation inner(coordinator);
                QCOMPARE(coordinator.criticalOperations, qint64(2));
            }
            // Leaving the inner scope has taken one off, from 2 to 1, and the gate input must
            // report the same number as the field.
            QCOMPARE(coordinator.currentGateInput(QDateTime::currentDateTimeUtc()).criticalOperations, qint64(1));
            // Declared after "outer" and so destroyed before it: the lock is free again by the
            // time the guard's end lowers the count.
            std::lock_guard lock(coordinator.criticalLock);
            coordinator.criticalOperations = 0; // reset behind the guard's back
        }
        // The count was 1, was reset to 0, and then "outer" ended. A plain decrement would give
        // -1; the guard must stop at 0.
        QCOMPARE(coordinator.criticalOperations, qint64(0));
    }
};

QRVN_TEST(MergeToolTest)
} // namespace TestFile_MergeToolTest

#include "MergeToolTest.moc"
