#include "HostSignInWindow.h"
#include "TestRegistry.h"

namespace TestFile_HostSignInTest {
// A mirrored agent on a real `quorvane host` whose login ran out: its window's banner
// offers the sign-in page the host read off the agent's screen, the owner hears once,
// and the banner goes when the agent is signed in again.
class HostSignInTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signInOnRealHost()
    {
        HostSignIn::Window w(QStringLiteral("signin-real"));
        QVERIFY(w.open(QStringLiteral("here")));
        QRVNTerminalPane *pane = w.pane();

        // The page first (the host scans the screen), then the stall (from the transcript).
        QTRY_VERIFY2_WITH_TIMEOUT(w.bannerShown() && pane->hostBannerButton()->isVisible(), qPrintable(w.report()),
                                  20000);
        QCOMPARE(pane->hostBannerLabel()->text(),
                 QStringLiteral("🔒 signin on here is waiting for a sign-in. Open the login page here, sign in, and "
                                "paste the code into its tab if the CLI asks for one."));
        QCOMPARE(pane->hostBannerButton()->text(), QStringLiteral("Open Login Page"));
        QCOMPARE(w.agent->hostBinding()->info.loginURL, std::optional<QString>(HostSignIn::kPage));
        QTRY_VERIFY_WITH_TIMEOUT(w.agent->isAuthStalled(), 20000);

        // The sign-in screen shown again reports the same page: still one notice.
        w.type("again");
        QTest::qWait(1500);
        QCOMPARE(w.signInNotices(),
                 QStringList{"Sign-in needed|here: signin is waiting for a login — open the login page from its "
                             "window.|authStall-"
                             + HostSessionInfo::wireID(w.agent->id())});

        pane->hostBannerButton()->click();
        QCOMPARE(w.opener.opened, QList<QUrl>{QUrl(HostSignIn::kPage)});

        // Signed in: the page leaves the screen and a normal reply ends the stall.
        w.type("signed-in");
        QTRY_VERIFY_WITH_TIMEOUT(!w.bannerShown(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.agent->isAuthStalled(), 20000);
        QVERIFY(!w.agent->hostBinding()->info.loginURL);
        QVERIFY(!w.controller->sessionManager()->hostLink()->authNeed());
        QCOMPARE(w.signInNotices().size(), 1);
    }
};

QRVN_TEST(HostSignInTest)
} // namespace TestFile_HostSignInTest

#include "HostSignInTest.moc"
