/*
 * Runs real children, mostly through /bin/sh, and checks what ProcessRunner reports about them:
 * exit code, captured bytes and text, time-outs, launch failures and the thread that receives the
 * result. runAndWait blocks and returns the Result, while run returns the pid at once and hands
 * the Result to a callback later, so its tests poll in the event loop. Recorded diagnostics are
 * read from captured stderr, and leftovers are looked for in /proc and with waitid. Those last
 * checks cover the whole test process, so a thread or child from elsewhere would upset them.
 */
#include "ProcessRunner.h"
#include "StderrCapture.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace TestFile_ProcessRunnerTest {
// Diagnostics events are mirrored to the system log; with this set the mirror also goes
// to stderr, where the tests read which events a call recorded.
static const bool g_logToStderr = [] {
    qputenv("QRVN_LOG_STDERR", "1");
    return true;
}();

namespace {
int countOf(const QString &text, const QString &kind)
{
    return int(text.count(kind));
}

int threadCount()
{
    // The kernel keeps one directory per thread here; without NoDotAndDotDot the count would be
    // two too high.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Gone, or an orphan zombie waiting for an init that does not reap: either way not running.
bool processRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may itself contain ")" or blanks, so the last ")"
    // is searched for. In "123 (sleep) Z 1" it is at 10 and the state letter at 12.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

bool haveZombieChild()
{
    // Must start as zero: with WNOHANG the call also succeeds when children exist but none has
    // ended, and si_pid then stays 0.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so looking does not take the exit status away from the
    // code that has to reap it.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false; // ECHILD: no children at all
    return info.si_pid != 0;
}
}

class ProcessRunnerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // An ignored signal stays ignored across exec, so without this line the SIGPIPE row below
    // would pass even if the runner did not restore the default.
    void initTestCase() { ::signal(SIGPIPE, SIG_IGN); } // as the application does

    void completedChildren_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("rawOut");
        QTest::addColumn<QString>("textOut");
        QTest::addColumn<QByteArray>("rawErr");
        QTest::newRow("exit status") << "echo hi; echo oops >&2; exit 3" << 3 << QByteArray("hi\n")
                                     << "hi\n" << QByteArray("oops\n");
        // The raw bytes stay as they are, while in the text each of the two bad bytes becomes
        // U+FFFD: four bytes, four characters.
        QTest::newRow("invalid UTF-8 is kept, not emptied")
            << "printf '\\377ab\\303'" << 0 << QByteArray("\xff" "ab\xc3") << QStringLiteral("\uFFFDab\uFFFD")
            << QByteArray();
        QTest::newRow("valid UTF-8") << "printf 'caf\\303\\251'" << 0 << QByteArray("caf\xc3\xa9")
                                     << QStringLiteral("caf\u00e9") << QByteArray();
        // With an inherited terminal or an open pipe, cat would wait for input; the null device
        // ends it at once.
        QTest::newRow("stdin is the null device") << "cat; echo done" << 0 << QByteArray("done\n")
                                                  << "done\n" << QByteArray();
        // head closes the pipe after three bytes. With SIGPIPE ignored, yes would get a write
        // error instead and complain on stderr, which must be empty here.
        QTest::newRow("SIGPIPE is not ignored in the child")
            << "yes | head -c 3" << 0 << QByteArray("y\ny") << "y\ny" << QByteArray();
    }
    void completedChildren()
    {
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, rawOut);
        QFETCH(QString, textOut);
        QFETCH(QByteArray, rawErr);
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", script}, std::nullopt, std::nullopt, 60.0);
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(r.rawStdOut, rawOut);
        QCOMPARE(r.stdOut, textOut);
        QCOMPARE(r.rawStdErr, rawErr);
        QCOMPARE(r.timedOut, false);
    }

    // One pipe for both streams keeps the order in which the child wrote them.
    void mergedStreamsKeepTheirOrder()
    {
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 4"},
                                                 std::nullopt, std::nullopt, 60.0, ProcessRunner::Streams::merged);
        QCOMPARE(r.exitCode, 4);
        QCOMPARE(r.stdOut, QStringLiteral("one\ntwo\nthree\n"));
        QCOMPARE(r.rawStdErr, QByteArray());
    }

    // Several megabytes on both streams at once: neither pipe may stall the other.
    void largeOutputOnBothStreams()
    {
        // Both writers run at once and print far more than a pipe holds, so reading one stream to
        // its end before the other would block. A plain wait returns 0, hence the exit code.
        const auto r = ProcessRunner::runAndWait(
            "/bin/sh", {"-c", "yes aaaaaaa | head -c 6000000 & yes bbb | head -c 3000000 >&2; wait"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.timedOut, false);
        QCOMPARE(r.rawStdOut.size(), 6000000);
        QCOMPARE(r.rawStdErr.size(), 3000000);
        QCOMPARE(r.stdOut.size(), 6000000);
        QVERIFY(r.rawStdOut.startsWith("aaaaaaa\naaaaaaa\n"));
    }

    void directoryAndEnvironment()
    {
        const QString dir = TestHome::makeDir("cwd");
        // The map has no PATH either; the shell finds env and sort through its built-in default
        // path.
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", "pwd; env | sort"}, dir,
                                                 ProcessRunner::Environment{{"ONLY", "this"}});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.stdOut.split('\n', Qt::SkipEmptyParts);
        // Without PWD in its environment the shell prints the resolved folder, so symbolic links
        // in the test folder's path have to be resolved here as well.
        QCOMPARE(lines.value(0), QDir(dir).canonicalPath());
        QVERIFY2(lines.contains("ONLY=this"), qPrintable(r.stdOut));
        QVERIFY2(!lines.contains("HOME=" + qEnvironmentVariable("HOME")), "environment must be exactly the map");

        const auto inherited = ProcessRunner::runAndWait("/bin/sh", {"-c", "echo \"$HOME\""});
        QCOMPARE(inherited.stdOut, qEnvironmentVariable("HOME") + "\n");
    }

    void launchFailures_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("inError");
        const QString file = TestHome::path() + "/plain-file";
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        QTest::newRow("missing executable") << "/nonexistent/tool" << QString() << "/nonexistent/tool";
        QTest::newRow("a file where the folder should be")
            << "/bin/true" << file << "cannot start '/bin/true' in";
        // "No such file" from the system does not say whether the program or the folder is
        // missing, so the message must name the folder.
        QTest::newRow("missing working folder")
            << "/bin/true" << TestHome::path() + "/no/such/dir" << "no/such/dir";
        // An existing directory passes a mere existence check but cannot be executed.
        QTest::newRow("folder is not executable") << TestHome::path() << QString() << TestHome::path();
    }
    void launchFailures()
    {
        QFETCH(QString, executable);
        QFETCH(QString, directory);
        QFETCH(QString, inError);
        const std::optional<QString> dir = directory.isEmpty() ? std::nullopt : std::optional(directory);
        StderrCapture capture;
        const auto r = ProcessRunner::runAndWait(executable, {"--version"}, dir);
        // No child ran, so -1 is the runner's own value, and stdErr carries its message instead of
        // anything a program printed.
        QCOMPARE(r.exitCode, -1);
        QCOMPARE(r.stdOut, QString());
        QVERIFY2(r.stdErr.contains(inError), qPrintable(r.stdErr));
        QCOMPARE(r.timedOut, false);
        QCOMPARE(countOf(capture.text(), "process_launch_failed"), 1);
    }

    // The asynchronous form never calls back from inside run(), also when the launch
    // fails, and calls back exactly once on the main thread when given no context.
    void asyncLaunchFailureCompletesLaterOnMainThread()
    {
        StderrCapture capture;
        int calls = 0;
        QThread *calledOn = nullptr;
        ProcessRunner::Result got;
        const qint64 pid = ProcessRunner::run("/nonexistent/tool", {}, std::nullopt, std::nullopt,
                                              std::nullopt, nullptr, [&](const ProcessRunner::Result &r) {
                                                  ++calls;
                                                  calledOn = QThread::currentThread();
                                                  got = r;
                                              });
        QCOMPARE(pid, qint64(-1));
        QCOMPARE(calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000);
        QCOMPARE(calledOn, qApp->thread());
        QCOMPARE(got.exitCode, -1);
        QVERIFY(!got.stdErr.isEmpty());
        QCOMPARE(countOf(capture.text(), "process_launch_failed"), 1);
        // Leaves room for a second, unwanted call before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(calls, 1);
    }

    // With a number of bytes to keep, each stream keeps only its last bytes, however much
    // the child prints, and says whether it lost its start.
    void keptBytesKeepTheTail_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<bool>("outCut");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<bool>("errCut");
        // Rebuilds what seq prints, 2688895 bytes in all. The last 100000 are 14285 whole lines of
        // 7 bytes and 5 bytes of the line before, so the expected tail starts inside a line: the
        // cut counts bytes, not lines.
        QByteArray numbers;
        for (int i = 1; i <= 400000; ++i)
            numbers += QByteArray::number(i) + '\n';
        QTest::newRow("far more than kept") << "seq 1 400000; echo tail >&2" << numbers.right(100000) << true
                                            << QByteArray("tail\n") << false;
        QTest::newRow("on standard error") << "seq 1 400000 >&2" << QByteArray() << false << numbers.right(100000)
                                           << true;
        // The edge of the limit: a stream of exactly 100000 bytes has lost nothing and must not be
        // marked as cut.
        QTest::newRow("exactly as much as kept")
            << "head -c 100000 /dev/zero | tr '\\0' k" << QByteArray(100000, 'k') << false << QByteArray() << false;
    }
    void keptBytesKeepTheTail()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, out);
        QFETCH(bool, outCut);
        QFETCH(QByteArray, err);
        QFETCH(bool, errCut);
        std::optional<ProcessRunner::Result> result;
        // The final argument is the limit, and it applies to each stream by itself: the first row
        // cuts standard output and leaves standard error whole.
        ProcessRunner::run("/bin/sh", {"-c", script}, std::nullopt, std::nullopt, 60.0, nullptr,
                           [&](const ProcessRunner::Result &r) { result = r; }, qsizetype(100000));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
        QCOMPARE(result->exitCode, 0);
        QCOMPARE(result->rawStdOut, out);
        QCOMPARE(result->stdOut, QString::fromUtf8(out));
        QCOMPARE(result->stdOutCut, outCut);
        QCOMPARE(result->rawStdErr, err);
        QCOMPARE(result->stdErrCut, errCut);
    }

    void asyncCompletesOnContextThread()
    {
        QThread worker;
        worker.start();
        QObject context;
        context.moveToThread(&worker);
        // Written on the worker thread and polled from the test thread, hence the atomics.
        std::atomic<int> calls = 0;
        std::atomic<QThread *> calledOn = nullptr;
        QString out;
        // The shell prints its own pid, which must be the one returned, so no other process may
        // stand between the runner and the child.
        const qint64 pid = ProcessRunner::run("/bin/sh", {"-c", "echo $$"}, std::nullopt, std::nullopt, 30.0,
                                              &context, [&](const ProcessRunner::Result &r) {
                                                  calledOn = QThread::currentThread();
                                                  out = r.stdOut;
                                                  // Raised last on purpose: once the test thread sees
                                                  // 1, calledOn and the plain string out have been
                                                  // written and may be read.
                                                  ++calls;
                                              });
        QVERIFY(pid > 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 30000);
        QCOMPARE(calledOn.load(), &worker);
        QCOMPARE(out.trimmed().toLongLong(), pid);
        // The thread must have ended before the locals go out of scope, because destroying a
        // running QThread aborts the program.
        worker.quit();
        worker.wait();
    }

    void asyncContextDestroyedFirstSkipsCompletion()
    {
        int calls = 0;
        auto *context = new QObject;
        const qint64 first = ProcessRunner::run("/bin/sh", {"-c", "sleep 0.3"}, std::nullopt, std::nullopt,
                                                30.0, context, [&](const ProcessRunner::Result &) { ++calls; });
        QVERIFY(first > 0);
        // The child still sleeps for 0.3 s, so the context is gone before there is any result to
        // deliver.
        delete context;
        // A second call that ends only once the first child has been reaped, so the first
        // call's delivery is already posted when this one's arrives.
        bool later = false;
        // kill -0 sends nothing and succeeds while the pid exists, even as a zombie, so the loop
        // ends only after the reaping. The last half second gives the first delivery time to be
        // posted.
        ProcessRunner::run("/bin/sh",
                           {"-c", QString("while kill -0 %1 2>/dev/null; do sleep 0.05; done; sleep 0.5").arg(first)},
                           std::nullopt, std::nullopt, 60.0, nullptr,
                           [&](const ProcessRunner::Result &) { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, 30000);
        QCOMPARE(calls, 0);
    }

    void timeouts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<double>("limit");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("timeoutDetail");
        // exec puts sleep in the shell's place, so the signal hits the child itself. The expected
        // code is the bare signal number, 15, not the 143 a shell would report.
        QTest::newRow("sleep past 1 s ends by SIGTERM") << "exec sleep 60" << 1.0 << int(SIGTERM) << "1";
        // Only the recorded number loses its fraction; the child still gets its 2.9 s, as the
        // elapsed time in the test shows.
        QTest::newRow("2.9 s is recorded as 2") << "exec sleep 60" << 2.9 << int(SIGTERM) << "2";
        // The shell ignores SIGTERM and so do the sleeps it starts, so only the SIGKILL that
        // follows can end the loop.
        QTest::newRow("SIGTERM ignored: SIGKILL")
            << "trap '' TERM; while :; do sleep 0.1; done" << 1.0 << int(SIGKILL) << "1";
    }
    void timeouts()
    {
        QFETCH(QString, script);
        QFETCH(double, limit);
        QFETCH(int, exitCode);
        QFETCH(QString, timeoutDetail);
        StderrCapture capture;
        QElapsedTimer clock;
        clock.start();
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", "echo before; " + script},
                                                 std::nullopt, std::nullopt, limit);
        QVERIFY(r.timedOut);
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(r.stdOut, QString("before\n"));
        // Allows 50 ms for timer rounding: with a limit of 2.9 the call must take at least 2850
        // ms.
        QVERIFY(clock.elapsed() >= qint64(limit * 1000) - 50);
        const QString log = capture.text();
        QCOMPARE(countOf(log, "process_timeout"), 1);
        // \W+ accepts whatever punctuation stands between key and value, and \b keeps a wanted "1"
        // from matching "10".
        QVERIFY2(log.contains(QRegularExpression("timeout_s\\W+" + timeoutDetail + "\\b")), qPrintable(log));
        QCOMPARE(countOf(log, "process_unkillable"), 0);
        QVERIFY(!haveZombieChild());
    }

    // A time-out ends what the child started as well, so a login shell's tool cannot
    // outlive it and keep the pipes open; even one that ignores SIGTERM.
    void timeoutEndsTheWholeGroup()
    {
        const auto r = ProcessRunner::runAndWait(
            "/bin/sh",
            {"-c", "sleep 600 & echo $!; (trap '' TERM; exec sleep 600) & echo $!; wait"},
            std::nullopt, std::nullopt, 1.0);
        QVERIFY(r.timedOut);
        // Both pids were printed before the time-out, and a timed-out result still holds that
        // output, which is how the test learns what to look for.
        const QStringList pids = r.stdOut.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(pids.size(), 2);
        for (const QString &pid : pids)
            QTRY_VERIFY_WITH_TIMEOUT(!processRunning(pid.toLongLong()), 30000);
    }

    // Without a time-out the grandchild is left alone, but the caller is not held by it.
    void grandchildHoldingThePipe()
    {
        QElapsedTimer clock;
        clock.start();
        // The shell ends at once, but the background sleep inherits both pipes, so neither stream
        // reaches its end for 600 s.
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", "echo started; sleep 600 & echo $! >&2"});
        QVERIFY(clock.elapsed() < 60000);
        // True although no limit was given and the child ended by itself: here it says that the
        // streams were not read to their end. The child's own exit code is still reported.
        QVERIFY(r.timedOut);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.stdOut, QString()); // cut short, so no misleading fragment
        QCOMPARE(r.rawStdOut, QByteArray("started\n"));
        const qint64 grandchild = r.rawStdErr.trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        QVERIFY(processRunning(grandchild));
        ::kill(pid_t(grandchild), SIGKILL);
    }

    void noTimeLimitWaitsForTheEnd()
    {
        // The counterpart to the test above: while the child itself still runs, a silence of 3 s
        // must not be taken for an abandoned pipe.
        const auto r = ProcessRunner::runAndWait("/bin/sh", {"-c", "sleep 3; echo late"});
        QCOMPARE(r.timedOut, false);
        QCOMPARE(r.stdOut, QString("late\n"));
    }

    void noThreadOrZombieLeftBehind()
    {
        const int before = threadCount();
        int done = 0;
        for (int i = 0; i < 8; ++i)
            ProcessRunner::run("/bin/sh", {"-c", "echo x"}, std::nullopt, std::nullopt, 10.0, nullptr,
                               [&](const ProcessRunner::Result &) { ++done; });
        // Blocking calls are made right behind the eight asynchronous ones, so both forms must
        // reap their own children without disturbing each other.
        for (int i = 0; i < 8; ++i)
            ProcessRunner::runAndWait("/bin/true", {});
        QTRY_COMPARE_WITH_TIMEOUT(done, 8, 30000);
        // Polled, because a helper thread may end a little after its result was delivered. Fewer
        // than before is fine, as an earlier test's thread may have been counted.
        QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= before, 30000);
        QVERIFY(!haveZombieChild());
    }

    void diagDetails_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("arg0");
        const QString forty(40, 'a');
        QTest::newRow("plain") << "/usr/bin/git" << QStringList{"status", "-s"} << "git" << "status";
        QTest::newRow("no arguments") << "/usr/bin/git" << QStringList{} << "git" << QString();
        QTest::newRow("40 characters") << "/bin/x" << QStringList{forty} << "x" << forty;
        // One character over the limit drops the argument altogether; it is not shortened to 40.
        QTest::newRow("41 characters") << "/bin/x" << QStringList{forty + "b"} << "x" << QString();
        // An argument with a blank in it is left out even when short, while the executable's name
        // is still recorded.
        QTest::newRow("space") << "/bin/zsh" << QStringList{"-c command -v"} << "zsh" << QString();
        // A path without a last component gives "?" as the name, and the argument is still judged
        // on its own.
        QTest::newRow("no last component") << "/" << QStringList{"-l"} << "?" << "-l";
        QTest::newRow("empty") << "" << QStringList{} << "?" << QString();
    }
    void diagDetails()
    {
        QFETCH(QString, executable);
        QFETCH(QStringList, arguments);
        QFETCH(QString, exe);
        QFETCH(QString, arg0);
        const auto d = ProcessRunner::diagDetails(executable, arguments);
        QCOMPARE(d.value("exe"), exe);
        // A null arg0 in the table means the key must be missing, which value() alone could not
        // tell from a key with an empty value.
        QCOMPARE(d.contains("arg0"), !arg0.isNull());
        QCOMPARE(d.value("arg0"), arg0);
    }
};

QRVN_TEST(ProcessRunnerTest)
} // namespace TestFile_ProcessRunnerTest

#include "ProcessRunnerTest.moc"
