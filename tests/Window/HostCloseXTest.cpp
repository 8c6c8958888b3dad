/*
 * Runs a window controller against a scripted client and a link filled in by hand, so no host
 * process takes part. The link has its client, name, remote and synced flag before the controller
 * attaches to it; usage limits then enter through the link and are read back from the status bar's
 * meters. The window is closed twice: the first close must raise a dialog and leave the window
 * open, the second must destroy the controller without asking. A flag in the user defaults carries
 * the choice from one close to the next.
 */
#include "HeadlessTab.h"
#include "ScriptedHostClient.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Platform/UserDefaults.h"
#include "QRVNStatusBar.h"
#include "QRVNUsageStatusView.h"
#include "QRVNWindowController.h"
#include "Host/HostLimitsWire.h"
#include "Remote/HostProjectLink.h"
#include "SessionManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QtTest>

namespace TestFile_HostCloseXTest {
// A host project window on a real display: the host's meters in its status bar, and the
// keep-running notice as a sheet whose checkbox and Cancel are clicked with the pointer.
namespace {
QDialog *visibleDialog()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        // Hidden dialogs are passed over, so one that was dismissed but not yet deleted does not
        // count as open.
        if (auto *dialog = qobject_cast<QDialog *>(top); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

QPushButton *button(QWidget *in, const QString &title)
{
    // The search goes through nested children too, and the text must match exactly, including any
    // mnemonic ampersand.
    for (QPushButton *b : in->findChildren<QPushButton *>()) {
        if (b->text() == title)
            return b;
    }
    return nullptr;
}

QPoint centre(QWidget *w)
{
    return w->mapToGlobal(w->rect().center());
}
}

class HostCloseXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostCloseXTest"); }

    void metersAndKeepRunningNotice()
    {
        QRVN_ONLY_UNDER_X();
        const QString key = QString::fromLatin1(QRVNWindowController::keepRunningSuppressedKey);
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        // A value of true left in the defaults would suppress the notice that the first close
        // waits for.
        UserDefaults::standard().remove(key);
        ScriptedHostClient client;
        client.setState(HostClient::State::connected);
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setSynced(true);
        // QPointer turns null when the controller is destroyed, which is how the end of the test
        // sees that the second close went through.
        QPointer<QRVNWindowController> controller = new QRVNWindowController;
        QWidget *window = controller->window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        controller->sessionManager()->setRemoteProject(link.remote());
        controller->attachHost(&link);
        addHeadlessTab(*controller->sessionManager(), QStringLiteral("crown"), QStringLiteral("claude"),
                       SessionRole::orchestrator, true, [&link](Session &s) { s.setHostBinding(HostSessionBinding{&link}); });

        AgentLimits claude, codex;
        claude.fiveHour = LimitWindow{42, std::nullopt};
        codex.fiveHour = LimitWindow{73, std::nullopt};
        // Codex is handed over before claude, yet claude must be the first meter, so the order
        // shown cannot simply be that of arrival.
        link.adoptLimits({{"agent", "codex"}, {"limits", HostLimitsWire::encode(codex)}, {"observed_at", 100}});
        link.adoptLimits({{"agent", "claude"}, {"limits", HostLimitsWire::encode(claude)}, {"observed_at", 100}});
        QRVNUsageStatusView *usage = controller->statusBar()->usageView();
        QTRY_COMPARE(usage->meters().size(), 2);
        QCOMPARE(usage->meters().first()->spec().agentID, QStringLiteral("claude"));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("host-meters")));

        window->close();
        QDialog *sheet = nullptr;
        // The assignment runs again on each poll until a dialog is visible, leaving it in sheet
        // for the steps below.
        QTRY_VERIFY((sheet = visibleDialog()));
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QTest::qWait(300); // the window manager places it
        auto *check = sheet->findChild<QCheckBox *>();
        QVERIFY(check && check->isVisible());
        QCOMPARE(check->text(), QStringLiteral("Don't tell me again"));
        // On the box itself: the row is wider than what takes a click.
        QVERIFY(XHarness::click(check->mapToGlobal(QPoint(8, check->height() / 2))));
        QTRY_VERIFY(check->isChecked());
        QTest::qWait(200);
        QVERIFY(XHarness::screenshot(QStringLiteral("host-keep-running")));
        QPushButton *cancel = button(sheet, QStringLiteral("Cancel"));
        QVERIFY(cancel);
        QVERIFY(XHarness::click(centre(cancel)));
        QTRY_VERIFY(!visibleDialog());
        QVERIFY(controller && window->isVisible());
        // The tick is stored although the dialog was cancelled: the key goes from absent to true.
        QCOMPARE(UserDefaults::standard().boolValue(key), std::optional<bool>(true));

        // Ticked: the next close asks nothing.
        window->close();
        QTRY_VERIFY(!controller);
        QVERIFY(!visibleDialog());
        UserDefaults::standard().remove(key);
    }
};

QRVN_TEST(HostCloseXTest)
} // namespace TestFile_HostCloseXTest

#include "HostCloseXTest.moc"
