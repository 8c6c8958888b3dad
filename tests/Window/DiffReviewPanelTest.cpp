/*
 * Drives the review panel through its whole life against real git repositories: a branch is
 * presented, its diff and recap are awaited, and then it is merged, declined, closed, parked or
 * sent out as a pull request. Each panel test builds a Stage, whose git runner can hold a merge at
 * a gate, and a ReviewAnswers object gathers what the caller would hear. Settings are read from
 * the shared UserDefaults, so a test sets its countdown before it calls present. Work goes on in
 * the background, so results are awaited with a timeout, while checks right after a call pin down
 * what must already hold then. The last tests need no repository: they feed git-like text to the
 * static label, title and recap functions.
 */
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Host/HostDecisions.h"
#include "Platform/UrlOpener.h"
#include "MergeProject.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNReviewPill.h"
#include "ReviewAnswers.h"
#include "Telemetry/TelemetryPing.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "Updates/QRVNUpdateCoordinator.h"

#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include <atomic>

namespace TestFile_DiffReviewPanelTest {
namespace {

// The real git merge, held until the test lets it go, counting its runs.
struct HeldGit : GitRunning
{
    // Starts with no permits, so a held merge blocks here until the test releases one. The test
    // thread does the releasing, which works because the panel runs the merge on another thread.
    // Mutable because mergeBranch is const.
    mutable QSemaphore gate;
    // Atomic because the merge's thread raises it while the test polls it.
    mutable std::atomic<int> calls{0};
    bool held = false;
    Run mergeBranch(const QString &branch, const QString &root, const QString &commit) const override
    {
        // Counted before the gate, so that a test waiting for calls to reach 1 knows the merge has
        // begun and, when held, has not yet touched the repository.
        ++calls;
        if (held)
            gate.acquire();
        // The merge itself is not faked: tests go on to look at the parents of the resulting HEAD
        // and at git's own conflict report.
        return SystemGitRunner().mergeBranch(branch, root, commit);
    }
};

// A window-sized host with the panel laid over it, as the project window does.
struct Stage
{
    // Owns the panel through Qt's parent and child tree, so the panel goes when the host does and
    // must not be deleted separately.
    QWidget host;
    QRVNDiffReviewPanel *panel = nullptr;
    // Shared with the panel, so a test can still set held, read calls or release the gate after
    // handing the runner over.
    std::shared_ptr<HeldGit> git = std::make_shared<HeldGit>();
    bool active = true;

    Stage()
    {
        host.resize(1000, 700);
        panel = new QRVNDiffReviewPanel(&host);
        panel->setGeometry(24, 40, 952, 600);
        panel->setGitRunnerForTesting(git);
        // With a tick every 10 ms a countdown of 3 ends in about 30 ms instead of 3 seconds. The
        // 100000 that init sets would still take about 1000 seconds, well beyond the 60-second
        // waits.
        panel->setTickIntervalForTesting(10);
        // Reads the flag afresh whenever the panel asks, so a test can bring the window to the
        // front or send it back in the middle of a countdown. It captures this, so a Stage has to
        // stay where it was built.
        panel->setWindowActiveForTesting([this] { return active; });
        // The panel was never shown by itself: as a child it becomes visible with its host, and
        // isVisible() is true only while its ancestors are visible too.
        host.show();
    }
};

// Writes both keys, so neither is left over from an earlier test. A test with its own values calls
// this after init and before present.
void setAutoMerge(bool enabled, qint64 seconds)
{
    UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), enabled);
    UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirmSeconds"), seconds);
}

// The count belongs to the whole process, not to one panel, and is guarded by the coordinator's
// lock because merges may change it from elsewhere while the test reads it.
qint64 criticalCount()
{
    QRVNUpdateCoordinator &coordinator = QRVNUpdateCoordinator::shared();
    std::lock_guard lock(coordinator.criticalLock);
    return coordinator.criticalOperations;
}

// The text of the recap with the colour of every run, "[text|#rrggbb]".
QString colouredRuns(const DiffRecap &recap)
{
    // A fragment is a stretch of text with one character format, so neighbouring pieces written in
    // the same format come out as one run. A commit line "abc1234 fix" gives two runs: the hash in
    // cyan and " fix" in the text colour.
    QTextDocument document;
    QTextCursor cursor(&document);
    QRVNDiffReviewPanel::renderRecap(recap, cursor);
    QString out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The break goes between blocks, so an empty block shows up as two breaks in a row.
        // Expected strings with "\n\n" before a heading rely on this.
        if (block != document.begin())
            out += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            out += QLatin1Char('[') + fragment.text() + QLatin1Char('|')
                   + fragment.charFormat().foreground().color().name() + QLatin1Char(']');
        }
    }
    return out;
}

// Notes the address and reports success without starting a browser; the failure callback is never
// used.
struct RecordingOpener : UrlOpener
{
    QList<QUrl> opened;
    bool open(const QUrl &url, const std::function<void()> &) override
    {
        opened.append(url);
        return true;
    }
};

// A gh that only the login shell's start-up file puts on PATH; none when script is empty,
// even on a machine that has the real one in /usr/bin.
void installGh(const QString &script)
{
    // The start-up files written below replace PATH instead of adding to it, which is what hides a
    // gh installed elsewhere. The old script is removed first, so a row with an empty script does
    // not find the one from the row before.
    const QString home = QDir::homePath();
    QFile::remove(home + QStringLiteral("/gh-bin/gh"));
    // zsh's file and bash's: the owner's shell is whichever the password database names.
    for (const char *name : {"/.zshrc", "/.bash_profile"})
        GitRepoFixture::writeFile(home + QLatin1String(name), "export PATH=\"$HOME/gh-bin\"\n");
    if (!script.isEmpty()) {
        const QString gh = home + QStringLiteral("/gh-bin/gh");
        GitRepoFixture::writeFile(gh, "#!/bin/sh\n" + script.toUtf8() + "\n");
        // Without the execute bit a search along PATH would pass the script over.
        QFile::setPermissions(gh, QFile::permissions(gh) | QFileDevice::ExeOwner);
    }
    // The resolver remembers where it found a binary, so an answer from before the change has to
    // be dropped.
    AgentBinaryResolver::invalidateCache(QStringLiteral("gh"));
}

// Gives "#rrggbb", the same form colouredRuns writes, so expected strings can be put together from
// the theme and keep up with a change of palette.
QString hex(const QColor &colour)
{
    return colour.name();
}

} // namespace

// QtTest calls init before each test function and again before each data row, so a countdown that
// one test shortened or switched off does not carry over to the next.
class DiffReviewPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A countdown long enough never to end within a test, unless the test shortens it.
    void init() { setAutoMerge(true, 100000); }

    // A crown's request parks as a pill in the top-right corner; only the pill takes
    // clicks; the real branch's diff and recap arrive; the pill opens the card.
    void agentReviewParksThenOpens()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("parks")));
        Stage stage;
        ReviewAnswers answers;
        // The fourth argument says that an agent proposed the merge; it is what makes the review
        // start parked and gives it a countdown.
        stage.panel->present(project.worktree, project.branch, project.root, true, answers.completion());

        QRVNDiffReviewPanel *panel = stage.panel;
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::minimized);
        QVERIFY(panel->chrome()->isHidden());
        QVERIFY(panel->pill()->isVisible());
        QCOMPARE(panel->title(), QStringLiteral("Merge  quorvane/feature  →  main   (forked from main)"));
        const QRect pill = panel->pill()->geometry();
        QCOMPARE(pill.height(), 26);
        QCOMPARE(pill.top(), 6);
        QVERIFY(pill.width() <= panel->width());
        // Six pixels from the right edge, but never left of the panel. With the panel 952 wide, a
        // pill of 300 sits at 646, while one of 950 would come to -4 and is put at 0.
        QCOMPARE(pill.x(), std::max(0, panel->width() - pill.width() - 6));
        // A widget's mask limits its mouse input as well as its painting. The pill spans y 6 to
        // 31, so the point at (10, 300) lies outside it and clicks there fall through to what is
        // underneath.
        QVERIFY(panel->mask().contains(pill.center()));
        QVERIFY(!panel->mask().contains(QPoint(10, 300)));
        QVERIFY(panel->pill()->text().startsWith(QStringLiteral("▸ Review & Merge  quorvane/feature → main · ")));

        // The recap and the pill are checked straight after this wait, with no wait of their own,
        // so they have to be filled in by the time the diff names the file.
        QTRY_VERIFY_WITH_TIMEOUT(panel->diffText().contains(QStringLiteral("feature.txt")), 60000);
        QVERIFY(panel->recapText().contains(QStringLiteral("Commits (1)")));
        QVERIFY(panel->recapText().contains(QStringLiteral("worker's change")));
        QVERIFY(!panel->pill()->text().contains(QStringLiteral("reading the branch")));

        panel->pillClicked();
        QCOMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::expanded);
        QVERIFY(panel->autoMergeCancelled());
        QVERIFY(!panel->autoMergeRemaining());
        // An empty region means that no mask is set, so the opened card takes clicks over its full
        // area again.
        QVERIFY(panel->mask().isEmpty());
        QVERIFY(answers.got.isEmpty());

        // Parked again, the cancelled countdown stays off.
        panel->laterClicked();
        QCOMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::minimized);
        QVERIFY(!panel->autoMergeRemaining());
        QVERIFY(answers.got.isEmpty());
    }

    // An untouched pill merges with clean-up when the countdown ends; the merge holds a
    // critical operation while it runs.
    void countdownMergesAndDeletes()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("countdown")));
        setAutoMerge(true, 3);
        Stage stage;
        // Has to be set before present: the countdown starts the merge by itself, and the checks
        // on the running state need it stopped at the gate.
        stage.git->held = true;
        ReviewAnswers answers;
        // The counter is shared by the whole process, so the test compares with its value
        // beforehand instead of expecting 1.
        const qint64 merges = TelemetryPing::shared().mergeCount();
        stage.panel->present(project.worktree, project.branch, project.root, true, answers.completion());
        // Read before control goes back to the event loop, where ticks are handled, so the number
        // is still the full one.
        QCOMPARE(stage.panel->autoMergeRemaining(), std::optional<qint64>(3));
        QVERIFY(stage.panel->pill()->text().endsWith(QStringLiteral("  ⏱ auto-merge & delete in 3s · click to cancel")));

        QTRY_COMPARE_WITH_TIMEOUT(stage.git->calls.load(), 1, 60000);
        // Zero is not the same as no value: a countdown that ran out stays at 0 and the pill says
        // "merging now…", while a cancelled one has no value and shows no clock.
        QCOMPARE(stage.panel->autoMergeRemaining(), std::optional<qint64>(0));
        QVERIFY(stage.panel->pill()->text().endsWith(QStringLiteral("merging now…")));
        // Read while the merge waits at the gate. The count must be back to 0 once the answer has
        // arrived, or the coordinator would go on believing a merge is running.
        QCOMPARE(criticalCount(), 1);
        stage.git->gate.release();

        QTRY_COMPARE_WITH_TIMEOUT(answers.got.size(), 1, 60000);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::merged);
        // The countdown chooses merge and delete, as the pill's text announced, so the caller is
        // asked to clean up as well.
        QVERIFY(answers.got[0].cleanupRequested);
        // Two parents show that a real merge commit was made, not a fast-forward.
        QCOMPARE(project.headParents(), 2);
        QCOMPARE(criticalCount(), 0);
        QCOMPARE(TelemetryPing::shared().mergeCount(), merges + 1);
        QVERIFY(stage.panel->isHidden());
    }

    void noCountdownWhenOff_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<bool>("agentProposed");
        // Each row breaks one condition and leaves the others good, so each condition has to stop
        // the countdown by itself: the setting, a positive number of seconds, and a review that an
        // agent proposed.
        QTest::newRow("setting off") << false << qint64(10) << true;
        QTest::newRow("zero seconds") << true << qint64(0) << true;
        QTest::newRow("negative seconds") << true << qint64(-5) << true;
        QTest::newRow("owner-opened") << true << qint64(10) << false;
    }
    void noCountdownWhenOff()
    {
        QFETCH(bool, enabled);
        QFETCH(qint64, seconds);
        QFETCH(bool, agentProposed);
        setAutoMerge(enabled, seconds);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("nocountdown")));
        Stage stage;
        stage.panel->present(project.worktree, project.branch, project.root, agentProposed, {});
        QVERIFY(!stage.panel->autoMergeRemaining());
        QVERIFY(!stage.panel->pill()->text().contains(QStringLiteral("⏱")));
        // Later parks a review as a pill, which is offered for an agent's request but not for a
        // review the owner opened.
        QCOMPARE(stage.panel->laterButton()->isHidden(), !agentProposed);
        QCOMPARE(stage.panel->presentation(), agentProposed ? QRVNDiffReviewPanel::Presentation::minimized
                                                            : QRVNDiffReviewPanel::Presentation::expanded);
    }

    // The countdown only runs while its window is in front.
    void countdownPausesWhileInactive()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("paused")));
        setAutoMerge(true, 2);
        Stage stage;
        // Set before present, so that not even the first tick finds the window in front.
        stage.active = false;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, true, answers.completion());
        // Let many ticks pass: a countdown that ran on would have merged by now.
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->diffText().contains(QStringLiteral("feature.txt")), 60000);
        QTest::qWait(300);
        // Still 2 and not empty: the countdown is held, not cancelled. That is why setting active
        // again is enough for it to go on and merge, with no second call to present.
        QCOMPARE(stage.panel->autoMergeRemaining(), std::optional<qint64>(2));
        QCOMPARE(stage.git->calls.load(), 0);
        stage.active = true;
        QTRY_COMPARE_WITH_TIMEOUT(answers.got.size(), 1, 60000);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::merged);
    }

    // A conflicting merge opens the parked review with the error and answers nobody; closing
    // then reports that failure. Closing without an attempt declines.
    void failedMergeReportedOnClose()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("conflict")));
        // Writes the file the branch also changes, with other content and on the branch being
        // merged into, so git cannot join the two.
        QVERIFY(GitRepoFixture::writeFile(project.root + "/feature.txt", "from the owner\n"));
        QVERIFY(GitRepoFixture::commitAll(project.root, QStringLiteral("owner's change")));
        Stage stage;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, true, answers.completion());
        // A merge click is ignored until the diff is shown, so the test waits for the button
        // before calling mergeClicked directly.
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->justMergeButton()->isEnabled(), 60000);
        stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        // The button goes off within the click itself, not once the merge has started, so a second
        // click cannot begin another merge.
        QVERIFY(!stage.panel->justMergeButton()->isEnabled());
        QCOMPARE(stage.panel->status(), QStringLiteral("Merging…"));
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->status().startsWith(QStringLiteral("Failed: ")), 60000);
        QCOMPARE(stage.panel->presentation(), QRVNDiffReviewPanel::Presentation::expanded);
        QVERIFY(stage.panel->justMergeButton()->isEnabled());
        // git's conflict report runs to several lines: whole, above the buttons.
        QVERIFY2(stage.panel->status().contains(u'\n'), qPrintable(stage.panel->status()));
        QLabel *status = nullptr;
        // The status label is found by the text it shows. The comparison with status() also proves
        // that the label carries the whole message.
        for (QLabel *label : stage.panel->findChildren<QLabel *>()) {
            if (label->text() == stage.panel->status())
                status = label;
        }
        QVERIFY(status);
        // heightForWidth gives the height the wrapped text needs at the label's present width. The
        // layout catches up with new text only after events have run, hence the retry.
        QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
        QPushButton *merge = stage.panel->justMergeButton();
        // Both points are mapped into the panel's coordinates, since the label and the button may
        // sit in different containers: the bottom of the text must not pass the top of the button.
        QVERIFY(status->mapTo(stage.panel, QPoint(0, status->height())).y() <= merge->mapTo(stage.panel, QPoint(0, 0)).y());
        QVERIFY(stage.panel->autoMergeCancelled());
        QVERIFY(answers.got.isEmpty());
        // The failed merge has to be undone, so the owner's checkout is not left in the middle of
        // a merge.
        QVERIFY(!project.hasMergeHead());

        stage.panel->closeClicked();
        QCOMPARE(answers.got.size(), 1);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::failed);
        // The caller gets the same message the owner saw, without the "Failed: " in front of it.
        QCOMPARE(QStringLiteral("Failed: ") + answers.got[0].output, stage.panel->status());
        QVERIFY(stage.panel->isHidden());

        // The same project is presented again to show that a failure belongs to one review: the
        // new one starts without an attempt, so closing it declines.
        ReviewAnswers second;
        stage.panel->present(project.worktree, project.branch, project.root, false, second.completion());
        stage.panel->closeClicked();
        QCOMPARE(second.got, QList<ReviewOutcome>{ReviewOutcome::declined()});
    }

    // A newer review declines the waiting one, and the older diff never lands in it.
    void newReviewDeclinesOlder()
    {
        MergeProject first, second;
        QVERIFY(first.make(QStringLiteral("first")));
        QVERIFY(second.make(QStringLiteral("second")));
        // A second file that the first branch lacks, so the text of the diff tells which review it
        // came from.
        QVERIFY(GitRepoFixture::writeFile(second.worktree + "/other.txt", "second\n"));
        QVERIFY(GitRepoFixture::commitAll(second.worktree, QStringLiteral("second's change")));
        Stage stage;
        ReviewAnswers a, b;
        stage.panel->present(first.worktree, first.branch, first.root, true, a.completion());
        // Follows the first call with no event loop in between, so the first branch's diff cannot
        // have been delivered yet when its review is replaced.
        stage.panel->present(second.worktree, second.branch, second.root, true, b.completion());
        QCOMPARE(a.got, QList<ReviewOutcome>{ReviewOutcome::declined()});
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->diffText().contains(QStringLiteral("other.txt")), 60000);
        // Gives the replaced review's reading time to finish. If its result were still accepted,
        // it would overwrite the newer diff during this wait.
        QTest::qWait(200);
        QVERIFY(stage.panel->diffText().contains(QStringLiteral("other.txt")));
        QVERIFY(b.got.isEmpty());
    }

    // A review replaced, or its window closed, while its merge runs hears what the merge
    // did; the newer review is left alone.
    void mergeInFlightAnswersItsCaller_data()
    {
        QTest::addColumn<bool>("windowCloses");
        QTest::newRow("replaced") << false;
        QTest::newRow("window closed") << true;
    }
    void mergeInFlightAnswersItsCaller()
    {
        QFETCH(bool, windowCloses);
        MergeProject first, second;
        QVERIFY(first.make(QStringLiteral("inflight")));
        QVERIFY(second.make(QStringLiteral("inflight2")));
        Stage stage;
        stage.git->held = true;
        ReviewAnswers a, b;
        stage.panel->present(first.worktree, first.branch, first.root, true, a.completion());
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->justMergeButton()->isEnabled(), 60000);
        stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::mergeAndDelete);
        // Waits until the merge is inside git, so that what follows meets a merge that can no
        // longer be called off.
        QTRY_COMPARE_WITH_TIMEOUT(stage.git->calls.load(), 1, 60000);
        if (windowCloses)
            stage.panel->resolvePendingOnWindowClose();
        else
            stage.panel->present(second.worktree, second.branch, second.root, false, b.completion());
        // No answer yet, not even a decline: the outcome is unknown until git returns, and a
        // decline would be untrue if the merge then went through.
        QVERIFY(a.got.isEmpty());
        stage.git->gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(a.got.size(), 1, 60000);
        QCOMPARE(a.got[0].kind, ReviewOutcome::Kind::merged);
        // The choice of merge and delete stays with the merge that was started, although the panel
        // has moved on or is closing.
        QVERIFY(a.got[0].cleanupRequested);
        QCOMPARE(first.headParents(), 2);
        if (!windowCloses) {
            QVERIFY(b.got.isEmpty());
            QVERIFY(stage.panel->isVisible());
            QCOMPARE(stage.panel->pending()->branch, second.branch);
            // The first merge must not leave the newer review's buttons off: they come on once its
            // own diff is there.
            QTRY_VERIFY_WITH_TIMEOUT(stage.panel->justMergeButton()->isEnabled(), 60000);
        }
    }

    // A merge merges what the owner was shown: nothing before the diff is there, and a
    // branch the worker moved after it is refused, not merged.
    void mergeWaitsForTheDiffItMerges()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("shown")));
        Stage stage;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, false, answers.completion());
        QVERIFY(!stage.panel->justMergeButton()->isEnabled());
        // Called directly, this gets past the disabled button, so the refusal has to be in
        // mergeClicked itself. The click is dropped, not kept for later: calls is still 0 after
        // the diff has arrived.
        stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->diffText().contains(QStringLiteral("feature.txt")), 60000);
        QVERIFY(stage.panel->justMergeButton()->isEnabled());
        QCOMPARE(stage.git->calls.load(), 0);
        // HEAD with no parents is the project's first commit, so nothing has been added to the
        // main branch.
        QCOMPARE(project.headParents(), 0);

        // Commits to the branch after its diff was shown. A merge by name would now take in
        // late.txt, which the owner has not seen.
        QVERIFY(GitRepoFixture::writeFile(project.worktree + QStringLiteral("/late.txt"), "after the review\n"));
        QVERIFY(GitRepoFixture::commitAll(project.worktree, QStringLiteral("late change")));
        stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->status().startsWith(QStringLiteral("Failed: ")), 60000);
        QVERIFY2(stage.panel->status().contains(QStringLiteral("has moved since the review")),
                 qPrintable(stage.panel->status()));
        QCOMPARE(project.headParents(), 0);
        // A refusal is treated like a failed merge: the review stays open with its message and the
        // caller is not told yet.
        QVERIFY(answers.got.isEmpty());
    }

    // A diff that could not be read says so, stops the countdown for good and is never
    // taken for an empty change.
    void unreadableDiffStopsCountdown()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("unreadable")));
        Stage stage;
        ReviewAnswers answers;
        // A folder that does not exist, so reading the branch fails while its name and the root
        // are still good.
        const QString gone = project.worktree + QStringLiteral("-gone");
        stage.panel->present(gone, project.branch, project.root, true, answers.completion());
        // The countdown starts with the review, before anyone knows whether the diff can be read,
        // so the failure has to stop one that is already running.
        QVERIFY(stage.panel->autoMergeRemaining());
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->status().contains(QStringLiteral("auto-merge stopped")), 60000);
        QVERIFY(stage.panel->autoMergeCancelled());
        QVERIFY(!stage.panel->autoMergeRemaining());
        QVERIFY(!stage.panel->diffText().contains(QStringLiteral("no differences")));
        QVERIFY(stage.panel->diffText().startsWith(QStringLiteral("(the diff could not be read")));
        // Parking is the step that could bring the countdown back, so it is tried after the
        // failure as well.
        stage.panel->laterClicked();
        QVERIFY(!stage.panel->autoMergeRemaining());
        QCOMPARE(stage.git->calls.load(), 0);
    }

    // A name git would read as an option never reaches git.
    void dashedBranchRefused()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("dashed")));
        Stage stage;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, QStringLiteral("--upload-pack=touch x"), project.root, false,
                             answers.completion());
        // Checked with no wait: the name is turned down within present.
        QVERIFY(stage.panel->diffText().startsWith(QStringLiteral("Refused")));
        stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        // Unlike a click made while a diff is loading, this one is not dropped: it reports the
        // refusal as a failed attempt, and closing therefore answers failed and not declined.
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->status().startsWith(QStringLiteral("Failed: Refused")), 60000);
        QCOMPARE(stage.git->calls.load(), 0);
        stage.panel->closeClicked();
        QCOMPARE(answers.got.size(), 1);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::failed);
    }

    // Esc closes an owner's review, parks a crown's, and does nothing while parked or when
    // pressed in another window.
    void escape_data()
    {
        QTest::addColumn<bool>("agentProposed");
        QTest::addColumn<bool>("openFirst");
        QTest::addColumn<bool>("otherWindow");
        QTest::addColumn<bool>("closes");
        // Stands for being parked at the end, not for having been parked by the key. "parked
        // ignores" expects true because the review began as a pill, and the last row expects both
        // results false because the card stays open.
        QTest::addColumn<bool>("parks");
        QTest::newRow("owner review closes") << false << false << false << true << false;
        QTest::newRow("crown review parks") << true << true << false << false << true;
        QTest::newRow("parked ignores") << true << false << false << false << true;
        QTest::newRow("other window ignores") << false << false << true << false << false;
    }
    void escape()
    {
        QFETCH(bool, agentProposed);
        QFETCH(bool, openFirst);
        QFETCH(bool, otherWindow);
        QFETCH(bool, closes);
        QFETCH(bool, parks);
        // No countdown here, so what becomes of the review is down to the key alone.
        setAutoMerge(false, 10);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("esc")));
        Stage stage;
        QWidget other;
        other.show();
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, agentProposed, answers.completion());
        if (openFirst)
            stage.panel->pillClicked();
        // The key goes to the host window and not to the panel, so the panel has to notice Esc
        // without having the focus.
        QTest::keyClick(otherWindow ? &other : &stage.host, Qt::Key_Escape);
        QCOMPARE(stage.panel->isHidden(), closes);
        QCOMPARE(answers.got.size(), closes ? 1 : 0);
        QCOMPARE(stage.panel->presentation() == QRVNDiffReviewPanel::Presentation::minimized, parks);
    }

    // "Create PR" is offered only with gh, an origin and a local base, once the diff is
    // shown; it publishes only what was shown. Its result shows on the card and never
    // answers the caller.
    void pullRequest_data()
    {
        QTest::addColumn<QString>("gh");
        QTest::addColumn<bool>("origin");
        QTest::addColumn<bool>("movesAfterReview");
        // The reason the button is off; empty when a pull request can be made. The next column is
        // the full status afterwards, except in the last row, where it is just the beginning.
        QTest::addColumn<QString>("gate");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("opened");
        const QString pr = QStringLiteral("https://github.com/o/r/pull/7");
        QTest::newRow("no gh") << QString() << true << false
                               << "GitHub CLI (gh) not found on PATH — install it with `sudo apt install gh`" << QString()
                               << false;
        QTest::newRow("no origin") << "echo " + pr << false << false
                                   << "This repository has no 'origin' remote to push to" << QString() << false;
        QTest::newRow("created") << "echo " + pr << true << false << QString() << "PR created: " + pr << true;
        // gh fails here but prints an address on its error output, and the panel takes that as a
        // pull request that is already there. The next row fails without an address and is
        // reported as an error.
        QTest::newRow("exists") << "echo " + pr + " >&2; exit 1" << true << false << QString()
                                << "PR already exists: " + pr << true;
        QTest::newRow("fails") << QStringLiteral("echo 'HTTP 401' >&2; exit 1") << true << false << QString()
                               << QStringLiteral("PR failed: HTTP 401") << false;
        // This gh would succeed, so the failure has to come from the panel's own check that the
        // branch is still the one shown.
        QTest::newRow("branch moved since the review")
            << "echo " + pr << true << true << QString() << QStringLiteral("PR failed: ") << false;
    }
    void pullRequest()
    {
        QFETCH(QString, gh);
        QFETCH(bool, origin);
        QFETCH(bool, movesAfterReview);
        QFETCH(QString, gate);
        QFETCH(QString, status);
        QFETCH(bool, opened);
        // Comes before present, which starts the search for gh.
        installGh(gh);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("prpanel")));
        if (origin) {
            // A bare repository in a local folder can take a push without any network.
            const QString bare = TestHome::makeDir(QStringLiteral("prpanel-origin.git"));
            QCOMPARE(GitRepoFixture::git(bare, {"init", "-q", "--bare"}).exitCode, 0);
            QCOMPARE(GitRepoFixture::git(project.root, {"remote", "add", "origin", bare}).exitCode, 0);
        }
        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        Stage stage;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, false, answers.completion());
        QCOMPARE(stage.panel->prGateReason().value_or(QString()), QStringLiteral("Checking GitHub CLI and remote…"));
        QVERIFY(!stage.panel->prButton()->isEnabled());
        // Waits for the reason to become anything else, be it another reason or none at all, so
        // one wait serves the rows with and without a gate.
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->prGateReason() != std::optional<QString>(QStringLiteral(
                                                                     "Checking GitHub CLI and remote…")),
                                 60000);
        QCOMPARE(stage.panel->prGateReason().value_or(QString()), gate);
        QTRY_VERIFY_WITH_TIMEOUT(stage.panel->diffText().contains(QStringLiteral("feature.txt")), 60000);
        // An empty gate is not enough: the diff has to be shown too, which is why the line above
        // waits for it.
        QCOMPARE(stage.panel->prButton()->isEnabled(), gate.isEmpty());
        if (gate.isEmpty()) {
            if (movesAfterReview) {
                QVERIFY(GitRepoFixture::writeFile(project.worktree + QStringLiteral("/late.txt"), "unseen\n"));
                QVERIFY(GitRepoFixture::commitAll(project.worktree, QStringLiteral("late change")));
            }
            stage.panel->createPRClicked();
            QCOMPARE(stage.panel->status(), QStringLiteral("Pushing & creating PR…"));
            // Merging is held back while the pull request is being made, and the check after the
            // result shows it is given back whether that worked or not.
            QVERIFY(!stage.panel->justMergeButton()->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(stage.panel->status() != QStringLiteral("Pushing & creating PR…"), 60000);
            if (movesAfterReview) {
                QVERIFY2(stage.panel->status().startsWith(status)
                             && stage.panel->status().contains(QStringLiteral("has moved since the review")),
                         qPrintable(stage.panel->status()));
                // Nothing went out.
                QCOMPARE(GitRepoFixture::git(project.root, {"ls-remote", "--heads", "origin"}).stdOut, QString());
            } else {
                QCOMPARE(stage.panel->status(), status);
            }
            // Stays off once a pull request exists, new or found, since another would be
            // pointless; after a failure it comes back so the owner can try again.
            QCOMPARE(stage.panel->prButton()->isEnabled(), !opened);
            QCOMPARE(opener.opened.size(), opened ? 1 : 0);
            QVERIFY(stage.panel->justMergeButton()->isEnabled());
        }
        QVERIFY(answers.got.isEmpty());
        UrlOpener::setShared(nullptr);
        for (const char *name : {"/.zshrc", "/.bash_profile"})
            QFile::remove(QDir::homePath() + QLatin1String(name));
        AgentBinaryResolver::invalidateCache(QStringLiteral("gh"));
    }

    void pillTexts_data()
    {
        QTest::addColumn<std::optional<QString>>("headline");
        QTest::addColumn<std::optional<qint64>>("countdown");
        QTest::addColumn<QString>("label");
        const QString head = QStringLiteral("▸ Review & Merge  quorvane/x → main");
        // Without a headline the label says the branch is being read, and without a countdown it
        // has no clock part. A countdown of 7 is shown in seconds, while 0 changes the wording to
        // "merging now…".
        QTest::newRow("reading") << std::optional<QString>() << std::optional<qint64>() << head + " · reading the branch…";
        QTest::newRow("headline, counting")
            << std::optional<QString>(QStringLiteral("2 files")) << std::optional<qint64>(7)
            << head + " · 2 files  ⏱ auto-merge & delete in 7s · click to cancel";
        QTest::newRow("merging now") << std::optional<QString>(QStringLiteral("2 files")) << std::optional<qint64>(0)
                                     << head + " · 2 files  ⏱ auto-merge & delete — merging now…";
    }
    void pillTexts()
    {
        QFETCH(std::optional<QString>, headline);
        QFETCH(std::optional<qint64>, countdown);
        QFETCH(QString, label);
        QCOMPARE(QRVNDiffReviewPanel::pillLabel(QStringLiteral("quorvane/x"), QStringLiteral("main"), headline, countdown),
                 label);
    }

    void recapTitles()
    {
        QCOMPARE(QRVNDiffReviewPanel::recapTitle(true, std::nullopt), QStringLiteral("▾ Recap — loading…"));
        QCOMPARE(QRVNDiffReviewPanel::recapTitle(false, std::nullopt), QStringLiteral("▸ Recap — loading…"));
        const DiffRecap recap = DiffRecap::build(QStringLiteral("M\tsrc/a.cpp\n"), QStringLiteral("1\t2\tsrc/a.cpp\n"),
                                                 QStringLiteral("abc1234 change\n"));
        // Built from headline() instead of a fixed text, so this checks the arrow and the joining
        // and leaves the headline's wording out of it.
        QCOMPARE(QRVNDiffReviewPanel::recapTitle(true, recap), QStringLiteral("▾ Recap — ") + recap.headline());
    }

    // The summary's runs and their colours.
    void renderRecap_data()
    {
        QTest::addColumn<QString>("nameStatus");
        QTest::addColumn<QString>("numstat");
        QTest::addColumn<QString>("log");
        // A piece of the output, not all of it: a row proves that these runs stand next to each
        // other and says nothing about the rest.
        QTest::addColumn<QString>("contains");
        const QString g = hex(Theme::green()), r = hex(Theme::red()), c = hex(Theme::cyan()), t1 = hex(Theme::text1()),
                      t3 = hex(Theme::text3());
        QTest::newRow("nothing") << QString() << QString() << QString()
                                 << "[(no committed changes vs base)|" + t3 + "]";
        // "A" and "3 0" become a green A, the file's name without its folder, "+3" in green and
        // "−0" in red. A zero is written out, and the heading for commits appears even with none
        // to list.
        QTest::newRow("files without commits")
            << "A\tdocs/readme.md\n" << "3\t0\tdocs/readme.md\n" << QString()
            << "[  A  |" + g + "][readme.md|" + t1 + "][  +3|" + g + "][ −0|" + r + "]\n\n[Commits (0)|" + t3
                   + "]";
        // git names the two paths apart in one list and as "{src => lib}/new.cpp" in the other,
        // and the recap has to match them as one file. Just the file names are shown, and the R
        // loses its score of 100.
        QTest::newRow("moved file") << "R100\tsrc/old.cpp\tlib/new.cpp\n" << "0\t0\t{src => lib}/new.cpp\n"
                                    << QString() << "[  R  |" + c + "][old.cpp → new.cpp|" + t1 + "]";
        // For a binary file git puts dashes where the line counts would be; "bin" takes the place
        // of the two numbers.
        QTest::newRow("binary") << "M\tres/icon.png\n" << "-\t-\tres/icon.png\n" << QString()
                                << "[icon.png|" + t1 + "][  bin|" + t3 + "]";
        QTest::newRow("commit without space") << QString() << QString() << QStringLiteral("abc1234\n")
                                              << "[  abc1234|" + c + "]";
        // Tags in a subject must come out as written, which shows that the recap is inserted as
        // plain text and not as HTML.
        QTest::newRow("commit subject") << QString() << QString() << QStringLiteral("abc1234 fix <b>it</b>\n")
                                        << "[  abc1234|" + c + "][ fix <b>it</b>|" + t1 + "]";
        // Names and subjects come from the worker: none may start a line of its own or turn
        // the text after it around, as git itself prints them quoted.
        QTest::newRow("file name with a line break")
            << "A\t\"src/a\\n  A  fake.txt\"\n" << "1\t0\t\"src/a\\n  A  fake.txt\"\n" << QString()
            << "[a\\n  A  fake.txt|" + t1 + "]";
        QTest::newRow("file name with a bidi override")
            << "A\t\"evil\\342\\200\\256gnp.sh\"\n" << "1\t0\t\"evil\\342\\200\\256gnp.sh\"\n" << QString()
            << "[evil\\u202Egnp.sh|" + t1 + "]";
        QTest::newRow("folder with a line break")
            << "M\t\"a\\nb/c.txt\"\n" << "1\t0\t\"a\\nb/c.txt\"\n" << QString() << "\n\n[a\\nb|" + t3 + "]";
        // git does not quote subjects as it does names, so the raw characters arrive here and the
        // recap has to write them out itself: the carriage return, the line separator, the escape
        // character and the direction mark.
        QTest::newRow("commit subject with breaks and escapes")
            << QString() << QString() << QStringLiteral("abc1234 sub\rject\u2028 x\x1b[31mred\u2066\n")
            << "[ sub\\rject\\u2028 x\\x1B[31mred\\u2066|" + t1 + "]";
        // A backslash the subject really contains is left single and not doubled.
        QTest::newRow("commit subject with a backslash")
            << QString() << QString() << QStringLiteral("abc1234 Match \\d+ paths\n") << "[ Match \\d+ paths|" + t1 + "]";
        // As git writes it: a name that holds a backslash and an n is not one with a line break.
        QTest::newRow("file name with a backslash")
            << "A\t\"a\\\\nb.txt\"\n" << "1\t0\t\"a\\\\nb.txt\"\n" << QString() << "[a\\\\nb.txt|" + t1 + "]";
    }
    void renderRecap()
    {
        QFETCH(QString, nameStatus);
        QFETCH(QString, numstat);
        QFETCH(QString, log);
        QFETCH(QString, contains);
        const QString runs = colouredRuns(DiffRecap::build(nameStatus, numstat, log));
        QVERIFY2(runs.contains(contains), qPrintable(runs));
    }

    void recapBreakdownAndWarning()
    {
        // One source file and one document, with no test among them: the counts are summed for
        // each kind, and the lack of a test change is what brings up the warning.
        const DiffRecap recap = DiffRecap::build(QStringLiteral("M\tsrc/a.cpp\nA\tdocs/b.md\n"),
                                                 QStringLiteral("5\t2\tsrc/a.cpp\n1\t0\tdocs/b.md\n"), QString());
        QTextDocument document;
        QTextCursor cursor(&document);
        QRVNDiffReviewPanel::renderRecap(recap, cursor);
        // toPlainText puts a line break between blocks, so each line here is one paragraph of the
        // recap. value(0) gives an empty string when there is no such line, so a short recap fails
        // the comparison instead of ending the run.
        const QStringList lines = document.toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("source 1  +5 −2   docs 1  +1 −0"));
        QCOMPARE(lines.value(1), QStringLiteral("⚠ source changes without test changes"));
        QCOMPARE(lines.last(), QStringLiteral("Commits (0)"));
    }
};

QRVN_TEST(DiffReviewPanelTest)
} // namespace TestFile_DiffReviewPanelTest

#include "DiffReviewPanelTest.moc"
