#include "GitRepoFixture.h"
#include "RealHost.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"

#include <QtTest>

// A host project's window on a real display: a shell made on this computer's host from
// the window is typed into with real key presses and shows the host's answer.
class HostMirrorXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostMirrorXTest"); }

    void typedIntoAMirroredShell()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("host-mirror-x"));
        QRVNWindowController controller;
        QWidget *window = controller.window();
        window->resize(1000, 640);
        window->show();
        QVERIFY(XHarness::focus(*window));
        controller.openRemoteProject(RemoteProject{RemoteHost::localHostID(), repo},
                                     QStringLiteral("This computer (host mode)"));
        HostProjectLink *link = controller.sessionManager()->hostLink();
        QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 15000);

        controller.terminalPane()->openTerminalTab();
        QTRY_COMPARE_WITH_TIMEOUT(controller.sessionManager()->sessions().size(), 1, 15000);
        Session *shell = controller.sessionManager()->sessions().first();
        QTRY_VERIFY_WITH_TIMEOUT(link->attached().contains(shell->id()), 10000);
        AgentTerminalWidget *terminal = controller.terminalPane()->terminalWidget(shell->id());
        QVERIFY(terminal && terminal->isVisible());
        QVERIFY(XHarness::click(terminal->mapToGlobal(terminal->rect().center())));
        QVERIFY(XHarness::type(QStringLiteral("echo typed-on-the-host")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(
            shell->terminalView()->currentScreenText().count(QLatin1String("typed-on-the-host")) >= 2,
            qPrintable(shell->terminalView()->currentScreenText()), 15000);
        QTest::qWait(400); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("host-mirror")));
        controller.windowWillClose();
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostMirrorXTest)
#include "HostMirrorXTest.moc"
