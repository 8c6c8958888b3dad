#include "HostSignInWindow.h"
#include "TestRegistry.h"
#include "XHarness.h"

namespace TestFile_HostSignInXTest {
// The sign-in banner of a host project window on a real display, over the mirrored
// agent's own sign-in screen, its button clicked with the pointer.
class HostSignInXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostSignInXTest"); }

    void signInBanner()
    {
        QRVN_ONLY_UNDER_X();
        HostSignIn::Window w(QStringLiteral("signin-x"));
        QVERIFY(w.open(QStringLiteral("here")));
        QVERIFY(XHarness::focus(*w.controller->window()));
        QRVNTerminalPane *pane = w.pane();
        pane->revealSession(w.agent->id());
        QTRY_VERIFY_WITH_TIMEOUT(w.agent->isAuthStalled() && w.bannerShown(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(w.agent->terminalView()->currentScreenText().contains("Paste code here"), 20000);
        QPushButton *button = pane->hostBannerButton();
        QTRY_VERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Open Login Page"));
        QTest::qWait(400);
        QVERIFY(XHarness::screenshot(QStringLiteral("host-signin-banner")));
        QVERIFY(XHarness::click(button->mapToGlobal(button->rect().center())));
        QTRY_COMPARE(w.opener.opened, QList<QUrl>{QUrl(HostSignIn::kPage)});
    }
};

QRVN_TEST(HostSignInXTest)
} // namespace TestFile_HostSignInXTest

#include "HostSignInXTest.moc"
