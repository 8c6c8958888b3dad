/*
 * Checks how marker files named after session ids become turn-finished relays, from name sorting
 * to delivery, holding and dropping, and how the trace log is written. Two tests call the pure
 * triage and resolve functions; the watcher tests touch real files, start a watcher and let the
 * event loop run until a recording manager's relay count changes. Since the absence of a relay
 * can't be waited for, several tests touch a second session's marker afterwards and check the
 * first id once the second has been relayed. The trace path and host mode are process-wide, so
 * they are set and reset around each test.
 */
#include "DiagProbe.h"
#include "Host/HostMode.h"
#include "../Agent/ManualScheduler.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchEventTriage.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/SandboxOutbox.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_OrchEventsWatcherTest {
namespace {

// A file that can't be opened reads as empty text. A check that the trace contains something then
// fails, but a check that it lacks something passes even when no trace was written.
QString traceText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives the permission bits alone, or -1 when stat fails, so a missing file can't match an
// expected mode such as 0700.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// A watcher over its own folder, with the test's clock and timers.
struct WatchedFolder
{
    // Nothing here makes the orch-events folder itself: start() has to do it, and a test that
    // needs markers there earlier makes it first.
    QString dir = TestHome::makeDir(QStringLiteral("config")) + QStringLiteral("/orch-events");
    ManualScheduler clock;
    // Declared last so that this reference is released before the clock and the path, which the
    // watcher's callbacks reach through this struct.
    std::shared_ptr<OrchEventsWatcher> watcher;

    WatchedFolder()
    {
        OrchEventsWatcher::Options options;
        options.directory = dir;
        // Both callbacks capture this, so a WatchedFolder must stay where it was built and not be
        // copied or moved. Time passes for the watcher only when a test advances the clock.
        options.scheduler = [this](double seconds, std::function<void()> work) {
            clock.scheduler()(seconds, std::move(work));
        };
        options.clock = [this] { return clock.now(); };
        watcher = OrchEventsWatcher::make(options);
    }
    // Takes a bare id, so a test can also leave a marker for a session that is closed, not yet
    // restored or never existed.
    QString marker(const QUuid &id) const { return dir + QLatin1Char('/') + OrchEvents::canonicalName(id); }
};

} // namespace

// Markers in a real folder, watched through inotify, relayed to a recording manager that a
// host of the registry owns.
class OrchEventsWatcherTest : public QObject
{
    Q_OBJECT
    QString m_trace;

private Q_SLOTS:
    // Runs before each test function and each data row. Only the path is set: the file doesn't
    // exist until something is logged.
    void init()
    {
        m_trace = TestHome::makeDir(QStringLiteral("trace")) + QStringLiteral("/orch.trace");
        qputenv("QRVN_ORCH_TRACE", QFile::encodeName(m_trace));
    }
    // Runs after a failed test too, so neither the trace path nor host mode leaks into the next
    // one.
    void cleanup()
    {
        qunsetenv("QRVN_ORCH_TRACE");
        HostMode::setActive(false);
    }

    void triageSortsNames()
    {
        const QUuid a = QUuid::createUuid();
        const QString lower = a.toString(QUuid::WithoutBraces).toLower();
        const OrchEventTriage::Triage t = OrchEventTriage::triage(
            {OrchEvents::canonicalName(a), QStringLiteral("notes.txt"), lower,
             a.toString(QUuid::WithBraces), QStringLiteral(".DS_Store"), a.toString(QUuid::Id128)});
        // The canonical and the lower-case name both parse to the same id, and triage keeps both
        // in input order rather than merging them. The braced form and the 32 digits without
        // dashes are the same id too, yet count as junk.
        QCOMPARE(t.pending, (QList<QUuid>{a, a}));
        QCOMPARE(t.junk, (QStringList{"notes.txt", a.toString(QUuid::WithBraces), ".DS_Store", a.toString(QUuid::Id128)}));
    }

    void resolveSettlesHeldMarkers_data()
    {
        QTest::addColumn<bool>("expired");
        QTest::addColumn<QString>("expected"); // per pending a, b, c: D deliver, X drop, K keep
        QTest::newRow("hold running: unknown ones kept") << false << "DKD";
        QTest::newRow("hold over: unknown ones dropped") << true << "DXD";
    }
    void resolveSettlesHeldMarkers()
    {
        QFETCH(bool, expired);
        QFETCH(QString, expected);
        const QList<QUuid> pending{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
        // The live ids are a and c plus one that has no marker. That stranger must not turn up in
        // the result, and b, which isn't live, is the only one whose fate depends on expiry.
        const auto r = OrchEventTriage::resolve(pending, {pending[0], pending[2], QUuid::createUuid()}, expired);
        QString got;
        // An id found in none of the three lists gives '?', which matches no expected string, so a
        // lost marker fails the test.
        for (const QUuid &id : pending)
            got += r.deliver.contains(id) ? 'D' : r.drop.contains(id) ? 'X' : r.keep.contains(id) ? 'K' : '?';
        QCOMPARE(got, expected);
        QCOMPARE(r.deliver, (QList<QUuid>{pending[0], pending[2]}));
    }

    // Relay counts add up over the whole test: the worker's goes 1, 2, 3, 4 and the other
    // session's 1, 2, 3, so each expected number includes all the steps before it.
    void markersWhileWatchingReachTheirManagerOnce()
    {
        RecordingHost host;
        InstalledWindows windows({&host});
        Session *worker = host.manager.addSession(QStringLiteral("worker"));
        Session *other = host.manager.addSession(QStringLiteral("other"));
        WatchedFolder folder;
        folder.watcher->start();
        QVERIFY(folder.watcher->isWatching());
        // start() made this folder, and only its owner may list it or put markers in it.
        QCOMPARE(modeOf(folder.dir), 0700);

        QVERIFY(touch(folder.marker(worker->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(worker->id()), 1, 10000);
        QCOMPARE(host.manager.relayed.first().second, OrchestratorNotify::Event::turnFinished());
        // Polled, because the relay may be counted a moment before the marker is removed.
        QTRY_VERIFY(!QFile::exists(folder.marker(worker->id())));

        // Two turns before one scan leave one marker: one relay.
        folder.watcher->runBetweenScans([&] {
            touch(folder.marker(worker->id()));
            touch(folder.marker(worker->id()));
        });
        // A marker of another session, made after, shows when the first has been handled.
        QVERIFY(touch(folder.marker(other->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(other->id()), 1, 10000);
        // One relay from the first marker and one for the two touches together. A relay for each
        // touch would make it 3.
        QCOMPARE(host.manager.relaysFor(worker->id()), 2);

        // Junk made while watching goes, with a trace; a lower-case marker counts.
        QVERIFY(touch(folder.dir + QStringLiteral("/partial.tmp")));
        QVERIFY(touch(folder.dir + QLatin1Char('/') + worker->id().toString(QUuid::WithoutBraces).toLower()));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(worker->id()), 3, 10000);
        QTRY_VERIFY(!QFile::exists(folder.dir + QStringLiteral("/partial.tmp")));
        // Read without waiting, so the line must already be in the trace when the junk file is
        // gone.
        QVERIFY(traceText(m_trace).contains(QStringLiteral("[orch-notify] ignoring non-uuid event file: partial.tmp\n")));
        QVERIFY(traceText(m_trace).contains(QStringLiteral("[orch-notify] turn-finish event for session ")
                                            + OrchEvents::canonicalName(worker->id()) + QLatin1Char('\n')));

        // A sandboxed worker's marker comes in two moves, first under its staged name: a
        // scan between the two leaves it there, and the second move is relayed.
        const QString stagedName = SandboxOutbox::stagedName(OrchEvents::canonicalName(worker->id()));
        const QString staged = folder.dir + QLatin1Char('/') + stagedName;
        folder.watcher->runBetweenScans([&] { touch(staged); });
        // Its scan lists the staged file too, so by its relay every scan has seen it.
        QVERIFY(touch(folder.marker(other->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(other->id()), 2, 10000);
        QVERIFY(QFile::exists(staged));
        // QFile::rename refuses to replace an existing file, so this needs the worker's earlier
        // marker to be gone. It also means the watcher must notice a file renamed inside the
        // folder, not just a newly created one.
        QVERIFY(QFile::rename(staged, folder.marker(worker->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(worker->id()), 4, 10000);
        // A staged name isn't treated as junk: it is passed over without a trace line, unlike
        // partial.tmp above.
        QVERIFY(!traceText(m_trace).contains(stagedName));

        // One left behind by a worker killed between the two moves goes once it is old.
        {
            // The rename used up the first staged file, so a new one is made and its modification
            // time is set back 120 seconds. setFileTime needs an open file, and the block closes
            // it before the next marker is touched.
            QVERIFY(touch(staged));
            QFile left(staged);
            QVERIFY(left.open(QIODevice::ReadWrite));
            QVERIFY(left.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
        }
        // Brings a scan that starts after the time was set back, whatever an earlier scan saw
        // while the file still looked new.
        QVERIFY(touch(folder.marker(other->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(other->id()), 3, 10000);
        QTRY_VERIFY(!QFile::exists(staged));
    }

    void markerOfAClosedSessionIsUnmatched()
    {
        RecordingHost host;
        InstalledWindows windows({&host});
        Session *closed = host.manager.addSession(QStringLiteral("gone"));
        Session *sentinel = host.manager.addSession(QStringLiteral("sentinel"));
        // Copied first, because the id is needed long after the session is closed, when the
        // pointer may no longer be used.
        const QUuid closedID = closed->id();
        host.manager.closeSession(host.manager.sessions().indexOf(closed));
        WatchedFolder folder;
        folder.watcher->start();

        QVERIFY(touch(folder.marker(closedID)));
        QVERIFY(touch(folder.marker(sentinel->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(sentinel->id()), 1, 10000);
        QTRY_VERIFY(!QFile::exists(folder.marker(closedID)));
        QCOMPARE(host.manager.relaysFor(closedID), 0);
        bool recorded = false;
        // Matched by the session's id, so events of this kind from other sessions don't disturb
        // the check.
        for (const DiagEvent &e : DiagProbe::eventsOfKind(QStringLiteral("orch_event_unmatched")))
            recorded |= e.details().value(QStringLiteral("session")) == OrchEvents::canonicalName(closedID);
        QVERIFY(recorded);
        QVERIFY(traceText(m_trace).contains(QStringLiteral("no live session for turn-finish ")
                                            + OrchEvents::canonicalName(closedID)));
    }

    void launchTimeMarkersWaitForTheRestoreOrAreDropped()
    {
        RecordingHost host;
        InstalledWindows windows({&host});
        const QUuid restored = QUuid::createUuid();
        const QUuid phantom = QUuid::createUuid();
        WatchedFolder folder;
        // The markers must be there before start() to count as left from before the launch, so the
        // folder can't be left for start() to make.
        QVERIFY(QDir().mkpath(folder.dir));
        QVERIFY(touch(folder.marker(restored)));
        QVERIFY(touch(folder.marker(phantom)));
        QVERIFY(touch(folder.dir + QStringLiteral("/leftover.json")));
        // A baseline, as the probe may already hold such events; the check at the end looks for
        // exactly one more.
        const int droppedBefore = int(DiagProbe::eventsOfKind(QStringLiteral("orch_event_dropped")).size());

        folder.watcher->start();
        // Not polled: start() must clear old junk before it returns. Unlike junk that appears
        // while watching, it leaves no trace line.
        QVERIFY(!QFile::exists(folder.dir + QStringLiteral("/leftover.json")));
        QVERIFY(!traceText(m_trace).contains(QStringLiteral("leftover.json")));
        // The two are the restored and the phantom marker; leftover.json is not counted.
        QVERIFY(traceText(m_trace).contains(QStringLiteral("[orch-notify] holding 2 event(s) from before this launch\n")));
        // The one pending timer is the end of the hold. It runs on the manual clock, so the real
        // waits below can't use the hold up.
        QCOMPARE(folder.clock.pending(), 1);

        // The worker finishes again while held: still one marker, nothing relayed yet.
        QVERIFY(touch(folder.marker(restored)));
        Session *live = host.manager.addSession(QStringLiteral("sentinel"));
        QVERIFY(touch(folder.marker(live->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(live->id()), 1, 10000);
        // No session has this id yet, but a held marker stays in place instead of being handled as
        // unmatched, even when it is touched again.
        QVERIFY(host.manager.relaysFor(restored) == 0 && QFile::exists(folder.marker(restored)));

        // A restore that brings neither back keeps both while the hold runs.
        folder.watcher->deliverPendingAfterRestore();
        // A fresh session, so its count starts at 0 and reaching 1 proves that a scan ran after
        // the restore call.
        Session *probe = host.manager.addSession(QStringLiteral("probe"));
        QVERIFY(touch(folder.marker(probe->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(probe->id()), 1, 10000);
        QVERIFY(QFile::exists(folder.marker(restored)) && QFile::exists(folder.marker(phantom)));

        // The window restores the worker: delivered once, its file gone; the other stays held.
        host.manager.addSession(QStringLiteral("restored worker"), restored);
        folder.watcher->deliverPendingAfterRestore();
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(restored), 1, 10000);
        QVERIFY(!QFile::exists(folder.marker(restored)));
        QVERIFY(QFile::exists(folder.marker(phantom)));
        QVERIFY(traceText(m_trace).contains(QStringLiteral("delivering held turn-finish for ")
                                            + OrchEvents::canonicalName(restored)));

        // The timer set at start ends the hold: the phantom goes with one warning.
        folder.clock.advance(OrchEventsWatcher::holdSeconds);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(folder.marker(phantom)), 10000);
        // The restored marker was delivered before the hold ended, so the single new event reports
        // a count of 1, for the phantom alone.
        QTRY_COMPARE(int(DiagProbe::eventsOfKind(QStringLiteral("orch_event_dropped")).size()), droppedBefore + 1);
        QCOMPARE(DiagProbe::eventsOfKind(QStringLiteral("orch_event_dropped")).last().details().value("count"),
                 QStringLiteral("1"));
        QVERIFY(traceText(m_trace).contains(QStringLiteral("dropping phantom event ")
                                            + OrchEvents::canonicalName(phantom)));
        QCOMPARE(host.manager.relaysFor(phantom), 0);
        QCOMPARE(host.manager.relaysFor(restored), 1);
    }

    void hostModeUsesItsOwnFolder()
    {
        const QUuid id = QUuid::createUuid();
        const QString windowed = OrchEvents::eventFilePath(id);
        // eventFilePath follows the mode at the time of the call. The mode is switched back before
        // the first check, since a failing check returns from the test at once.
        HostMode::setActive(true);
        const QString hosted = OrchEvents::eventFilePath(id);
        HostMode::setActive(false);
        QVERIFY(windowed.endsWith(QStringLiteral("/.config/") + ProductIdentity::current().configDirName
                                  + QStringLiteral("/orch-events/") + OrchEvents::canonicalName(id)));
        // The suffix goes on the folder and not on the file: .../orch-events/ID becomes
        // .../orch-events-host/ID.
        QCOMPARE(hosted, QFileInfo(windowed).path() + QStringLiteral("-host/") + OrchEvents::canonicalName(id));

        // A windowed watcher never sees a marker in the host's folder.
        RecordingHost host;
        InstalledWindows windows({&host});
        Session *worker = host.manager.addSession(QStringLiteral("worker"));
        Session *sentinel = host.manager.addSession(QStringLiteral("sentinel"));
        // Made without options, so it watches the default folder, the one eventFilePath gives
        // while host mode is off.
        auto watcher = OrchEventsWatcher::make();
        watcher->start();
        QDir().mkpath(QFileInfo(hosted).path());
        QVERIFY(touch(QFileInfo(hosted).path() + QLatin1Char('/') + OrchEvents::canonicalName(worker->id())));
        QVERIFY(touch(OrchEvents::eventFilePath(sentinel->id())));
        QTRY_COMPARE_WITH_TIMEOUT(host.manager.relaysFor(sentinel->id()), 1, 10000);
        QCOMPARE(host.manager.relaysFor(worker->id()), 0);
    }

    void unwatchableFolderIsReportedAndStartCanRetry()
    {
        const QString base = TestHome::makeDir(QStringLiteral("blocked"));
        QVERIFY(touch(base + QStringLiteral("/file")));
        OrchEventsWatcher::Options options;
        // The path runs through a regular file, so the folder can't be made by any user, root
        // included; removing permissions would not stop root.
        options.directory = base + QStringLiteral("/file/orch-events");
        auto watcher = OrchEventsWatcher::make(options);
        watcher->start();
        QVERIFY(!watcher->isWatching());
        const QList<DiagEvent> events = DiagProbe::eventsOfKind(QStringLiteral("orch_events_unwatched"));
        QVERIFY(!events.isEmpty());
        // The log writes the home folder as "~".
        QCOMPARE(events.last().details().value(QStringLiteral("dir")),
                 QString(*options.directory).replace(TestHome::path(), QStringLiteral("~")));
        // toInt gives 0 for missing or non-numeric text, so this also proves that a real error
        // number was recorded.
        QVERIFY(events.last().details().value(QStringLiteral("errno")).toInt() > 0);
        QVERIFY(traceText(m_trace).contains(QStringLiteral("could not open events dir for watching: ")
                                            + *options.directory));

        // A second start after success only makes the folder again.
        WatchedFolder folder;
        folder.watcher->start();
        QVERIFY(QDir(folder.dir).removeRecursively());
        folder.watcher->start();
        // The folder was removed just before, so this mode shows that the second start() made it
        // again, with the same private permissions.
        QCOMPARE(modeOf(folder.dir), 0700);
        QVERIFY(folder.watcher->isWatching());
    }

    void traceCreatesItsFileThenAppends()
    {
        QVERIFY(!QFile::exists(m_trace));
        OrchTrace::log(QStringLiteral("first"));
        OrchTrace::log(QStringLiteral("second \u2014 line"));
        QCOMPARE(traceText(m_trace), QStringLiteral("[orch-notify] first\n[orch-notify] second \u2014 line\n"));
        // An empty path turns tracing off, and the change takes effect on the next log call, so
        // the third line is not written and the count stays at 2.
        qputenv("QRVN_ORCH_TRACE", "");
        OrchTrace::log(QStringLiteral("third"));
        QCOMPARE(traceText(m_trace).count(QLatin1Char('\n')), 2);
    }

    // The trace is often named in the shared /tmp, where another user can be at the name
    // first. Only a regular file of this user is written; a new one is private whatever
    // the umask.
    void traceWritesOnlyAFileOfItsOwn_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("nothing: a new private file") << QString();
        QTest::newRow("a link to another file") << QStringLiteral("link");
        QTest::newRow("a FIFO") << QStringLiteral("fifo");
        QTest::newRow("a file of another user") << QStringLiteral("foreign");
    }
    void traceWritesOnlyAFileOfItsOwn()
    {
        QFETCH(QString, planted);
        const QByteArray trace = QFile::encodeName(m_trace);
        // Only the link case creates this file; its text must be the same after the log call.
        const QString victim = TestHome::makeDir(QStringLiteral("victim")) + QStringLiteral("/rc");
        if (planted == QLatin1String("link")) {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("owner's\n") == 8);
            file.close();
            QVERIFY(::symlink(QFile::encodeName(victim).constData(), trace.constData()) == 0);
        } else if (planted == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(trace.constData(), 0666) == 0);
        } else if (planted == QLatin1String("foreign")) {
            // Skips before the umask is changed and the thread is started, so there is nothing to
            // undo.
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            QFile file(m_trace);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            // The mode lets everyone write, so permissions alone would not keep the notice out;
            // the file's owner has to be what counts.
            QVERIFY(::chmod(trace.constData(), 0666) == 0 && ::chown(trace.constData(), 65534, 65534) == 0);
        }

        // With this umask a file created with mode 0666 would end up 0644. Finding 0600 below
        // shows that the log asks for a private mode itself.
        const mode_t previous = ::umask(022);
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Logs on its own thread because opening a FIFO for writing can block until a reader
        // comes, which would hang the whole test run. The flag is shared by value, so it lives as
        // long as either side needs it.
        std::thread writer([done] {
            OrchTrace::log(QStringLiteral("a notice"));
            *done = true;
        });
        // Waited for by hand: the writer must be joined before a failure leaves the test.
        QDeadlineTimer deadline(20000);
        while (!done->load() && !deadline.hasExpired())
            QTest::qWait(20);
        ::umask(previous);
        // Read once and kept: after the reader below frees a blocked writer the flag turns true,
        // but the test must still fail.
        const bool returned = done->load();
        if (!returned) {
            // A reader lets the writer's open() return, so the test can end.
            const int reader = ::open(trace.constData(), O_RDONLY | O_NONBLOCK);
            writer.join();
            ::close(reader);
        } else {
            writer.join();
        }
        QVERIFY2(returned, "the trace's open() waited for a reader");

        // The FIFO case has no check here: that the log call returned is its whole result.
        if (planted.isEmpty()) {
            QCOMPARE(traceText(m_trace), QStringLiteral("[orch-notify] a notice\n"));
            QCOMPARE(modeOf(m_trace), 0600);
        } else if (planted == QLatin1String("link")) {
            QCOMPARE(traceText(victim), QStringLiteral("owner's\n"));
        } else if (planted == QLatin1String("foreign")) {
            // The planted file was empty and must still be; a trace line in it would mean another
            // user's file was written.
            QCOMPARE(traceText(m_trace), QString());
        }
    }
};

QRVN_TEST(OrchEventsWatcherTest)
} // namespace TestFile_OrchEventsWatcherTest

#include "OrchEventsWatcherTest.moc"
