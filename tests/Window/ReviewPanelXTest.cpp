/*
 * Takes one review through a single project window: parked and counting down, held, opened, parked
 * again and declined. MergeProject supplies the worktree, branch and root, the controller owns the
 * window and its review panel, and XHarness delivers focus, clicks and keys through the display.
 * The steps share one panel and one list of answers, and each starts from the state the step
 * before it left, so their order matters.
 */
#include "MergeProject.h"
#include "Platform/UserDefaults.h"
#include "QRVNReviewShadow.h"
#include "QRVNWindowController.h"
#include "ReviewStage.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace TestFile_ReviewPanelXTest {
// A crown's review in a real project window on a real display: its countdown holds while
// another window has the focus, a click on the pill opens it and Esc parks it again.
class ReviewPanelXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("ReviewPanelXTest"); }

    void countdownPillAndEscape()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        // A countdown far longer than the test, ticking fast so that pauses show.
        ReviewStage::setAutoMerge(true, 1000000);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("x-review")));
        // Declared before the controller and so destroyed after it: the completion passed below
        // keeps a reference to this list.
        QList<ReviewOutcome> answers;
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-review-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        manager->setProjectDir(project.root);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));

        QRVNDiffReviewPanel *panel = controller.diffReview();
        panel->setTickIntervalForTesting(50);
        controller.presentAgentMergeReview(project.worktree, project.branch, project.root,
                                           [&answers](const ReviewOutcome &outcome) { answers.append(outcome); });
        QRVNReviewPill *pill = panel->pill();
        QVERIFY(pill->isVisible());
        const QRect pillRect = pill->geometry();
        QCOMPARE(pillRect.top(), 6);
        // QRect::right() is x + width - 1, hence the extra 1. A pill 200 wide at x 794 in a panel
        // 1000 wide has right() 993, and 1000 - 993 - 1 gives the margin of 6.
        QCOMPARE(panel->width() - pillRect.right() - 1, 6);
        QCOMPARE(panel->parentWidget(), window);
        QVERIFY(ReviewStage::shadowRightUnderPanel(panel, panel->shadow()));
        const qint64 start = 1000000;
        QTRY_VERIFY(*panel->autoMergeRemaining() < start);

        // Another window in front: the ticks come and go, the countdown holds.
        QWidget other;
        other.setWindowTitle(QStringLiteral("elsewhere"));
        other.resize(320, 200);
        QVERIFY(XHarness::focus(other));
        QTRY_VERIFY(!window->isActiveWindow());
        // Read only once the window is inactive; a tick that still counted after this reading
        // would break the comparison below.
        const std::optional<qint64> held = panel->autoMergeRemaining();
        auto *timer = panel->findChild<QTimer *>(QStringLiteral("autoMergeTimer"));
        QVERIFY(timer);
        QSignalSpy ticks(timer, &QTimer::timeout);
        // Ten timeouts show that the timer kept firing. Without this wait the equality below could
        // hold merely because no tick had come yet.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 10, 60000);
        QCOMPARE(panel->autoMergeRemaining(), held);
        other.hide();

        // Back in front, it runs on from where it stood.
        QVERIFY(XHarness::focus(*window));
        QTRY_VERIFY(*panel->autoMergeRemaining() < *held);

        QTRY_VERIFY_WITH_TIMEOUT(!pill->text().contains(QStringLiteral("reading the branch")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!ReviewStage::entranceRunning(pill), 30000);
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("review-pill")));

        QVERIFY(XHarness::click(pill->mapToGlobal(pill->rect().center())));
        QTRY_COMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::expanded);
        // Opening the review cancels the countdown, and the remaining time becomes an empty
        // optional, so it must not be dereferenced from here on.
        QVERIFY(panel->autoMergeCancelled());
        QVERIFY(!panel->autoMergeRemaining());
        QVERIFY(panel->chrome()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(panel->diffText().contains(QStringLiteral("feature.txt")), 60000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("review-open")));

        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_COMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::minimized);
        QVERIFY(pill->isVisible());
        // Parking again does not start a new countdown, and it is not an answer either: the list
        // stays empty until the review is closed.
        QVERIFY(!panel->autoMergeRemaining());
        QVERIFY(answers.isEmpty());

        QVERIFY(XHarness::click(pill->mapToGlobal(pill->rect().center())));
        QTRY_COMPARE(panel->presentation(), QRVNDiffReviewPanel::Presentation::expanded);
        panel->closeButton()->click();
        // Comparing the whole list also proves that the completion ran exactly once, over both
        // openings.
        QCOMPARE(answers, QList<ReviewOutcome>{ReviewOutcome::declined()});
    }
};

QRVN_TEST(ReviewPanelXTest)
} // namespace TestFile_ReviewPanelXTest

#include "ReviewPanelXTest.moc"
