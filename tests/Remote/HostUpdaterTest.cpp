/*
 * Runs the host updater from start to finish without ssh, with a scripted runner answering each
 * command by its kind. A Harness wires the updater to that runner, replaces its waits by an
 * immediate hop through the main queue, and collects what comes out: published states, reconnects
 * and the completion. A test scripts the answers that matter to it, calls start(), waits in
 * finished() for the completion, and then compares the order of commands with the states. The last
 * test uses the real runner, with a command that is refused before a program could start.
 */
#include "DiagProbe.h"
#include "ScriptedHostCommandRunner.h"
#include "TestRegistry.h"

#include "Platform/NotificationCenter.h"
#include "Remote/RemoteHostReport.h"
#include "Remote/RemoteHostReportCache.h"

#include <QtTest>

namespace TestFile_HostUpdaterTest {
namespace {
using Kind = HostUpdateState::Kind;
using Result = ProcessRunner::Result;

using Runner = ScriptedHostCommandRunner;
Result ok(const QString &out = QString()) { return Runner::ok(out); }
Result exited(int code, const QString &err = QString()) { return Runner::exited(code, err); }
Result timedOut() { return Runner::timedOut(); }
QString hello(const QString &fingerprint) { return Runner::hello(fingerprint); }

// Used on both sides: the scripted host reports it, and by default the updater expects it, so an
// unscripted run succeeds.
const QString kFingerprint = QStringLiteral("abc123@2026-12-01T10:00:00Z");

// The updater's callbacks hold a pointer to this object, so it stays where it was created. The
// runner is declared before the updater because the updater's constructor takes it.
struct Harness
{
    std::shared_ptr<Runner> runner = std::make_shared<Runner>();
    int delays = 0;
    QList<double> delaySeconds;
    HostUpdater updater;
    QList<QUuid> reconnected;
    // A copy and not a reference: the runner's list keeps growing after the reconnect, and the
    // test needs to know how far it had come at that moment.
    QStringList reconnectOrder; // the runner's commands so far when reconnect ran
    QList<HostUpdateState> published;
    std::optional<HostUpdateState> completed;
    int completions = 0;

    // The argument is the fingerprint this build claims to have, an empty one meaning none. The
    // host's side stays at kFingerprint unless a test scripts its hello.
    explicit Harness(const QString &expected = kFingerprint)
        : updater(runner,
                  [this](double seconds, std::function<void()> work) {
                      ++delays;
                      delaySeconds << seconds;
                      // Notes the requested seconds but runs the work as soon as the main queue
                      // gets to it, so twelve attempts take no real time. Queueing it also lets
                      // the updater's current call return first, as a true delay would.
                      MainQueue::async(std::move(work));
                  },
                  12, [expected] { return expected; })
    {
        runner->fingerprint = kFingerprint;
        updater.reconnect = [this](const QUuid &id) {
            reconnected << id;
            reconnectOrder = runner->ran;
        };
        // The notification carries only the host's id, so the state is looked up and copied at
        // once. It must already be stored when the notification is sent, or there would be nothing
        // to dereference, and a later lookup would find a newer state.
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(HostUpdater::didChangeNotification), &updater, &updater, [this](const Notification &n) {
                published << *updater.state(n.userInfo.value(QStringLiteral("hostID")).value<QUuid>());
            });
    }

    // The id is fixed so that tests can look up states and cached reports under it without passing
    // it around.
    static RemoteHost host()
    {
        RemoteHost entry;
        entry.id = QUuid::fromString(QStringLiteral("{6F1C2B0A-1111-4222-8333-944445555666}"));
        entry.name = QStringLiteral("box");
        entry.host = QStringLiteral("box.local");
        entry.user = QStringLiteral("ann");
        return entry;
    }

    // Completions are counted as well as stored, since a second call would simply overwrite the
    // first state and go unseen.
    void start(const RemoteHost &entry = host())
    {
        updater.update(entry, {QStringLiteral("/opt/q/quorvane"), QStringLiteral("1.2.3"), kFingerprint},
                       QStringLiteral("ExecStart=\"__BIN__\" host\n"), QStringLiteral("/home/me"),
                       QStringLiteral("com.example.q"), [this](const HostUpdateState &state) {
                           completed = state;
                           ++completions;
                       });
    }

    // Gives up after five seconds. It returns at once if an earlier run has left its state in
    // completed, so a second run on the same harness has to clear that first.
    bool finished() { return QTest::qWaitFor([this] { return completed.has_value(); }, 5000); }
};
}


// The updater's course against a scripted host: the states it publishes, each way it
// can fail, the hello retries and the stale scan.
class HostUpdaterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void succeedsThroughEveryStep()
    {
        Harness h;
        // Only lines of the form "stale" and a number count: the noise between them is skipped,
        // leaving the pids 501 and 502.
        h.runner->script[QStringLiteral("stale")] = {ok(QStringLiteral("stale 501\nnoise\nstale 502\n"))};
        h.start();
        QVERIFY(h.finished());
        // The order matters: the copy is checked before the service file is written, and the
        // restart comes after both, so a broken copy is found while the old service is still
        // untouched.
        QCOMPARE(h.runner->ran, QStringList({"env", "prepare", "copy", "check", "unit", "restart", "hello", "stale"}));
        QStringList summaries;
        for (const HostUpdateState &state : std::as_const(h.published))
            summaries << state.summary();
        const QString warning = QStringLiteral(
            "The windowed Quorvane on the host (pid 501, 502) still runs the previous build \u2014 the app was "
            "replaced underneath it. Quit and reopen it there.");
        // Restart and wait have wording of their own and show no count. The stale scan publishes
        // nothing itself: its findings are added to the final line, so success is not announced
        // until the scan has answered.
        QCOMPARE(summaries, QStringList({"Checking the host\u2026 (1/7)", "Preparing folders\u2026 (2/7)",
                                         "Copying quorvane 1.2.3\u2026 (3/7)", "Checking the copy\u2026 (4/7)",
                                         "Writing the service\u2026 (5/7)", "Host restarting\u2026",
                                         "Waiting for the host to answer\u2026", "Host updated. " + warning}));
        QCOMPARE(*h.completed, HostUpdateState::succeeded(kFingerprint, {501, 502}));
        QCOMPARE(h.completions, 1);
        // The pool reconnects once, before the stale scan runs.
        QCOMPARE(h.reconnected, QList<QUuid>{Harness::host().id});
        QCOMPARE(h.reconnectOrder.last(), QStringLiteral("hello"));
    }

    // The check made before the update said host mode was not installed; once the new
    // build answers, the kept report says it responds, with the host's build.
    void refreshesTheLastCheck()
    {
        RemoteHostReport before;
        before.home = QStringLiteral("/home/ann");
        before.hostMode = RemoteHostReport::HostModeCheck::notInstalled(QStringLiteral("~/q"));
        // Stored under the harness host's id, which is where the updater's result has to land. The
        // check that follows makes sure the old report really says "not installed", as the last
        // check of this test would otherwise pass for nothing.
        RemoteHostReportCache::shared().store(Harness::host().id, before);
        QVERIFY(RemoteHostReportCache::shared().report(Harness::host().id)->summaryLines().join('\n').contains(
            QLatin1String("not installed")));
        Harness h;
        h.start();
        QVERIFY(h.finished());
        QCOMPARE(h.completed->kind, Kind::succeeded);
        const std::optional<RemoteHostReport> after = RemoteHostReportCache::shared().report(Harness::host().id);
        QVERIFY(after && after->hostMode);
        QVERIFY(after->hostMode->isUsable());
        QCOMPARE(after->hostFingerprint, std::optional<QString>(kFingerprint));
        // The refresh changes what it learned about host mode and keeps the rest of the earlier
        // report, such as the home folder.
        QCOMPARE(after->home, before.home);
        QVERIFY2(!after->summaryLines().join('\n').contains(QLatin1String("not installed")),
                 qPrintable(after->summaryLines().join('\n')));
    }

    void failures_data()
    {
        // Names the command that gets the scripted answers. The commands before it get the
        // runner's normal ones, so the update arrives at this step in the usual way.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<Result>>("answers");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("message");
        // False in the rows where the environment check itself fails, true for every later step:
        // the service log is fetched only once that first command has given a usable answer.
        QTest::addColumn<bool>("withLogTail");

        const QString noSsh = QStringLiteral("cannot reach the host over ssh (BatchMode \u2014 is your key installed?)");
        // Appended to whatever a failed restart reported, be it an error text or a timeout.
        const QString advice = QStringLiteral(
            ". The host service could not be started. Host mode runs as a systemd user service: log in on the "
            "host, or let the service run without a login there (loginctl enable-linger), and try again.");
        QTest::newRow("environment timed out") << "env" << QList<Result>{timedOut()} << "Checking the host"
                                               << "timed out" << false;
        // Of several lines, the first that is not blank becomes the message: the empty line before
        // it and "more" after it are dropped.
        QTest::newRow("key refused") << "env" << QList<Result>{exited(255, "\nPermission denied (publickey).\nmore")}
                                     << "Checking the host" << "Permission denied (publickey)." << false;
        QTest::newRow("ssh failed silently") << "env" << QList<Result>{exited(255)} << "Checking the host" << noSsh
                                             << false;
        // Exit code 0 is not enough. Neither line has the shape of "/home/ann 1000 sparc64 12", so
        // the check fails with the same message as an ssh that printed nothing.
        QTest::newRow("nothing usable printed") << "env" << QList<Result>{ok("hello there\nnot a home 1 x y\n")}
                                                << "Checking the host" << noSsh << false;
        // The third field is the processor type. It is compared with the type this build was made
        // for, and a mismatch stops the update before a folder is made on the host.
        QTest::newRow("another CPU") << "env" << QList<Result>{ok("/home/ann 1000 sparc64 12\n")} << "Checking the host"
                                     << "This build is for " + HostInstallPlan::buildArch() + "; the host is sparc64."
                                     << false;
        QTest::newRow("rsync missing") << "prepare"
                                       << QList<Result>{exited(1, "rsync is missing on the host: install it there "
                                                                  "(sudo apt install rsync)")}
                                       << "Preparing folders"
                                       << "rsync is missing on the host: install it there (sudo apt install rsync)"
                                       << true;
        QTest::newRow("copy timed out") << "copy" << QList<Result>{timedOut()} << "Copying quorvane 1.2.3"
                                        << "timed out" << true;
        // With nothing on stderr the exit code has to serve as the message.
        QTest::newRow("copy failed silently") << "copy" << QList<Result>{exited(23)} << "Copying quorvane 1.2.3"
                                              << "exit 23" << true;
        QTest::newRow("loader failed")
            << "check"
            << QList<Result>{exited(127, "quorvane: error while loading shared libraries: libQt6Core.so.6: cannot open")}
            << "Checking the copy" << "quorvane: error while loading shared libraries: libQt6Core.so.6: cannot open"
            << true;
        QTest::newRow("unit refused") << "unit" << QList<Result>{exited(1, "bad unit")} << "Writing the service"
                                      << "bad unit" << true;
        QTest::newRow("restart failed") << "restart" << QList<Result>{exited(1, "Failed to connect to bus")}
                                        << "Restarting the host" << "Failed to connect to bus" + advice << true;
        QTest::newRow("restart timed out") << "restart" << QList<Result>{timedOut()} << "Restarting the host"
                                           << "timed out" + advice << true;
        // One scripted answer stands for all twelve attempts here, as the body of the test counts
        // that many. The message follows from that answer: with no output the host "did not
        // answer", with any other reply it "still reports another build".
        QTest::newRow("no answer") << "hello" << QList<Result>{ok()} << "Waiting for the host"
                                   << "the host did not answer" << true;
        // The message quotes at most 120 characters of the reply. The shorter replies in the rows
        // below are expected in full.
        const QString other = hello(QStringLiteral("zzz@2020-01-01T00:00:00Z")).trimmed();
        QTest::newRow("another build") << "hello" << QList<Result>{ok(other)} << "Waiting for the host"
                                       << "the host still reports another build (" + other.left(120) + ")" << true;
        const QString event = QStringLiteral(R"({"code":"no_host","error":"no socket at /run/x","event":"error"})");
        QTest::newRow("relay error event") << "hello" << QList<Result>{ok(event + "\n")} << "Waiting for the host"
                                           << "the host still reports another build (" + event + ")" << true;
        const QString refused = QStringLiteral(R"({"id":1,"ok":false,"error":"send hello first"})");
        QTest::newRow("hello refused") << "hello" << QList<Result>{ok(refused)} << "Waiting for the host"
                                       << "the host still reports another build (" + refused + ")" << true;
        // The old host, still running after a restart that did not take, names no build.
        const QString unnamed = QStringLiteral(R"({"id":1,"ok":true,"result":{"protocol":1}})");
        QTest::newRow("a host that names no build") << "hello" << QList<Result>{ok(unnamed)} << "Waiting for the host"
                                                    << "the host still reports another build (" + unnamed + ")" << true;
        // A reply that says ok but has no result object does not count as a greeting, so it is
        // retried and in the end quoted like a refusal.
        const QString noResult = QStringLiteral(R"({"id":1,"ok":true})");
        QTest::newRow("ok without result") << "hello" << QList<Result>{ok(noResult)} << "Waiting for the host"
                                           << "the host still reports another build (" + noResult + ")" << true;
    }

    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QList<Result>, answers);
        QFETCH(QString, step);
        QFETCH(QString, message);
        QFETCH(bool, withLogTail);
        // Diagnostic events pile up over the rows of one process, so the test compares with the
        // count from before and expects exactly one more.
        const qsizetype eventsBefore = DiagProbe::eventsOfKind(QStringLiteral("host_update_failed")).size();
        Harness h;
        h.runner->script[kind] = answers;
        h.start();
        QVERIFY(h.finished());
        QCOMPARE(h.completed->kind, Kind::failed);
        QCOMPARE(h.completed->step, step);
        QCOMPARE(h.completed->message, message);
        // The two lines are the scripted runner's answer to the tail command. If the log is not
        // fetched, the field stays empty.
        QCOMPARE(h.completed->logTail, withLogTail ? QStringLiteral("host started\nhost stopped") : QString());
        QCOMPARE(h.runner->ran.contains(QStringLiteral("tail")), withLogTail);
        // The state handed to the completion is also the last one published, so a window and the
        // caller see the same end.
        QCOMPARE(h.published.last(), *h.completed);
        QCOMPARE(h.completions, 1);
        // A failed update must not send the pool back to a host whose new build has not been
        // confirmed.
        QVERIFY(h.reconnected.isEmpty());
        // Nothing after the failing command runs but the log tail.
        QCOMPARE(h.runner->ran.last(), withLogTail ? QStringLiteral("tail") : kind);
        if (kind == QLatin1String("hello")) {
            // Twelve attempts with a wait between each pair make eleven waits: none comes before
            // the first attempt or after the last. The first wait asks for one second.
            QCOMPARE(h.runner->ran.count(QStringLiteral("hello")), 12);
            QCOMPARE(h.delays, 11);
            QCOMPARE(h.delaySeconds.first(), 1.0);
        }
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("host_update_failed")).size(), eventsBefore + 1);
    }

    void invalidEntryRunsNothing()
    {
        Harness h;
        RemoteHost entry = Harness::host();
        // Port 0 makes the entry invalid. The updater must find this itself before it builds a
        // command, and pass on the entry's own validation text.
        entry.port = 0;
        h.start(entry);
        QVERIFY(h.finished());
        QCOMPARE(h.completed->step, QStringLiteral("Checking host"));
        QCOMPARE(h.completed->message, *entry.validationError());
        QVERIFY(h.completed->logTail.isEmpty());
        QVERIFY(h.runner->ran.isEmpty());
        // The failure is the only state published: no "running" goes before it, so a window never
        // shows a first step that did not take place.
        QCOMPARE(h.published.size(), 1);
    }

    // Which hello replies end the wait: only a reply with a result object naming this
    // build, or any such reply when this build has no fingerprint.
    void helloReplies_data()
    {
        // The fingerprint this build claims. In the rows with an empty one there is nothing to
        // compare with, so the first real greeting ends the wait.
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QList<Result>>("replies");
        QTest::addColumn<int>("hellos");
        QTest::addColumn<QString>("fingerprint");
        // The first reply is empty and the second names another build, so both are retried. The
        // third matches, which makes three hellos.
        QTest::newRow("matching at the third try")
            << kFingerprint << QList<Result>{ok(), ok(hello("old@1")), ok(hello(kFingerprint))} << 3 << kFingerprint;
        QTest::newRow("host without fingerprint tried again")
            << kFingerprint << QList<Result>{ok(R"({"id":1,"ok":true,"result":{"protocol":1}})"), ok(hello(kFingerprint))}
            << 2 << kFingerprint;
        // The value is the number 7 and not a string, so it is treated like a missing fingerprint
        // and the host is asked again.
        QTest::newRow("numeric fingerprint counts as none")
            << kFingerprint << QList<Result>{ok(R"({"id":1,"ok":true,"result":{"fingerprint":7}})"), ok(hello(kFingerprint))}
            << 2 << kFingerprint;
        QTest::newRow("this build without fingerprint takes any answer")
            << "" << QList<Result>{ok(hello("other@2"))} << 1 << "other@2";
        // Even without a fingerprint to compare, silence and an error event are no greeting. The
        // third reply is the first with a result, and its "x@1" is what the update reports.
        QTest::newRow("this build without fingerprint still needs an answer")
            << "" << QList<Result>{ok(), ok(R"({"event":"error","code":"no_host"})"), ok(hello("x@1"))} << 3 << "x@1";
        // Blank lines printed by a login shell before the reply must not cost an attempt.
        QTest::newRow("greeting lines before the reply")
            << kFingerprint << QList<Result>{ok("\n\n" + hello(kFingerprint))} << 1 << kFingerprint;
    }

    void helloReplies()
    {
        QFETCH(QString, expected);
        QFETCH(QList<Result>, replies);
        QFETCH(int, hellos);
        QFETCH(QString, fingerprint);
        Harness h(expected);
        h.runner->script[QStringLiteral("hello")] = replies;
        h.start();
        QVERIFY(h.finished());
        QCOMPARE(h.completed->kind, Kind::succeeded);
        QCOMPARE(h.completed->fingerprint, fingerprint);
        QCOMPARE(h.runner->ran.count(QStringLiteral("hello")), hellos);
        // Each attempt is published as a verifying state with its number, counted from 1: three
        // hellos must give 1, 2, 3, with no gap and no repeat.
        QList<int> attempts;
        for (const HostUpdateState &state : std::as_const(h.published)) {
            if (state.kind == Kind::verifying)
                attempts << state.attempt;
        }
        QList<int> wanted;
        for (int i = 1; i <= hellos; ++i)
            wanted << i;
        QCOMPARE(attempts, wanted);
    }

    void secondUpdateWhileRunningIsIgnored()
    {
        Harness h;
        h.start();
        // The first state is in place as soon as update() returns, before the event loop runs. A
        // second call made right after it can therefore be recognised as a duplicate.
        QCOMPARE(h.updater.state(Harness::host().id)->kind, Kind::running);
        const qsizetype publishedBefore = h.published.size();
        int secondCompletions = 0;
        // The arguments are empty, so the running update would visibly go wrong if it took them
        // over. The call is dropped whole: it publishes nothing, and its completion is not called
        // even when the first update ends.
        h.updater.update(Harness::host(), {}, {}, {}, {}, [&](const HostUpdateState &) { ++secondCompletions; });
        QCOMPARE(h.published.size(), publishedBefore);
        QVERIFY(h.finished());
        QCOMPARE(secondCompletions, 0);
        QCOMPARE(h.runner->ran.count(QStringLiteral("env")), 1);
        // Once finished, an update starts anew from the first step.
        h.completed.reset();
        h.start();
        QCOMPARE(h.published.last(), HostUpdateState::running(QStringLiteral("Checking the host"), 1, 7));
        QVERIFY(h.finished());
        // One environment check for each of the two real runs, none for the ignored call.
        QCOMPARE(h.runner->ran.count(QStringLiteral("env")), 2);
    }

    void runnerRefusesAnUnsafeEntry()
    {
        // A command built for an entry that must not reach ssh never starts a program.
        RemoteHost entry = Harness::host();
        entry.host = QStringLiteral("-oProxyCommand=x");
        const HostInstallPlan::Command command = HostInstallPlan::environmentCommand(entry, QStringLiteral("/home/me"));
        QVERIFY(!command.refusal.isEmpty());
        std::optional<Result> got;
        // The answer is awaited and not read directly, as the runner may deliver it after run()
        // has returned.
        ProcessHostCommandRunner().run(command, [&](const Result &result) { got = result; });
        QTRY_VERIFY(got.has_value());
        // No program can exit with -1, so this code marks a command that was never started. The
        // refusal takes the place of stderr, where the updater looks for its message.
        QCOMPARE(got->exitCode, -1);
        QCOMPARE(got->stdErr, command.refusal);
    }
};

QRVN_TEST(HostUpdaterTest)
} // namespace TestFile_HostUpdaterTest

#include "HostUpdaterTest.moc"
