#include "Diagnostics/DiagRedactor.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_DiagRedactorTest {
namespace {
const QChar ESC(0x1B);
const QString ell = QStringLiteral("\u2026");
}

class DiagRedactorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void identifier_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mixed case and punctuation") << "Process Launch-Failed!" << "unknown" << "process_launch_failed";
        QTest::newRow("only underscores") << "___" << "unknown" << "unknown";
        QTest::newRow("only punctuation") << "!?-." << "unknown" << "unknown";
        QTest::newRow("empty") << "" << "key" << "key";
        QTest::newRow("detail key with space") << "My Key" << "key" << "my_key";
        QTest::newRow("leading non-ASCII letter adds nothing") << "Äbc" << "key" << "bc";
        QTest::newRow("runs collapse") << "a -_- b" << "key" << "a_b";
        QTest::newRow("emoji pair is one separator") << "a\U0001F600\U0001F600b" << "key" << "a_b";
        QTest::newRow("70 letters keep 64") << QString(70, QLatin1Char('a')) << "unknown" << QString(64, QLatin1Char('a'));
        QTest::newRow("separator at the cut is trimmed")
            << QString(63, QLatin1Char('a')) + "_bcd" << "unknown" << QString(63, QLatin1Char('a'));
        QTest::newRow("dash at the cut is trimmed")
            << QString(63, QLatin1Char('a')) + "-b" << "key" << QString(63, QLatin1Char('a'));
    }
    void identifier()
    {
        QFETCH(QString, text);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        QCOMPARE(DiagRedactor::identifier(text, fallback), expected);
        // A stored kind or key is normalised again when its line is read back.
        QCOMPARE(DiagRedactor::identifier(expected, fallback), expected);
    }

    void stripControls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keepNewlines");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whitespace to spaces") << "a\tb\r\nc" << false << "a b  c";
        QTest::newRow("newlines kept, CR dropped") << "a\tb\r\nc" << true << "a\tb\nc";
        const QString junk = QString(QChar(0)) + "x" + QChar(0x7F) + QChar(0x85) + "y" + QChar(0x9F);
        QTest::newRow("NUL DEL C1 dropped") << junk << false << "xy";
        QTest::newRow("NUL DEL C1 dropped, newlines kept") << junk << true << "xy";
        QTest::newRow("lone surrogate becomes U+FFFD")
            << QString("a") + QChar(0xD800) + "b" << false << QString("a") + QChar(0xFFFD) + "b";
        QTest::newRow("pair untouched") << "\U0001F600" << false << "\U0001F600";
        QTest::newRow("plain") << "nothing to do" << false << "nothing to do";
    }
    void stripControls()
    {
        QFETCH(QString, text);
        QFETCH(bool, keepNewlines);
        QFETCH(QString, expected);
        QCOMPARE(DiagRedactor::stripControls(text, keepNewlines), expected);
    }

    // Cleaning as the store does it, with an explicit home so rows do not depend on $HOME.
    void clean_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expected");
        const QString mac = QStringLiteral("/Users/name");
        const QString linux = QStringLiteral("/home/me");

        // Escape sequences
        QTest::newRow("SGR colour") << ESC + "[31mred" + ESC + "[0m" << mac << "red";
        QTest::newRow("private CSI") << ESC + "[?25hshown" << mac << "shown";
        QTest::newRow("OSC title with BEL") << ESC + "]0;my title\arest" << mac << "rest";
        QTest::newRow("OSC title with ST") << ESC + "]2;t" + ESC + "\\rest" << mac << "rest";
        QTest::newRow("OSC unterminated, up to next ESC") << ESC + "]0;title" + ESC + "[1mX" << mac << "X";
        QTest::newRow("OSC unterminated to the end") << "a" + ESC + "]0;title" << mac << "a";
        QTest::newRow("two-byte escape") << "a" + ESC + "Mb" << mac << "ab";

        // Homes
        QTest::newRow("own home") << "/Users/name/x" << mac << "~/x";
        QTest::newRow("other user on macOS") << "/Users/other/y" << mac << "/Users/…/y";
        QTest::newRow("shared users folder kept") << "/Users/Shared/z" << mac << "/Users/Shared/z";
        QTest::newRow("plain substring replacement") << "/Users/name2/x" << mac << "~2/x";
        QTest::newRow("quoted other user") << "open '/Users/bob' failed" << mac << "open '/Users/…' failed";
        QTest::newRow("own Linux home") << "/home/me/src" << linux << "~/src";
        QTest::newRow("other Linux user") << "cd /home/bob/proj" << linux << "cd /home/…/proj";
        QTest::newRow("Linux home when own home is elsewhere") << "\"/home/alice/.ssh\"" << "/root" << "\"/home/…/.ssh\"";
        QTest::newRow("home of one character replaces nothing") << "/x/y" << "/" << "/x/y";

        // Secret patterns
        QTest::newRow("URL user and password") << "fatal: https://bob:hunter2x@github.com/o/r.git denied" << mac
                                               << "fatal: https://<redacted>@github.com/o/r.git denied";
        QTest::newRow("URL token as user") << "remote: git+ssh://tok3n@host/x" << mac << "remote: git+ssh://<redacted>@host/x";
        QTest::newRow("URL without user-info kept") << "see https://github.com/o/r/pull/3" << mac
                                                    << "see https://github.com/o/r/pull/3";
        QTest::newRow("Anthropic key") << "key sk-ant-api03-abcdefghijklmnop end" << mac << "key <redacted> end";
        QTest::newRow("OpenAI project key") << "sk-proj-ABCDEFGHIJKLmnop" << mac << "<redacted>";
        QTest::newRow("xAI key") << "(xai-abcdefghijkl12)" << mac << "(<redacted>)";
        QTest::newRow("GitHub token") << "ghp_0123456789abcdefXYZ" << mac << "<redacted>";
        QTest::newRow("key prefix too short") << "sk-abcdefghijk" << mac << "sk-abcdefghijk";
        QTest::newRow("no word boundary before prefix") << "task-abcdefghijklmnopq" << mac << "task-abcdefghijklmnopq";
        QTest::newRow("Unicode letter is a word character") << "ésk-ant-abcdefghijklmnop" << mac << "ésk-ant-abcdefghijklmnop";
        QTest::newRow("JWT") << "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2ln" << mac << "t=<redacted>";
        QTest::newRow("bearer any case") << "BEARER abc.DEF-123" << mac << "Bearer <redacted>";
        QTest::newRow("bearer after no-break space") << "bearer\u00A0tok" << mac << "Bearer <redacted>";
        QTest::newRow("Authorization header") << "Authorization: Bearer abc123" << mac << "Authorization: <redacted> <redacted>";
        QTest::newRow("Basic credential after the scheme") << "Proxy-Authorization: Basic dXNlcjpwYXNz" << mac
                                                           << "Proxy-Authorization: <redacted> <redacted>";
        QTest::newRow("JSON header with a scheme") << "{\"authorization\": \"Token abc123\", \"x\":1}" << mac
                                                   << "{\"authorization\": \"<redacted> <redacted>\", \"x\":1}";
        QTest::newRow("scheme alone") << "authorization=Basic, next" << mac << "authorization=<redacted>, next";
        QTest::newRow("JSON password member") << "{\"password\": \"hunter2\", \"user\":\"x\"}" << mac
                                              << "{\"password\": \"<redacted>\", \"user\":\"x\"}";
        QTest::newRow("query api-key stops at ampersand") << "?api-key=abc123&x=1" << mac << "?api-key=<redacted>&x=1";
        QTest::newRow("apikey glued") << "apikey:zzz" << mac << "apikey:<redacted>";
        QTest::newRow("key word upper case") << "PASSWORD=abc" << mac << "PASSWORD=<redacted>";
        QTest::newRow("access_token") << "access_token=abc" << mac << "access_token=<redacted>";
        QTest::newRow("orch_token with spaces") << "orch_token : zzz" << mac << "orch_token : <redacted>";
        QTest::newRow("value stops at brace") << "{secret=a}b" << mac << "{secret=<redacted>}b";
        QTest::newRow("key word after an underscore") << "my_password=hunter2" << mac << "my_password=<redacted>";
        QTest::newRow("environment variable token") << "GITHUB_TOKEN=abc123 next" << mac << "GITHUB_TOKEN=<redacted> next";
        QTest::newRow("environment variable secret") << "export CLIENT_SECRET=\"s3cr3t\"" << mac
                                                     << "export CLIENT_SECRET=\"<redacted>\"";
        QTest::newRow("environment variable api key") << "OPENROUTER_API_KEY: or-abc" << mac << "OPENROUTER_API_KEY: <redacted>";
        QTest::newRow("key word inside a longer word kept") << "max_tokens=4096 passwordless=1" << mac
                                                            << "max_tokens=4096 passwordless=1";
        QTest::newRow("key word glued to letters kept") << "mypassword=x" << mac << "mypassword=x";
        const QString hexLetters = QString(48, QLatin1Char('a'));
        QTest::newRow("48 hex letters only") << hexLetters << mac << hexLetters;
        const QString hexMixed = QStringLiteral("0123456789abcdef").repeated(3);
        QTest::newRow("48 hex with digits") << "sha " + hexMixed << mac << "sha <redacted>";
        QTest::newRow("47 hex with digits") << hexMixed.left(47) << mac << hexMixed.left(47);
        const QString tokenLike = QStringLiteral("Ab3").repeated(14); // 42 characters
        QTest::newRow("token-like word") << "x " + tokenLike + " y" << mac << "x <redacted> y";
        QTest::newRow("token-like with padding") << tokenLike + "==" << mac << "<redacted>";
        QTest::newRow("token-like too short") << tokenLike.left(39) << mac << tokenLike.left(39);
        QTest::newRow("token-like without upper case") << tokenLike.toLower() << mac << tokenLike.toLower();
        // Crash report frames keep their names and offsets; the home in a path still goes.
        const QString mangled = QStringLiteral("_ZN20QEventDispatcherGlib13processEventsE6QFlagsIN10QEventLoop17ProcessEventsFlagEE");
        QTest::newRow("mangled frame kept") << "libQt6Core.so.6(" + mangled + "+0x6c) [0x7f3a2b1c4d5e]" << linux
                                            << "libQt6Core.so.6(" + mangled + "+0x6c) [0x7f3a2b1c4d5e]";
        QTest::newRow("named frame kept, home hidden")
            << "3  0x7f3a2b1c4d5e  /home/me/lib/libquorvane.so +0x1a2b  QRVNCrashReporter::installSignalReports() (QRVNCrashReporter.cpp:241)"
            << linux
            << "3  0x7f3a2b1c4d5e  ~/lib/libquorvane.so +0x1a2b  QRVNCrashReporter::installSignalReports() (QRVNCrashReporter.cpp:241)";
        QTest::newRow("secret beside a mangled name") << mangled + " token=abc " + tokenLike << mac
                                                      << mangled + " token=<redacted> <redacted>";
        QTest::newRow("secret behind a lone surrogate")
            << QString("token=abc") + QChar(0xD800) << mac << "token=<redacted>";
    }
    void clean()
    {
        QFETCH(QString, text);
        QFETCH(QString, home);
        QFETCH(QString, expected);
        QCOMPARE(DiagRedactor::clean(text, home, false, std::nullopt), expected);
    }

    void lengthCap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1001 characters") << QString(1001, 'a') << 1000 << QString(1000, 'a') + ell;
        QTest::newRow("exactly 1000") << QString(1000, 'a') << 1000 << QString(1000, 'a');
        const QString accented = QStringLiteral("e\u0301");
        QTest::newRow("combining marks are one character")
            << accented.repeated(5) << 3 << accented.repeated(3) + ell;
        QTest::newRow("combining marks within the cap") << accented.repeated(3) << 3 << accented.repeated(3);
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QTest::newRow("ZWJ family is one character") << family + family << 1 << family + ell;
        QTest::newRow("flags") << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7") << 1
                               << QStringLiteral("\U0001F1E9\U0001F1EA") + ell;
    }
    void lengthCap()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLength);
        QFETCH(QString, expected);
        QCOMPARE(DiagRedactor::clean(text, QString(), false, maxLength), expected);
    }

    // A home reached through a symbolic link is hidden under both spellings.
    void homeBehindLink()
    {
        const QString base = TestHome::makeDir(QStringLiteral("linkhome"));
        QVERIFY(QDir().mkpath(base + "/real/user"));
        QVERIFY(QFile::link(base + "/real/user", base + "/link"));
        const QString resolved = QFileInfo(base + "/real/user").canonicalFilePath();
        const QString text = base + "/link/a " + resolved + "/b";
        QCOMPARE(DiagRedactor::redactHome(text, base + "/link"), QStringLiteral("~/a ~/b"));
    }

    void homeIsTheProcessHome()
    {
        QCOMPARE(DiagRedactor::home(), QDir::homePath());
        QVERIFY(!DiagRedactor::home().endsWith('/'));
    }
};

QRVN_TEST(DiagRedactorTest)
} // namespace TestFile_DiagRedactorTest

#include "DiagRedactorTest.moc"
