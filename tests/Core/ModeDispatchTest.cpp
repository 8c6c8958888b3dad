#include "Diagnostics/DiagEvent.h"
#include "ModeDispatch.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

Q_DECLARE_METATYPE(ProcessMode)

class ModeDispatchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choose_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<ProcessMode>("mode");
        QTest::addColumn<QStringList>("rest");
        using S = QStringList;
        QTest::newRow("no words") << S{} << ProcessMode::windowedApp << S{};
        QTest::newRow("bridge with session")
            << S{"mcp-bridge", "--session", "ABC"} << ProcessMode::mcpBridge << S{"--session", "ABC"};
        QTest::newRow("host wait") << S{"host", "--wait-for-lock"} << ProcessMode::host
                                   << S{"--wait-for-lock"};
        QTest::newRow("host-stop is not host") << S{"host-stop", "--by", "x"} << ProcessMode::hostStop
                                               << S{"--by", "x"};
        QTest::newRow("host-attach is not host") << S{"host-attach"} << ProcessMode::hostAttach << S{};
        QTest::newRow("--rollback") << S{"--rollback", "--to", "1.2"} << ProcessMode::rollback
                                    << S{"--to", "1.2"};
        QTest::newRow("rollback") << S{"rollback", "--to", "1.2"} << ProcessMode::rollback
                                  << S{"--to", "1.2"};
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

    // The built executable: modes not in this build say so and exit 1, and a mode word
    // that is not first starts the windowed application instead. Every mode runs before
    // any Qt application object exists, and its event must still reach the day file of
    // its own HOME, stamped with its process mode, before the process ends.
    void executable_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("orchSocket");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("proc");
        QTest::newRow("rollback") << QStringList{"rollback"} << QString()
                                  << "rollback is not available in this build" << "app";
        QTest::newRow("--rollback") << QStringList{"--rollback", "--to", "1"} << QString()
                                    << "rollback is not available in this build" << "app";
    }
    void executable()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, orchSocket);
        QFETCH(QString, stderrText);
        QFETCH(QString, proc);
        const QString home = TestHome::makeDir("mode-home");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.remove("QRVN_ORCH_SOCK");
        env.remove("QRVN_LOG_STDERR"); // the mirror would add its own line
        if (!orchSocket.isEmpty())
            env.insert("QRVN_ORCH_SOCK", orchSocket);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QRVN_APP_EXECUTABLE), args);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(!err.contains("QEventLoop"), qPrintable(err));
        QCOMPARE(err.trimmed(), stderrText);

        const QDir diag(home + "/.config/quorvane/diag");
        const QStringList days = diag.entryList({"events-*.jsonl"}, QDir::Files);
        QCOMPARE(days.size(), 1);
        QFile day(diag.filePath(days.first()));
        QVERIFY(day.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = day.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const std::optional<DiagEvent> event = DiagEvent::fromJsonLine(lines.first());
        QVERIFY(event);
        QCOMPARE(event->kind(), QString("process_mode_unavailable"));
        QCOMPARE(event->message(), stderrText);
        QCOMPARE(event->details().value("proc"), proc);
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
        QVERIFY(!p.waitForFinished(1500));
        p.terminate();
        QVERIFY(p.waitForFinished(5000));
        QVERIFY(!p.readAllStandardError().contains("rollback is not available"));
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
        QTRY_VERIFY_WITH_TIMEOUT(ignored() & (1ULL << 12), 30000);
        p.terminate();
        p.waitForFinished(5000);
    }
};

QRVN_TEST(ModeDispatchTest)
#include "ModeDispatchTest.moc"
