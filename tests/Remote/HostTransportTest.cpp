/*
 * Drives both host transports over real descriptors and real child processes, since what matters
 * here is the timing of threads, streams and exits. A transport gets the two handlers of a
 * Recorder at start, and the test thread then polls the recorder until the expected bytes or the
 * end have come. The data rows vary how a link ends, while the test bodies hold to one rule: after
 * a start that worked come the data, then a single close report, then silence. The last tests run
 * without a transport and check the line picked from ssh's stderr and the command line built for
 * ssh.
 */
#include "FakeTool.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/DescriptorWrite.h"
#include "ProcessRunner.h"
#include "Remote/FDHostTransport.h"
#include "Remote/RemoteCommand.h"
#include "Remote/SSHHostTransport.h"

#include <QProcess>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace TestFile_HostTransportTest {
namespace {
// What a transport reported, from whichever thread it reported it.
struct Recorder
{
    // Handlers may run on a transport's thread while the test polls, so they write the other
    // fields under this lock. The tests read reason without it, but only after closeCount() has
    // returned 1: onClose() sets both in one locked section, so the reason is complete by then.
    std::mutex lock;
    QByteArray data;
    int closes = 0;
    std::optional<QString> reason;
    bool dataAfterClose = false;

    // The handler keeps a bare pointer to this recorder, so the recorder must outlive the
    // transport. The tests declare it first, which makes it the last to be destroyed. A chunk that
    // arrives when closes is above zero sets dataAfterClose for good, as nothing clears it.
    HostTransport::DataHandler onData()
    {
        return [this](const QByteArray &chunk) {
            std::lock_guard guard(lock);
            if (closes)
                dataAfterClose = true;
            data += chunk;
        };
    }
    // Counts the reports instead of noting that one came, so that a second report shows up as 2.
    // The reason kept is that of the latest report.
    HostTransport::CloseHandler onClose()
    {
        return [this](const std::optional<QString> &why) {
            std::lock_guard guard(lock);
            ++closes;
            reason = why;
        };
    }
    int closeCount()
    {
        std::lock_guard guard(lock);
        return closes;
    }
    QByteArray received()
    {
        std::lock_guard guard(lock);
        return data;
    }
};

// A stand-in for ssh: the script, run with /bin/sh.
QString fakeSsh(const QByteArray &body)
{
    // Gives each script a folder of its own, fake-ssh-1, fake-ssh-2 and so on, so that one data
    // row does not overwrite the script of another in the same run.
    static int n = 0;
    return FakeTool::write(TestHome::makeDir(QStringLiteral("fake-ssh-%1").arg(++n)) + QStringLiteral("/ssh"), body);
}

// Shell text that puts 10240 x's on stderr, more than the transport reads back. The echo ends the
// long line, so a message printed next stands on a line of its own, and the closing "; " lets the
// caller append further commands directly.
QString tenKiB()
{
    return QStringLiteral("head -c 10240 /dev/zero | tr '\\0' 'x' >&2; echo >&2; ");
}
}

// The byte links to a host: a socket pair behind the FD transport, child processes
// behind the ssh transport, and the words of the ssh line of the host link.
class HostTransportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writeAll()
    {
        int fds[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        // An empty array is a success with nothing to send. No reader runs yet, so the call must
        // not wait for one.
        QVERIFY(DescriptorWrite::writeAll(fds[0], QByteArray()));
        const QByteArray big(300 * 1024, 'q'); // more than one socket buffer: written in parts
        // The reader has to run beside the write: 307200 bytes do not fit the socket's buffer, and
        // a blocking write without a reader would wait forever. An early end of the stream breaks
        // the loop and then shows as a wrong size.
        std::thread reader([fd = fds[1], size = big.size()] {
            QByteArray got;
            char buffer[65536];
            while (got.size() < size) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got.append(buffer, n);
            }
            QCOMPARE(got.size(), size);
        });
        QVERIFY(DescriptorWrite::writeAll(fds[0], big));
        // The join comes before the close because the thread still reads from this descriptor
        // until it has counted all the bytes.
        reader.join();
        ::close(fds[1]);
        // A closed peer is a failure, not the end of the process.
        QVERIFY(!DescriptorWrite::writeAll(fds[0], "after the peer left"));
        ::close(fds[0]);

        int pipeFds[2];
        QVERIFY(::pipe(pipeFds) == 0);
        ::close(pipeFds[0]);
        // A pipe is tried as well as a socket because the usual way to suppress SIGPIPE, a flag to
        // send(), works on sockets only. By default the signal would end the whole test process
        // before a result could be checked.
        QVERIFY(!DescriptorWrite::writeAll(pipeFds[1], "to a pipe nobody reads"));
        ::close(pipeFds[1]);
    }

    // Chunks arrive as they come, writes go out in order, and the end is reported once,
    // without a reason, whoever ends the link.
    void fdTransport_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("peer closes") << "peer";
        QTest::newRow("closed twice here") << "close twice";
        QTest::newRow("write to a peer that left") << "write fails";
    }
    void fdTransport()
    {
        QFETCH(QString, ending);
        int fds[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        Recorder recorder;
        // One socket serves both directions, so the same descriptor is passed for reading and for
        // writing. The test closes only the other end, fds[1].
        auto transport = std::make_unique<FDHostTransport>(fds[0], fds[0]);
        // start() answers with an error text or nothing, so the negation reads as "started".
        QVERIFY(!transport->start(recorder.onData(), recorder.onClose()));

        transport->write("one\n");
        transport->write("two\n");
        QByteArray got;
        char buffer[64];
        // A stream keeps no message borders: the two writes may come as one read of 8 bytes or as
        // several smaller ones. The loop collects until the 8 bytes of "one\ntwo\n" are there, and
        // the comparison then checks their order.
        while (got.size() < 8) {
            const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
            QVERIFY(n > 0);
            got.append(buffer, n);
        }
        QCOMPARE(got, QByteArray("one\ntwo\n"));
        QVERIFY(DescriptorWrite::writeAll(fds[1], "from the host\n"));
        // The handler may run on another thread some time after the write, hence a comparison that
        // retries.
        QTRY_COMPARE(recorder.received(), QByteArray("from the host\n"));

        if (ending == "peer") {
            ::close(fds[1]);
        } else if (ending == "close twice") {
            transport->close();
            transport->close();
            ::close(fds[1]);
        } else {
            ::shutdown(fds[1], SHUT_RD);
            // The peer has stopped reading but its descriptor is still open, so the link ends
            // through the failing write and not through an end of stream. That is why fds[1] is
            // closed at the bottom for this case only.
            transport->write(QByteArray(512 * 1024, 'w'));
        }
        QTRY_COMPARE(recorder.closeCount(), 1);
        QCOMPARE(recorder.reason, std::optional<QString>());
        // After the end, a write, another close and the destructor must all pass quietly. The
        // short wait gives a wrong second report time to arrive before the count is compared
        // again.
        transport->write("dropped");
        transport->close();
        transport.reset();
        QTest::qWait(50);
        QCOMPARE(recorder.closeCount(), 1);
        QVERIFY(!recorder.dataAfterClose);
        if (ending == "write fails")
            ::close(fds[1]);
    }

    // The transport's end waits for a hand-over under way, and none comes after it: the
    // reader thread outlives the transport, and at quit a late one met the application's
    // teardown.
    void fdTransportEndWaitsForTheReader()
    {
        int fds[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        QSemaphore entered;
        QSemaphore proceed;
        // Set by the thread that destroys the transport, read by the handlers and by the test
        // thread, hence atomic.
        std::atomic<bool> ended{false};
        std::atomic<int> lateCalls{0};
        auto transport = std::make_unique<FDHostTransport>(fds[0], fds[0]);
        QVERIFY(!transport->start(
            [&](const QByteArray &) {
                entered.release();
                proceed.acquire();
                // Read after the wait, not before it: if the destructor did not wait for this
                // call, ended would be true by now, and even the first hand-over would count as
                // late.
                if (ended)
                    ++lateCalls;
            },
            [&](const std::optional<QString> &) {
                if (ended)
                    ++lateCalls;
            }));
        QVERIFY(DescriptorWrite::writeAll(fds[1], "one\n"));
        // Makes sure the first hand-over is inside the handler before the second line is sent and
        // the transport is destroyed. Without this the destructor could run before the reader had
        // delivered anything, and the test would prove nothing.
        QVERIFY(entered.tryAcquire(1, 10000));
        QVERIFY(DescriptorWrite::writeAll(fds[1], "two\n"));

        std::thread ending([&] {
            transport.reset();
            ended = true;
        });
        QTest::qWait(200);
        // Kept in a variable and checked only at the end: a failing QVERIFY returns at once, which
        // here would leave the handler blocked and the thread unjoined.
        const bool held = !ended; // by the hand-over under way
        // One permit frees the blocked call. The second is for a hand-over of "two\n", should one
        // come, so that it is counted as late and does not hang the test.
        proceed.release(2);
        ending.join();
        QTest::qWait(200); // the reader sees the end of the stream now
        ::close(fds[1]);
        QVERIFY(held);
        QCOMPARE(lateCalls.load(), 0);
    }

    // The end comes once stdout has ended and the child has exited, in either order, with
    // the last line of what it printed on stderr.
    void sshEnd_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("stdoutData");
        QTest::addColumn<QString>("reason");
        // Closing stdout with exec while the shell runs on separates the two ends: the stream is
        // over, yet the reason is still being printed. Reporting at the end of stdout would miss
        // "the last words".
        QTest::newRow("10 KiB of stderr after stdout ended")
            << QStringLiteral("echo out; exec 1>&-; ") + tenKiB() + QStringLiteral("echo 'the last words' >&2")
            << QByteArray("out\n") << QStringLiteral("the last words");
        QTest::newRow("10 KiB of stderr before stdout ends")
            << tenKiB() + QStringLiteral("echo 'said first' >&2; exec 2>&-; sleep 0.3; echo out")
            << QByteArray("out\n") << QStringLiteral("said first");
        QTest::newRow("warning, then refused, then a line feed")
            << QStringLiteral("printf 'Warning: Permanently added x to the list of known hosts.\\r\\n"
                              "ssh: connect to host x port 22: Connection refused\\n' >&2; exit 255")
            << QByteArray() << QStringLiteral("ssh: connect to host x port 22: Connection refused");
        // ssh's last line is the same for a changed key and a key never met: the reason
        // tells them apart, so the window can say which.
        QTest::newRow("changed host key")
            << QStringLiteral("printf '@@@@@@@@@@@\\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\\n"
                              "Offending ED25519 key in /k:1\\nHost key verification failed.\\n' >&2; exit 255")
            << QByteArray() << SSHHostTransport::keyChangedReason();
        QTest::newRow("unknown host key")
            << QStringLiteral("printf 'No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict "
                              "checking.\\nHost key verification failed.\\n' >&2; exit 255")
            << QByteArray() << SSHHostTransport::keyUnknownReason();
        QTest::newRow("only blank lines and spaces") << QStringLiteral("printf '\\n   \\n\\t\\n' >&2; exit 1")
                                                     << QByteArray() << QString();
        // The reverse case: the shell exits at once, but its background child inherited stdout and
        // prints half a second later. A report made at the exit would lose "late". The row also
        // shows that exit code 0 still comes with a reason if stderr holds text.
        QTest::newRow("exits before stdout ends")
            << QStringLiteral("(sleep 0.5; echo late) & echo early; echo 'gone' >&2; exit 0")
            << QByteArray("early\nlate\n") << QStringLiteral("gone");
    }
    void sshEnd()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, stdoutData);
        QFETCH(QString, reason);
        Recorder recorder;
        SSHHostTransport transport(fakeSsh(script.toUtf8()), {QStringLiteral("-o"), QStringLiteral("BatchMode=yes")});
        QVERIFY(!transport.start(recorder.onData(), recorder.onClose()));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.closeCount(), 1, 10000);
        QCOMPARE(recorder.received(), stdoutData);
        // The column is a plain string, so an empty one stands for "no reason". Output of blanks
        // alone must give no reason at all, not an empty one.
        QCOMPARE(recorder.reason, reason.isEmpty() ? std::optional<QString>() : std::optional<QString>(reason));
        QVERIFY(!recorder.dataAfterClose);
    }

    // Only the last 4096 bytes are read, even where that cuts a character in two.
    void sshStderrTail()
    {
        Recorder recorder;
        // 3000 characters of two bytes and the x make 6001 bytes. The last 4096 start at offset
        // 1905, which is odd and so the second byte of a character.
        SSHHostTransport transport(fakeSsh("i=0; while [ $i -lt 3000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done;"
                                           " printf 'x' >&2"),
                                   {});
        QVERIFY(!transport.start(recorder.onData(), recorder.onClose()));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.closeCount(), 1, 10000);
        QVERIFY(recorder.reason);
        // The orphaned byte becomes one replacement character, the next 4094 bytes make 2047 whole
        // characters, and the x is the last: 1 + 2047 + 1 = 2049. There is no line feed in the
        // output, so the entire tail counts as the last line.
        QCOMPARE(recorder.reason->size(), 2049);
        QCOMPARE(recorder.reason->front(), QChar(QChar::ReplacementCharacter));
        QCOMPARE(recorder.reason->mid(1, 2047), QString(2047, QChar(0xE9)));
        QVERIFY(recorder.reason->endsWith(QLatin1Char('x')));
    }

    // The script answers each line it reads and would loop for as long as its stdin stays open, so
    // it is the call to close() that ends it here. A write after the end must be dropped without a
    // further answer or a crash.
    void sshWriteAndClose()
    {
        Recorder recorder;
        SSHHostTransport transport(fakeSsh("while read line; do echo \"got $line\"; done"), {});
        QVERIFY(!transport.start(recorder.onData(), recorder.onClose()));
        transport.write("ping\n");
        QTRY_COMPARE(recorder.received(), QByteArray("got ping\n"));
        // SIGTERM ends the child; its end is reported as usual.
        transport.close();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.closeCount(), 1, 10000);
        transport.write("after the end\n");
        QTest::qWait(50);
        QCOMPARE(recorder.received(), QByteArray("got ping\n"));
    }

    // The link's ssh gets the environment of the remote tabs, not the application's own:
    // a variable only the application has stays behind, the agent socket goes along.
    void sshEnvironment()
    {
        const QByteArray agentBefore = qgetenv("SSH_AUTH_SOCK");
        // Kept apart from the value because unset and empty differ: putting back an empty value
        // would leave the variable set where it did not exist before.
        const bool hadAgent = qEnvironmentVariableIsSet("SSH_AUTH_SOCK");
        // A failing check returns from the middle of the test, so the restoring hangs on the scope
        // and not on the last line.
        const auto restore = qScopeGuard([&] {
            if (hadAgent)
                qputenv("SSH_AUTH_SOCK", agentBefore);
            else
                qunsetenv("SSH_AUTH_SOCK");
        });
        qputenv("QRVN_APP_ONLY_MARKER", "leaked");
        qputenv("SSH_AUTH_SOCK", "/tmp/agent.sock");
        Recorder recorder;
        SSHHostTransport transport(fakeSsh("env; exit 0"), {});
        // The marker is present while the transport is built and gone before the start. An
        // environment copied whole at construction would therefore still carry it and show it in
        // the output.
        qunsetenv("QRVN_APP_ONLY_MARKER");
        QVERIFY(!transport.start(recorder.onData(), recorder.onClose()));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.closeCount(), 1, 10000);
        const QString printed = QString::fromUtf8(recorder.received());
        QVERIFY2(!printed.contains(QLatin1String("QRVN_APP_ONLY_MARKER")), qPrintable(printed));
        QVERIFY2(printed.contains(QLatin1String("SSH_AUTH_SOCK=/tmp/agent.sock")), qPrintable(printed));
        // Checked in one direction only, since a shell may add variables of its own, such as PWD.
        // Each pair the transport names must have reached the child.
        const QMap<QString, QString> env = transport.environment();
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            QVERIFY2(printed.contains(it.key() + QLatin1Char('=') + it.value()), qPrintable(it.key()));
        QCOMPARE(env, RemoteCommand::sshEnvironment(ProcessRunner::currentEnvironment()));
    }

    // A program that cannot be started is reported through the return value alone. The close
    // handler stays silent, so a caller must handle this error itself and not wait for an end.
    void sshLaunchFailure()
    {
        Recorder recorder;
        SSHHostTransport transport(TestHome::path() + QStringLiteral("/no/such/ssh"), {});
        const std::optional<QString> error = transport.start(recorder.onData(), recorder.onClose());
        QVERIFY(error);
        QVERIFY2(error->contains(QLatin1String("No such file or directory")), qPrintable(*error));
        QTest::qWait(50);
        QCOMPARE(recorder.closeCount(), 0);
    }

    void lastLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("one line") << "refused" << "refused";
        QTest::newRow("spaces around the last") << "first\n  second \t" << "second";
        // Line separator, next line and paragraph separator count as breaks like a line feed. The
        // text ends in one, which leaves an empty last piece that is passed over in favour of "c".
        QTest::newRow("unicode breaks") << QStringLiteral("a\u2028b\u0085c\u2029") << "c";
        QTest::newRow("carriage returns") << "warning\r\nlast\r\n" << "last";
    }
    void lastLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(SSHHostTransport::lastLine(text), line);
    }

    // The remote command, as the far shell runs it: the host-mode executable of the app
    // folder, given the one argument host-attach.
    void hostAttachCommand_data()
    {
        QTest::addColumn<QString>("appPath");
        QTest::addColumn<QString>("folder"); // under the far HOME
        // The outer spaces are dropped, while the apostrophe belongs to the folder name and must
        // survive the quoting.
        QTest::newRow("quote and spaces around") << QStringLiteral(" ~/Apps/It's ") << QStringLiteral("Apps/It's");
        QTest::newRow("space inside") << QStringLiteral("~/With Space/q") << QStringLiteral("With Space/q");
        // Both must reach the far shell as plain characters. If it expanded them, $x would vanish
        // and `id` would turn into that command's output, and the path would not exist.
        QTest::newRow("dollar and backquote") << QStringLiteral("~/$x`id`") << QStringLiteral("$x`id`");
    }
    void hostAttachCommand()
    {
        QFETCH(QString, appPath);
        QFETCH(QString, folder);
        const QString home = TestHome::makeDir(QStringLiteral("far-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        // The fake executable prints the path it was started by and all its arguments joined, so a
        // wrong folder, a split path or an extra word changes the output.
        FakeTool::write(home + '/' + folder + QStringLiteral("/current/quorvane"), "printf '%s|%s' \"$0\" \"$*\"");
        const QString command = RemoteCommand::hostAttachCommand(appPath);
        QVERIFY(command.startsWith(QLatin1String("echo; exec ")));
        QProcess sh;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only the child sees this HOME. The ~ of the app path has to be resolved by the shell
        // that runs the command, not by the process that builds it.
        env.insert("HOME", home);
        sh.setProcessEnvironment(env);
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        QVERIFY(sh.waitForFinished(10000));
        // The leading line feed comes from the echo in front of exec.
        QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()),
                 QLatin1Char('\n') + home + '/' + folder + QStringLiteral("/current/quorvane|host-attach"));
    }

    void hostAttachArguments()
    {
        RemoteHost host;
        host.id = QUuid::createUuid();
        host.host = QStringLiteral("build-box");
        host.user = QStringLiteral("dev");
        host.hostAppPath = QStringLiteral("   ");
        const RemoteCommand::SshLine line = RemoteCommand::hostAttachSSHArguments(host, TestHome::path());
        QVERIFY2(line.ok(), qPrintable(line.refusal));
        const QStringList options{"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30",
                                  "-o", "ServerAliveCountMax=3", "-o", "ConnectTimeout=10"};
        QCOMPARE(line.arguments.mid(0, options.size()), options);
        // The line ends in destination, "--" and remote command, in that order, so these are found
        // by counting from the end. What stands between the fixed options and the destination is
        // left open.
        QCOMPARE(line.arguments.at(line.arguments.size() - 3), QStringLiteral("dev@build-box"));
        QCOMPARE(line.arguments.at(line.arguments.size() - 2), QStringLiteral("--"));
        // An app path of spaces counts as none: the default folder.
        QCOMPARE(line.arguments.last(), RemoteCommand::hostAttachCommand(host.effectiveHostAppPath()));
        QVERIFY(host.effectiveHostAppPath().startsWith(QLatin1String("~/")));

        // A destination that starts with a dash would be read by ssh as an option. The line is
        // refused and its argument list left empty, so there is nothing to run even if the refusal
        // is overlooked.
        host.host = QStringLiteral("-oProxyCommand=evil");
        const RemoteCommand::SshLine refused = RemoteCommand::hostAttachSSHArguments(host, TestHome::path());
        QVERIFY(!refused.ok());
        QVERIFY(refused.arguments.isEmpty());
    }
};

QRVN_TEST(HostTransportTest)
} // namespace TestFile_HostTransportTest

#include "HostTransportTest.moc"
