/*
 * Checks how the first command-line word selects what the program runs as, first on the pure
 * function and then on the real executable. The table rows go straight to ModeDispatch::choose and
 * need no process. The other tests start the binary named by QRVN_APP_EXECUTABLE and judge it from
 * outside: whether it stays alive, what it prints, how it exits and what /proc says of it. They
 * start from the system environment and either force the offscreen platform or remove the display
 * settings, so the desktop they run on does not decide the result.
 */
#include "Diagnostics/DiagEvent.h"
#include "ModeDispatch.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_ModeDispatchTest {

class ModeDispatchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choose_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<ProcessMode>("mode");
        // What must be left once the mode word is taken off. It is empty for windowedApp even when
        // words were given: {"foo", "host"} expects no arguments, not those two.
        QTest::addColumn<QStringList>("rest");
        using S = QStringList;
        QTest::newRow("no words") << S{} << ProcessMode::windowedApp << S{};
        QTest::newRow("bridge with session")
            << S{"mcp-bridge", "--session", "ABC"} << ProcessMode::mcpBridge << S{"--session", "ABC"};
        QTest::newRow("host wait") << S{"host", "--wait-for-lock"} << ProcessMode::host
                                   << S{"--wait-for-lock"};
        // This row and the host-attach one fail if "host" is matched as a prefix; "hos" below
        // covers a word that is itself only a prefix.
        QTest::newRow("host-stop is not host") << S{"host-stop", "--by", "x"} << ProcessMode::hostStop
                                               << S{"--by", "x"};
        QTest::newRow("host-attach is not host") << S{"host-attach"} << ProcessMode::hostAttach << S{};
        QTest::newRow("--rollback") << S{"--rollback", "--to", "1.2"} << ProcessMode::rollback
                                    << S{"--to", "1.2"};
        QTest::newRow("rollback") << S{"rollback", "--to", "1.2"} << ProcessMode::rollback
                                  << S{"--to", "1.2"};
        // From here on the rows are near misses. The word must match exactly, with no case folding
        // and no trimming, and anything unknown falls back to the windowed application instead of
        // an error.
        QTest::newRow("capitals") << S{"Host"} << ProcessMode::windowedApp << S{};
        QTest::newRow("blanks") << S{" host"} << ProcessMode::windowedApp << S{};
        QTest::newRow("trailing blank") << S{"host "} << ProcessMode::windowedApp << S{};
        QTest::newRow("extra dashes") << S{"--host"} << ProcessMode::windowedApp << S{};
        QTest::newRow("single dash rollback") << S{"-rollback"} << ProcessMode::windowedApp << S{};
        QTest::newRow("prefix") << S{"hos"} << ProcessMode::windowedApp << S{};
        QTest::newRow("mode word second") << S{"foo", "host"} << ProcessMode::windowedApp << S{};
        QTest::newRow("unknown word") << S{"whatever"} << ProcessMode::windowedApp << S{};
    }
    void choose()
    {
        QFETCH(QStringList, args);
        QFETCH(ProcessMode, mode);
        QFETCH(QStringList, rest);
        const ModeChoice choice = ModeDispatch::choose(args);
        QCOMPARE(choice.mode, mode);
        QCOMPARE(choice.arguments, rest);
    }

    void modeWordSecondStartsTheApp()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("x"), QStringLiteral("rollback")});
        // The windowed application keeps running; a mode would have exited at once.
        QVERIFY(p.waitForStarted(5000));
        // The time-out is the wanted result: false means the process is still running after 1.5 s.
        QVERIFY(!p.waitForFinished(1500));
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QVERIFY(!p.readAllStandardError().contains("rollback is not available"));
    }

    // A question about the program is answered on standard output with no display at
    // all (no DISPLAY, no platform plugin), where the windowed start would abort.
    void versionAndHelpNeedNoDisplay_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("starts");
        QTest::newRow("--version") << "--version" << "Quorvane ";
        QTest::newRow("--help") << "--help" << "Usage: quorvane\n";
        QTest::newRow("-h") << "-h" << "Usage: quorvane\n";
    }
    void versionAndHelpNeedNoDisplay()
    {
        QFETCH(QString, word);
        QFETCH(QString, starts);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // An inherited offscreen platform would let a windowed start succeed, and the test could
        // then not tell it from an early answer.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QRVN_APP_EXECUTABLE), {word});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(QString::fromLocal8Bit(p.readAllStandardOutput()).startsWith(starts));
        // The question must stand alone: with a second word there is no printed answer.
        QCOMPARE(ModeDispatch::printedAnswer({word, QStringLiteral("more")}, QStringLiteral("1.0")), std::nullopt);
    }

    void sigpipeIsIgnored()
    {
        // Read SigIgn of the live windowed application from /proc; SIGPIPE is signal 13,
        // bit 12. The loader may still be mapping Qt when we first look, so poll.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(p.waitForStarted(5000));
        // Returns 0 when the file cannot be opened or has no such line, which the poll below takes
        // as "not yet". mid(7) skips "SigIgn:", and the rest is a hexadecimal mask.
        auto ignored = [&p]() -> quint64 {
            QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
            if (!status.open(QIODevice::ReadOnly))
                return 0;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("SigIgn:"))
                    return line.mid(7).trimmed().toULongLong(nullptr, 16);
            }
            return 0;
        };
        // Signal n is bit n - 1, so the mask must contain 0x1000.
        QTRY_VERIFY_WITH_TIMEOUT(ignored() & (1ULL << 12), 30000);
        p.terminate();
        p.waitForFinished(5000);
    }
};

QRVN_TEST(ModeDispatchTest)
} // namespace TestFile_ModeDispatchTest

#include "ModeDispatchTest.moc"
