#include "Platform/PtyProcess.h"
#include "ProcessScan.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        QTest::newRow("a folder") << "/" << "" << "cannot start '/' in .: Permission denied";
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

    // The child leads a session of its own whose controlling terminal is ours: its process
    // group is the terminal's foreground group, and its 0, 1 and 2 are the terminal.
    void childLeadsItsSessionOnTheTerminal()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral(
            "tty; read -r pid comm state ppid pgrp sid ttynr tpgid rest < /proc/$$/stat; "
            "echo \"ids $pid $pgrp $sid $tpgid\"; for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done")));
        char name[128];
        QCOMPARE(::ptsname_r(child.process.masterFd(), name, sizeof name), 0);
        const QByteArray slave(name);
        const QByteArray pid = QByteArray::number(child.process.pid());
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        const QList<QByteArray> lines = child.output.trimmed().split('\n');
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(0).trimmed(), slave);
        QCOMPARE(lines.at(1).trimmed(), QByteArray("ids " + pid + ' ' + pid + ' ' + pid + ' ' + pid));
        for (int fd = 0; fd < 3; ++fd)
            QCOMPARE(lines.at(2 + fd).trimmed(), slave);
    }

    // ^C on the terminal interrupts the child: it is the foreground group.
    void interruptReachesTheChild()
    {
        Child child;
        QVERIFY(!child.sh(QStringLiteral("printf go; exec sleep 1000")));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.contains("go"), 20000);
        child.process.write("\x03");
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QVERIFY(!child.exit->has_value());
    }

    // Descriptors the application holds without close-on-exec (a library's, another
    // terminal's) are not the child's.
    void noDescriptorOfOursReachesTheChild()
    {
        const int leaky = ::open("/dev/null", O_RDONLY);
        int pipeFds[2];
        QVERIFY(leaky >= 0);
        QCOMPARE(::pipe(pipeFds), 0);
        auto closeThem = qScopeGuard([&] {
            ::close(leaky);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        });
        Child other; // another terminal of the application, open meanwhile
        QVERIFY(!other.sh(QStringLiteral("exec sleep 1000")));
        Child child;
        QVERIFY(!child.sh(QStringLiteral("ls /proc/$$/fd")));
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QCOMPARE(child.output.simplified(), QByteArray("0 1 2"));
    }

    // A mask the application's thread blocks, and handlers it ignores, are not the child's.
    void signalsStartAtTheirDefaults()
    {
        sigset_t usr1, previous;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
        auto handler = ::signal(SIGUSR2, SIG_IGN);
        // One of the real-time signals the C library keeps for itself, ignored as a
        // process that started us may leave it: only the kernel's call changes it.
        struct KernelAction
        {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        };
        const KernelAction ignore{SIG_IGN, 0, nullptr, 0};
        KernelAction kept{};
        const int reserved = SIGRTMIN - 2;
        QCOMPARE(::syscall(SYS_rt_sigaction, reserved, &ignore, &kept, sizeof kept.mask), 0L);
        auto restore = qScopeGuard([&] {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            ::signal(SIGUSR2, handler);
            ::syscall(SYS_rt_sigaction, reserved, &kept, nullptr, sizeof kept.mask);
        });
        Child child;
        QVERIFY(!child.sh(QStringLiteral("grep -E '^Sig(Blk|Ign)' /proc/$$/status")));
        QTRY_VERIFY_WITH_TIMEOUT(child.exit.has_value(), 20000);
        QCOMPARE(child.output.simplified(), QByteArray("SigBlk: 0000000000000000 SigIgn: 0000000000000000"));
    }

    // Output is held back for more only after a full read: an echo or a prompt is handed
    // on at once, however long bulk output may wait.
    void shortOutputIsNotHeld()
    {
        PtyProcess::setBulkLingerForTesting(120000);
        auto restore = qScopeGuard([] { PtyProcess::setBulkLingerForTesting(0); });
        Child child;
        QVERIFY(!child.sh(QStringLiteral("stty raw -echo; printf ready; exec cat")));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.endsWith("ready"), 20000);
        for (const QByteArray key : {"k", "ey", "\r"}) {
            child.process.write(key);
            QTRY_VERIFY_WITH_TIMEOUT(child.output.endsWith(key), 20000);
        }
    }

    // Bulk output still arrives whole and in order, also when its batching waits long,
    // and the short output after it is not held behind it.
    void bulkOutputArrivesWholeAndInOrder_data()
    {
        QTest::addColumn<int>("lingerMs");
        QTest::newRow("as built") << 0;
        QTest::newRow("long wait for more") << 120000;
    }
    void bulkOutputArrivesWholeAndInOrder()
    {
        QFETCH(int, lingerMs);
        PtyProcess::setBulkLingerForTesting(lingerMs);
        auto restore = qScopeGuard([] { PtyProcess::setBulkLingerForTesting(0); });
        Child child;
        QVERIFY(!child.sh(QStringLiteral("seq 1 200000; sleep 0.2; printf END; exec sleep 1000")));
        QTRY_VERIFY_WITH_TIMEOUT(child.output.endsWith("END"), 60000);
        QByteArray expected;
        for (int i = 1; i <= 200000; ++i)
            expected += QByteArray::number(i) + "\r\n";
        QCOMPARE(child.output.size(), expected.size() + 3);
        QVERIFY(child.output.startsWith(expected));
    }

    // Reading moves to the reader thread during a flood and back once it is quiet; each
    // move keeps every byte and their order, however often it happens.
    void floodsAndPausesKeepTheirOrder_data()
    {
        QTest::addColumn<int>("quietMs");
        QTest::newRow("as built") << 0;
        QTest::newRow("handed back at once") << 1;
    }
    void floodsAndPausesKeepTheirOrder()
    {
        QFETCH(int, quietMs);
        PtyProcess::setQuietHandBackForTesting(quietMs);
        auto restore = qScopeGuard([] { PtyProcess::setQuietHandBackForTesting(0); });
        Child child;
        QVERIFY(!child.sh(QStringLiteral("stty -echo; for i in 1 2 3 4 5 6; do seq 1 20000; sleep 0.15; printf \"mark $i\\n\"; "
                                         "read line; printf \"got $line\\n\"; done; printf END; exec sleep 1000")));
        QByteArray expected;
        for (int round = 1; round <= 6; ++round) {
            for (int i = 1; i <= 20000; ++i)
                expected += QByteArray::number(i) + "\r\n";
            const QByteArray mark = "mark " + QByteArray::number(round) + "\r\n";
            expected += mark;
            // A key typed while the terminal is quiet is answered whoever reads.
            QTRY_VERIFY_WITH_TIMEOUT(child.output.endsWith(mark), 60000);
            child.process.write(QByteArray("k" + QByteArray::number(round) + "\r"));
            expected += QByteArray("got k" + QByteArray::number(round) + "\r\n");
        }
        QTRY_VERIFY_WITH_TIMEOUT(child.output.endsWith("END"), 60000);
        QCOMPARE(child.output.size(), expected.size() + 3);
        QVERIFY(child.output.startsWith(expected));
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
