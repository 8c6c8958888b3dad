#include "GitRepoFixture.h"
#include "HostShellWindow.h"
#include "RealHost.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/UserDefaults.h"

#include <QtTest>

namespace TestFile_HostMirrorXTest {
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
        HostShellWindow w;
        const QString notReady = w.open(repo, QSize(1000, 640));
        QVERIFY2(notReady.isEmpty(), qPrintable(notReady));
        Session *shell = w.shell;
        QVERIFY(XHarness::type(QStringLiteral("echo typed-on-the-host")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(
            shell->terminalView()->currentScreenText().count(QLatin1String("typed-on-the-host")) >= 2,
            qPrintable(shell->terminalView()->currentScreenText()), 15000);
        QTest::qWait(400); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("host-mirror")));
        w.controller.windowWillClose();
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostMirrorXTest)
} // namespace TestFile_HostMirrorXTest

#include "HostMirrorXTest.moc"
