/*
 * Follows two project windows on one real host through syncing, losing the host, reconnecting and
 * closing. Both windows take their client from HostClientPool, which keeps one per host id and
 * counts its users. The Reconnect click in the first window therefore revives the connection of
 * both, and the client leaves the pool only when the last window closes.
 */
#include "GitRepoFixture.h"
#include "RealHost.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace TestFile_HostLinkXTest {
// Windows of this computer's host-mode projects on a real display, linked to a real
// `quorvane host`: they share one pooled client, show the offline banner when the host
// stops, and come back by Reconnect once it runs again.
class HostLinkXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostLinkXTest"); }

    void offlineBannerAndReconnect()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        // Held by pointer so that a second host can take the place of the stopped one later in the
        // test.
        auto host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        const QString hostName = QStringLiteral("This computer (host mode)");
        const QUuid id = RemoteHost::localHostID();

        QRVNWindowController controller;
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("host-link-x"));
        controller.openRemoteProject(RemoteProject{id, repo}, hostName);
        HostProjectLink *link = controller.sessionManager()->hostLink();
        QVERIFY(link);
        QRVNTerminalPane *pane = controller.terminalPane();
        QLabel *label = pane->hostBannerLabel();
        // Reached and synced: the banner has nothing to say.
        QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 15000);
        QTRY_VERIFY(!label->isVisible());

        // This window is never shown; opening the project is enough to make it a user of the
        // pooled client.
        QRVNWindowController second;
        second.openRemoteProject(RemoteProject{id, GitRepoFixture::makeRepo(QStringLiteral("host-link-x2"))}, hostName);
        // Compares pointers: both links must hold the very same client object, not merely equal
        // ones.
        QCOMPARE(second.sessionManager()->hostLink()->client(), link->client());
        QCOMPARE(HostClientPool::shared().users(id), 2);

        QVERIFY2(host->stop(), qPrintable(host->log()));
        const QString offline = hostName + QStringLiteral(" offline — reconnecting. Work continues on the host.  "
                                                          "(Quorvane host is not running on this computer)");
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), offline, 15000);
        QPushButton *button = pane->hostBannerButton();
        QTRY_VERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Reconnect"));
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("host-banner-offline")));

        // The new object is built before the assignment destroys the old one, whose host was
        // already stopped above.
        host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        QVERIFY(XHarness::click(button->mapToGlobal(button->rect().center())));
        // Connected comes before synced, so the two are awaited in turn, each with its own time
        // limit.
        QTRY_COMPARE_WITH_TIMEOUT(link->client()->state(), HostClient::State::connected, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 15000);

        // Closing one of two windows takes the count from 2 to 1 and must leave the connection up
        // for the other.
        second.windowWillClose();
        QCOMPARE(HostClientPool::shared().users(id), 1);
        QCOMPARE(link->client()->state(), HostClient::State::connected);
        controller.windowWillClose();
        // With no users left the pool has no client for this id, so link->client() is not used
        // past this point.
        QVERIFY(!HostClientPool::shared().client(id));
        QVERIFY(host->stop());
    }
};

QRVN_TEST(HostLinkXTest)
} // namespace TestFile_HostLinkXTest

#include "HostLinkXTest.moc"
