#include "Platform/PtyProcess.h"
#include "ProcessScan.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <optional>

namespace TestFile_PtyProcessTest {

namespace {
const QStringList kEnv{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
                       QStringLiteral("LANG=C.UTF-8")};

// Collects a child's output and exit, and the order in which they came.
struct Child
{
    PtyProcess process;
    QByteArray output;
    std::optional<std::optional<int>> exit;
    bool outputAfterExit = false;

    Child()
    {
        QObject::connect(&process, &PtyProcess::dataReceived, [this](const QByteArray &chunk) {
            output += chunk;
            if (exit)
                outputAfterExit = true;
        });
        QObject::connect(&process, &PtyProcess::exited, [this](std::optional<int> code) { exit = code; });
    }
    std::optional<QString> sh(const QString &script, const QString &cwd = {})
    {
        return process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, kEnv, cwd, 80, 24);
    }
};
}

class PtyProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exitStatus_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("hasCode");
        QTest::addColumn<int>("code");
        QTest::newRow("zero") << "exit 0" << true << 0;
        QTest::newRow("three") << "printf x; exit 3" << true << 3;
        QTest::newRow("killed by a signal has no code") << "kill -9 $$" << false << 0;
    }
    void exitStatus()
    {
        QFETCH(QString, script);
        QFETCH(bool, hasCode);
        QFETCH(int, code);
        Child child;
        QVERIFY(!child.sh(script));
        QVERIFY(child.process.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QCOMPARE(child.exit->has_value(), hasCode);
        if (hasCode)
            QCOMPARE(**child.exit, code);
        QVERIFY(!child.process.isRunning());
        QCOMPARE(child.process.masterFd(), -1);
    }

    // The last output of a child that exits at once is delivered, all of it, before the exit.
    void lastOutputIsNotLost()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral("head -c 300000 /dev/zero | tr '\\0' a; printf END; exit 0")));
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 30000);
        QCOMPARE(child.output.size(), 300003);
        QVERIFY(child.output.endsWith("END"));
        QVERIFY(!child.outputAfterExit);
    }

    void environmentAndDirectoryAreExact()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("pty cwd"));
        Child child;
        QVERIFY(!child.process.start(QStringLiteral("env"), {}, {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("ONLY=this")},
                                     dir, 80, 24));
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        const QByteArray env = child.output.replace("\r\n", "\n");
        QVERIFY(env.contains("ONLY=this\n"));
        QVERIFY(!env.contains("HOME="));

        // The application ignores SIGPIPE; its children must not inherit that.
        auto previous = ::signal(SIGPIPE, SIG_IGN);
        Child pwd;
        QVERIFY(!pwd.sh(QStringLiteral("pwd; kill -PIPE $$; echo survived"), dir));
        ::signal(SIGPIPE, previous);
        QTRY_VERIFY_WITH_TIMEOUT(pwd.exit.has_value(), 20000);
        QVERIFY(pwd.output.startsWith(QByteArray(dir.toUtf8() + "\r\n")));
        QVERIFY(!pwd.output.contains("survived"));
        QVERIFY(!pwd.exit->has_value());
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("cwd");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such program") << "no-such-program-x" << "" << "cannot start 'no-such-program-x' in .: No such file or directory";
        QTest::newRow("no such directory") << "/bin/sh" << "/nonexistent/dir" << "cannot start '/bin/sh' in /nonexistent/dir: No such file or directory";
        QTest::newRow("not executable") << "@plain" << "" << "cannot start '@plain' in .: Permission denied";
    }
    void startFailures()
    {
        QFETCH(QString, program);
        QFETCH(QString, cwd);
        QFETCH(QString, message);
        if (program == QLatin1String("@plain")) {
            const QString plain = TestHome::makeDir(QStringLiteral("plain")) + QStringLiteral("/file");
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n");
            f.close();
            QFile::setPermissions(plain, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            message.replace(program, plain);
            program = plain;
        }
        PtyProcess process;
        const std::optional<QString> error = process.start(program, {}, kEnv, cwd, 80, 24);
        QVERIFY(error.has_value());
        QCOMPARE(*error, message);
        QVERIFY(!process.isRunning());
    }

    void windowSizeReachesTheChild()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral("stty size; read x; stty size")));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.contains("24 80\r\n"), 20000);
        QVERIFY(child.process.setWindowSize(132, 50));
        child.process.write("\n");
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QVERIFY2(child.output.contains("50 132"), child.output.constData());
    }

    void inputReachesTheChild()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral("stty -echo; read line; printf '<%s>' \"$line\"")));
        QTest::qWait(200);
        QByteArray big(20000, 'q');
        child.process.write(big + "\n");
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QVERIFY(child.output.contains(QByteArray("<" + big.left(4000))));
    }

    // Ending the child ends what it started in its process group too.
    void terminateEndsTheProcessGroup()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral("trap '' TERM; sleep 1000 & echo pid=$!; wait")));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.contains("pid="), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(child.output.contains("\n"), 20000);
        const int at = child.output.indexOf("pid=");
        const int grandchild = child.output.mid(at + 4, child.output.indexOf('\r', at) - at - 4).toInt();
        QVERIFY(grandchild > 0);
        QCOMPARE(::kill(grandchild, 0), 0);
        child.process.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QVERIFY(!child.exit->has_value());
        QTRY_VERIFY_WITH_TIMEOUT(::kill(grandchild, 0) != 0, 20000);
    }

    // Processes that left the child's process group, or its parentage without a session of
    // their own, end with it too. One that started a session of its own (setsid, a daemon,
    // tmux's server with the owner's other sessions) asked to outlive the terminal and does,
    // also past the late kill.
    void terminateEndsDetachedDescendants_data()
    {
        QTest::addColumn<QString>("script"); // %1: the sleep's unique duration
        QTest::addColumn<int>("count");      // sleeps it leaves running
        QTest::addColumn<int>("survivors");  // of them, those that outlive the child
        QTest::newRow("jobs in process groups of their own")
            << "set -m; sleep %1 & sleep %1 & echo started; wait" << 2 << 0;
        QTest::newRow("double fork in the same session, ignoring TERM and HUP")
            << "python3 -c 'import os,signal,sys\n"
               "if os.fork(): sys.exit(0)\n"
               "if os.fork(): sys.exit(0)\n"
               "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
               "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
               "os.execvp(\"sleep\", [\"sleep\", \"%1\"])'; echo started; sleep 1000"
            << 1 << 0;
        QTest::newRow("sessions of their own: setsid and a daemon")
            << "setsid -f sleep %1; python3 -c 'import os,sys\n"
               "if os.fork(): sys.exit(0)\n"
               "os.setsid()\n"
               "if os.fork(): sys.exit(0)\n"
               "os.execvp(\"sleep\", [\"sleep\", \"%1\"])'; echo started; sleep 1000"
            << 2 << 2;
        QTest::newRow("a job beside a daemon")
            << "set -m; sleep %1 & setsid -f sleep %1; echo started; wait" << 2 << 1;
    }
    void terminateEndsDetachedDescendants()
    {
        QFETCH(QString, script);
        QFETCH(int, count);
        QFETCH(int, survivors);
        const QByteArray duration = QByteArray::number(900000 + QRandomGenerator::global()->bounded(90000));
        const QList<QByteArray> argv{"sleep", duration};
        auto cleanup = qScopeGuard([argv] {
            for (const int pid : ProcessScan::withCommandLine(argv))
                ::kill(pid, SIGKILL);
        });
        Child child;
        QVERIFY(!child.sh(script.arg(QString::fromLatin1(duration))));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.contains("started"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ProcessScan::withCommandLine(argv).size(), count, 20000);
        int inTree = 0;
        for (const PtyProcess::ProcessStamp &p : PtyProcess::processTree(child.process.pid()))
            inTree += ProcessScan::withCommandLine(argv).contains(p.pid) ? 1 : 0;
        QCOMPARE(inTree, count - survivors);
        child.process.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ProcessScan::withCommandLine(argv).size(), survivors, 20000);
        if (survivors > 0) {
            QTest::qWait(2500); // past the kill that follows a terminate
            QCOMPARE(ProcessScan::withCommandLine(argv).size(), survivors);
        }
    }
};

QRVN_TEST(PtyProcessTest)
} // namespace TestFile_PtyProcessTest

#include "PtyProcessTest.moc"
