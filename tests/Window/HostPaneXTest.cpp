/*
 * Puts a window with an attached host link in front of an offline scripted client and checks the
 * banner that results: its text, its place in the pane and its button. State flows from the client
 * through the link to the window's terminal pane. The test then clicks the button and reports the
 * connection back itself, which hides the banner.
 */
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedHostClient.h"
#include "SessionManager.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace TestFile_HostPaneXTest {
// The connection banner of a window mirroring a host-mode project whose host is away, on
// a real display.
class HostPaneXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostPaneXTest"); }

    void offlineBanner()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        ScriptedHostClient client;
        client.setState(HostClient::State::offline,
                        QStringLiteral("ssh: connect to host build-box port 22: Connection refused"), 8);
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("build-box"));
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});

        // Declared after the client and the link, so it is destroyed before them and the link it
        // was given outlives it.
        QRVNWindowController controller;
        controller.sessionManager()->setRemoteProject(link.remote());
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        controller.attachHost(&link);

        QRVNTerminalPane *pane = controller.terminalPane();
        QWidget *banner = pane->hostBannerView();
        QTRY_VERIFY(banner->isVisible());
        QTRY_COMPARE(banner->height(), 24);
        QCOMPARE(pane->hostBannerLabel()->text(),
                 QStringLiteral("build-box offline — reconnecting. Work continues on the host.  "
                                "(ssh: connect to host build-box port 22: Connection refused)"));
        QPushButton *button = pane->hostBannerButton();
        QVERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Reconnect"));
        // The banner sits between the tab bar and the content, across the pane.
        QCOMPARE(banner->width(), pane->width());
        // In Qt a rectangle's bottom() is top + height - 1, so the + 1 gives the first row below
        // the banner: at top 30 and height 24, bottom() is 53 and the content starts at 54.
        QTRY_COMPARE(pane->terminalContainer()->geometry().top(), banner->geometry().bottom() + 1);
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("host-banner")));

        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(client.reconnects, 1);
        // The click was merely counted by the client, so the test supplies the new state. The
        // banner is checked once the client is connected and the link is synced.
        client.setState(HostClient::State::connected);
        link.setSynced(true);
        QTRY_VERIFY(!banner->isVisible());
        controller.windowWillClose();
    }
};

QRVN_TEST(HostPaneXTest)
} // namespace TestFile_HostPaneXTest

#include "HostPaneXTest.moc"
