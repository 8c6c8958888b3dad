/*
 * Checks the texts a session tab shows: marker prefix, branch line, subtitle, tooltip, folder line
 * and status word. The tests pass plain values to the SessionTabLabel functions and compare the
 * returned strings, so no session or terminal is built. Long text is shortened to a head, an
 * ellipsis and a tail; truncatedMiddle checks that rule with explicit limits, while the branch,
 * subtitle and folder cases meet it at 18 characters.
 */
#include "SessionTabLabel.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionTabLabelTest {
namespace {
const QString lock = QString::fromUcs4(U"\U0001F512");
const QString mailbox = QString::fromUcs4(U"\U0001F4EC");
const QString globe = QString::fromUcs4(U"\U0001F310");
const QString crown = QString::fromUcs4(U"\U0001F451");
// Two code points: the shield and the variation selector U+FE0F. The expected prefix has to
// contain both, or the comparison fails although the two strings may look alike.
const QString shield = QString::fromUcs4(U"\U0001F6E1\uFE0F");
const QString ellipsis = QString(QChar(0x2026));
using Link = std::optional<RemoteLinkState>;
}


// Qt Test calls a slot named x_data first and then runs x once for each row it added, so a
// column's name and type must match the QFETCH that reads it.
class SessionTabLabelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void markerPrefix()
    {
        QCOMPARE(SessionTabLabel::markerPrefix(SessionRole::plain, false, false, false), QString());
        QCOMPARE(SessionTabLabel::markerPrefix(SessionRole::plain, false, true, true), mailbox + " " + globe + " ");
        QCOMPARE(SessionTabLabel::markerPrefix(SessionRole::orchestrator, true, false, false), lock + " " + crown + " ");
        // With every flag set the order is fixed: lock, mailbox, globe, then the role's sign. Each
        // marker brings its own trailing space, so the tab name can follow directly.
        QCOMPARE(SessionTabLabel::markerPrefix(SessionRole::duty, true, true, true),
                 lock + " " + mailbox + " " + globe + " " + shield + " ");
    }

    void branchLine_data()
    {
        QTest::addColumn<std::optional<QString>>("branch");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path") << std::optional<QString>("feature/login-form") << "login-form";
        // An empty last path part is passed over, so the line shows "feature" and not an empty
        // string.
        QTest::newRow("trailing slash") << std::optional<QString>("feature/") << "feature";
        QTest::newRow("blank") << std::optional<QString>(" \t ") << "main";
        QTest::newRow("absent") << std::optional<QString>() << "main";
        QTest::newRow("18 characters") << std::optional<QString>("abcdefghijklmnopqr") << "abcdefghijklmnopqr";
        // 19 characters is the first length that is cut: 9 in front, the ellipsis and 8 behind
        // make 18, and "jk" drops out.
        QTest::newRow("19 characters") << std::optional<QString>("abcdefghijklmnopqrs") << "abcdefghi" + ellipsis + "lmnopqrs";
        QTest::newRow("20 characters") << std::optional<QString>("abcdefghijklmnopqrst") << "abcdefghi" + ellipsis + "mnopqrst";
        // Characters, not code units: twenty flags shorten like twenty letters.
        const QString flag = QString::fromUcs4(U"\U0001F1FA\U0001F1E6");
        // One flag is two code points and four UTF-16 units, so the input has 80 units. Cutting by
        // units would keep too few flags and could split one in half.
        QTest::newRow("wide characters") << std::optional<QString>(flag.repeated(20))
                                         << flag.repeated(9) + ellipsis + flag.repeated(8);
    }

    void branchLine()
    {
        QFETCH(std::optional<QString>, branch);
        QFETCH(QString, expected);
        QCOMPARE(SessionTabLabel::branchLine(branch), expected);
    }

    void subtitle()
    {
        QCOMPARE(SessionTabLabel::subtitle(QString("feature/x"), QString("mini")), QString("@mini"));
        // An empty second value counts as absent, so the subtitle falls back to the branch line.
        QCOMPARE(SessionTabLabel::subtitle(QString("feature/x"), QString()), QString("x"));
        QCOMPARE(SessionTabLabel::subtitle(std::nullopt, std::nullopt), QString("main"));
        // The "@" counts towards the width: with it the text has 20 characters, so 9 and 8 of them
        // are kept.
        QCOMPARE(SessionTabLabel::subtitle(std::nullopt, QString("build-server-west-2")),
                 "@build-se" + ellipsis + "r-west-2");
    }

    void tooltip()
    {
        const QString dash = " " + QString(QChar(0x2014)) + " ";
        QCOMPARE(SessionTabLabel::tooltip(SessionRole::orchestrator, "N", QString("B"), true, std::nullopt),
                 "Orchestrator" + dash + "N\nB\nStalled on auth" + dash
                     + "run /login in the crown; this tab resumes itself");
        // The fifth argument, when it has text, takes the place of the third, so " b " does not
        // appear.
        QCOMPARE(SessionTabLabel::tooltip(SessionRole::duty, "N", QString(" b "), false, QString("Remote: h:/d (connected)")),
                 "Duty" + dash + "N\nRemote: h:/d (connected)");
        QCOMPARE(SessionTabLabel::tooltip(SessionRole::plain, "N", QString(" b "), false, QString()), QString("N\n b "));
        QCOMPARE(SessionTabLabel::tooltip(SessionRole::plain, "N", QString("\t"), false, std::nullopt), QString("N"));
    }

    void truncatedMiddle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        const QString thirty = "abcdefghijklmnopqrstuvwxyz0123";
        // 22 leaves 21 places beside the ellipsis; the odd one goes to the front, giving 11 and
        // 10.
        QTest::newRow("30 to 22") << thirty << 22 << thirty.left(11) + ellipsis + thirty.right(10);
        // At a limit of 2 the text comes back whole; 3 is the smallest limit tested that shortens,
        // with one character on either side.
        QTest::newRow("limit 2 keeps") << thirty << 2 << thirty;
        QTest::newRow("limit 3") << thirty << 3 << "a" + ellipsis + "3";
        QTest::newRow("exactly the limit") << thirty.left(22) << 22 << thirty.left(22);
        QTest::newRow("odd limit") << thirty << 7 << "abc" + ellipsis + "123";
    }

    void truncatedMiddle()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        const QString got = SessionTabLabel::truncatedMiddle(text, limit);
        QCOMPARE(got, expected);
    }

    void folderLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("parent src") << "/Users/me/project/src/main.cpp" << "src";
        QTest::newRow("bare name") << "main.cpp" << "";
        QTest::newRow("under the root") << "/main.cpp" << "/";
        QTest::newRow("relative") << "src/main.cpp" << "src";
        QTest::newRow("long folder") << "/x/a-very-long-folder-name/f" << "a-very-lo" + ellipsis + "der-name";
    }

    void folderLine()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(SessionTabLabel::folderLine(path), expected);
    }

    void statusLabel_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("expected");
        QTest::newRow("agent ended") << int(SessionState::idle) << false
                                     << Link(RemoteLinkState::disconnected(RemoteExit::agentEnded())) << "Ended";
        // The row is stalled as well, so it shows that a lost connection outranks the stall:
        // "Offline", not "Auth".
        QTest::newRow("connection lost") << int(SessionState::idle) << true
                                         << Link(RemoteLinkState::disconnected(RemoteExit::connectionLost())) << "Offline";
        QTest::newRow("failed") << int(SessionState::exited) << false
                                << Link(RemoteLinkState::disconnected(RemoteExit::failed(1))) << "Offline";
        QTest::newRow("stalled") << int(SessionState::generating) << true << Link() << "Auth";
        // A link that is still connecting does not replace the state's own word; the disconnected
        // links above do.
        QTest::newRow("connecting idle") << int(SessionState::idle) << false << Link(RemoteLinkState::connecting()) << "Idle";
        QTest::newRow("generating") << int(SessionState::generating) << false << Link() << "Generating";
        QTest::newRow("thinking") << int(SessionState::thinking) << false << Link() << "Thinking";
        QTest::newRow("userInput") << int(SessionState::userInput) << false << Link() << "Input";
        QTest::newRow("needsAttention") << int(SessionState::needsAttention) << false << Link() << "Attention";
        QTest::newRow("exited") << int(SessionState::exited) << false << Link(RemoteLinkState::connected()) << "Exited";
    }

    void statusLabel()
    {
        QFETCH(int, state);
        QFETCH(bool, stalled);
        QFETCH(Link, link);
        QFETCH(QString, expected);
        QCOMPARE(SessionTabLabel::statusLabel(SessionState(state), stalled, link), expected);
    }
};

QRVN_TEST(SessionTabLabelTest)
} // namespace TestFile_SessionTabLabelTest

#include "SessionTabLabelTest.moc"
