#include "QRVNClampedLabel.h"
#include "RestartWindow.h"
#include "ScriptedDialogPresenter.h"
#include "TestRegistry.h"
#include "XHarness.h"
#include "Platform/UserDefaults.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_RestartCrownXTest {
// The restart panel in a real project window on a real display, with a stand-in crown
// that writes its brief when the wrap-up reaches it.
class RestartCrownXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("RestartCrownXTest"); }

    void restartInTheWindow()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("x-restart"));
        const QString source = TestHome::makeDir(QStringLiteral("x-restart-src")) + QStringLiteral("/brief.md");
        QFile brief(source);
        QVERIFY(brief.open(QIODevice::WriteOnly));
        brief.write("## Что сделано\n- вход через SSO слит в main (feature/sso)\n- миграция users_v2 прогнана\n"
                    "## Открытые хвосты\n- воркер Wren дописывает тесты\n## Следующий шаг\n- выкатить 2.4 на стейдж\n"
                    "## Договорённости\n- релизы только по вторникам\n");
        // Closing flushes the text to disk before the agent, started below with this path in its
        // environment, can read it.
        brief.close();
        QWidget *window = w.controller->window();
        window->resize(1100, 680);
        window->show();
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator, source);
        const QUuid crownID = crown->id();
        // The monitor is created by the agent's factory during addAgent, so it can be fetched only
        // after that call.
        ScriptedStateMonitor *monitor = w.monitors.last();
        QVERIFY(XHarness::focus(*window));

        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        // The crown counts as busy from here on. The panel can report the written brief but stays
        // in its waiting state until the idle report below.
        monitor->report(SessionState::generating);
        QTRY_VERIFY_WITH_TIMEOUT(w.panel->statusLabel()->text().startsWith(QStringLiteral("Бриф записан")), 30000);
        const QRect panelRect = w.panel->geometry();
        const QWidget *content = w.panel->parentWidget();
        // QRect::right() is x + width - 1, hence the extra 1. In content 1100 wide, a panel of 460
        // at x = 616 has right = 1075, and 1100 - 1075 - 1 = 24.
        QCOMPARE(content->width() - panelRect.right() - 1, 24);
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("restart-waiting")));

        // Idle after the brief was written ends the wait and opens the review.
        monitor->report(SessionState::idle);
        QTRY_VERIFY_WITH_TIMEOUT(!w.panel->briefView()->isHidden(), 30000);
        QCOMPARE(w.panel->geometry().bottom(), panelRect.bottom());
        QCOMPARE(w.panel->height(), QRVNRestartCrownPanel::reviewHeight);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("restart-review")));

        QPushButton *restart = w.panel->primaryButton();
        QCOMPARE(restart->text(), QStringLiteral("Перезапустить корону"));
        QTest::mouseClick(restart, Qt::LeftButton);
        QTRY_VERIFY(w.panel->isHidden());
        // The restart keeps the crown's id but puts a new Session behind it. The old pointer
        // serves for comparison here and must not be followed any more.
        Session *fresh = w.manager->sessionWithId(crownID);
        QVERIFY(fresh && fresh != crown);
        QCOMPARE(w.manager->activeSession(), fresh);
    }

    // What the owner can click while the restart runs and after the crown fell: Cancel in
    // the waiting panel reaches the crown, and a crown that died mid-ritual leaves a review
    // whose button, clicked on the screen, raises a crown without a brief.
    void clicksWhileRunningAndAfterTheCrownFell()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("x-restart-clicks"));
        QWidget *window = w.controller->window();
        window->resize(900, 560);
        window->show();
        // No brief source is passed, so FAKE_CROWN_BRIEF stays unset for this agent.
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        const QUuid crownID = crown->id();
        QVERIFY(XHarness::focus(*window));
        // Turns a widget's middle into screen coordinates. It is worked out at the moment of the
        // click, since the panel moves and grows between its states.
        auto centre = [](QWidget *widget) { return widget->mapToGlobal(widget->rect().center()); };

        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        // A click on the screen needs a button that is really shown, so this asks isVisible, which
        // also takes the parents into account.
        QTRY_VERIFY(w.panel->cancelButton()->isVisible());
        QVERIFY(XHarness::click(centre(w.panel->cancelButton())));
        QTRY_VERIFY_WITH_TIMEOUT(w.panel->isHidden(), 30000);
        // Cancelling leaves the crown's process running and tells it so in its terminal, which is
        // why the same session can be restarted again below.
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains(QStringLiteral("перезапуск короны отменён")), 30000);
        QVERIFY(!w.coordinator->isRunning());

        w.coordinator->begin();
        // The file still holds the request from the cancelled run, so a plain contains would pass
        // at once. Counting to 2 waits for the new one.
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).count(QStringLiteral("ПЕРЕЗАПУСК КОРОНЫ")) == 2, 60000);
        // Ends the process in the middle of the ritual. No state is reported by the test, so the
        // coordinator has to learn of the end from the process itself.
        crown->terminalView()->terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(w.panel->primaryButton()->isVisible(), 60000);
        QVERIFY(w.panel->statusLabel()->text().startsWith(QStringLiteral("Корона завершилась, не дописав ритуал.")));
        QCOMPARE(w.panel->primaryButton()->text(), QStringLiteral("Перезапустить без брифа"));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("restart-crown-fell")));
        QVERIFY(XHarness::click(centre(w.panel->primaryButton())));
        QTRY_VERIFY_WITH_TIMEOUT(w.panel->isHidden(), 30000);
        Session *fresh = w.manager->sessionWithId(crownID);
        QVERIFY(fresh && fresh != crown);
        QCOMPARE(w.manager->activeSession(), fresh);
        // The new crown takes the place of the dead one; a second tab beside it would make this 2.
        QCOMPARE(w.manager->sessions().size(), 1);
        QVERIFY(dialogs.shown.isEmpty());
    }
};

QRVN_TEST(RestartCrownXTest)
} // namespace TestFile_RestartCrownXTest

#include "RestartCrownXTest.moc"
