/*
 * Runs the host runtime against real folders, lock files and JSON lists under a test directory,
 * and checks the events it sends, the files it leaves and which runtime holds a project. Tests
 * that need a runtime build their own, and a second one on the same config directory, or a lock
 * file taken directly, plays another process. A recording peer registered as a client collects
 * what is sent. The last tests need no runtime: they check the stop decision and the
 * four-character codes purely from input to output.
 */
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/FileLock.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Host/HostTerminationPolicy.h"
#include "Host/ProjectLock.h"
#include "SessionPersistence.h"

#include <QJsonArray>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_HostRuntimeProjectsTest {
// The slots share no fields, so each test sets up all it needs. A failed QVERIFY or QCOMPARE
// returns from the slot at once, which leaves cleanup to the destructors of its locals.
class HostRuntimeProjectsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // An owner notice names its session only when the identifier is "<type>-<UUID>".
    void notices_data()
    {
        // An empty type and session mean that the notice must carry neither key.
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("session");
        // Written in lower case while the expected session is upper case, so the rows show that
        // the runtime settles on one spelling. The UUID has dashes of its own, so only the first
        // dash of the identifier may separate the type from it.
        const QString id = "0f8e3c2a-5b7d-4e1f-9a6c-3d2b1e0f4a5c";
        QTest::newRow("lower-case session UUID") << "finished-" + id << "finished" << id.toUpper();
        QTest::newRow("upper-case session UUID") << "attention-" + id.toUpper() << "attention" << id.toUpper();
        QTest::newRow("no dash") << "finished" << "" << "";
        QTest::newRow("second part is not a UUID") << "finished-soon" << "" << "";
        // QUuid parses the braced form too, so a successful parse alone is not enough to accept
        // the second part.
        QTest::newRow("braced UUID") << "finished-{" + id + "}" << "" << "";
        // A valid UUID does not help when the type before it is empty.
        QTest::newRow("nothing before the dash") << "-" + id << "" << "";
    }
    void notices()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, type);
        QFETCH(QString, session);
        HostRuntime runtime;
        const auto peer = std::make_shared<RecordingPeer>();
        runtime.registerClient(peer);
        runtime.ownerNotice("Done", "worker finished", identifier);
        QCOMPARE(peer->sent.size(), 1);
        // The identifier is expected back exactly as given, even where the session taken from it
        // changes case.
        QJsonObject expected{{"event", "notice"}, {"title", "Done"}, {"body", "worker finished"}, {"identifier", identifier}};
        if (!session.isEmpty()) {
            expected.insert("type", type);
            expected.insert("session", session);
        }
        // Compares the whole object, so a stray key, such as an empty "type", fails as well as a
        // missing one.
        QCOMPARE(peer->sent.at(0), expected);
    }

    // A project left without tabs loses its sessions file at a save or a close, so a tab
    // closed just before a stop does not come back at the next start.
    void savingWithoutTabsClearsTheFile_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("save at stop") << false;
        QTest::newRow("close") << true;
    }
    void savingWithoutTabsClearsTheFile()
    {
        // The same stale file is set up for both rows; only the call that has to clear it differs.
        QFETCH(bool, close);
        const QString root = TestHome::makeDir("runtime-save");
        const QString configDir = root + "/config";
        const QString project = root + "/p";
        QDir().mkpath(project);
        SessionPersistence persistence(configDir);
        HostRuntime runtime(configDir, &persistence);
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(project, true)));
        // Written straight to disk after the project is open, so the runtime has not loaded it as
        // a tab: the file holds one session while the project has none.
        SessionPersistence::SavedSession stale;
        stale.name = "closed just before";
        stale.agentType = "codex";
        persistence.write({project, {stale}});
        // Without this check the last one would also pass if the write had produced no file.
        QVERIFY(QFileInfo::exists(persistence.sessionsPath(project)));
        // closeProject returns an optional error, so an empty result means that the close
        // succeeded.
        if (close)
            QVERIFY(!runtime.closeProject(project));
        else
            runtime.saveAll();
        QVERIFY(!QFileInfo::exists(persistence.sessionsPath(project)));
    }

    // The list file holds open paths in opening order; ~ and trailing slashes are one
    // project, and "/a//b" takes the lock "/a/b" takes.
    void pathsAndLocks()
    {
        const QString root = TestHome::makeDir("runtime-paths");
        const QString configDir = root + "/config";
        QDir().mkpath(root + "/a");
        QDir().mkpath(root + "/b");
        HostRuntime runtime(configDir, nullptr);
        const auto peer = std::make_shared<RecordingPeer>();
        runtime.registerClient(peer);
        // Opened with a trailing slash, but listed and later closed without it.
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(root + "/a/", true)));
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(root + "/b", true)));
        QCOMPARE(HostRuntime::savedProjectPaths(configDir), (QStringList{root + "/a", root + "/b"}));
        // Another host runtime in another process would see "/a" held under either form.
        HostRuntime other(configDir, nullptr);
        // A flock belongs to the open file description, not to the process, so two runtimes in one
        // process still shut each other out. The doubled slash must lead to the same lock file, or
        // this open would succeed.
        const std::variant<HostProject *, HostError> twice = other.openProject(root + "//a", false);
        QVERIFY(std::holds_alternative<HostError>(twice));
        QCOMPARE(std::get<HostError>(twice).kind(), HostError::Kind::projectLocked);

        QVERIFY(!runtime.closeProject(root + "/a"));
        QCOMPARE(HostRuntime::savedProjectPaths(configDir), (QStringList{root + "/b"}));
        QCOMPARE(peer->sent.last(), (QJsonObject{{"event", "project.closed"}, {"project", QString(root + "/a")}}));
        // The root is the exception to dropping trailing slashes: stripping its only one would
        // leave an empty path.
        QCOMPARE(HostRuntime::normalizedProjectPath("/"), QString("/"));
        QCOMPARE(HostRuntime::normalizedProjectPath("~/x//"), QDir::homePath() + "/x");
    }

    // A folder reached through a symbolic link is the folder itself: a second runtime (as
    // another process would be) that names it the other way finds it held.
    void linkedFolderTakesTheSameLock_data()
    {
        // Both columns are appended to the test root, and they are two spellings of one folder.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("folder, then a link to it") << "/real/p" << "/link-to-p";
        QTest::newRow("link to it, then the folder") << "/link-to-p" << "/real/p";
        // Here the link is a parent and the last component is a plain folder, so checking only the
        // last component for a link would miss it.
        QTest::newRow("folder, then through a linked parent") << "/real/p" << "/link-to-real/p";
    }
    void linkedFolderTakesTheSameLock()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QString root = TestHome::makeDir("runtime-linked");
        const QString configDir = root + "/config";
        QVERIFY(QDir().mkpath(root + "/real/p"));
        QVERIFY(QFile::link(root + "/real/p", root + "/link-to-p"));
        QVERIFY(QFile::link(root + "/real", root + "/link-to-real"));
        HostRuntime runtime(configDir, nullptr);
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(root + first, false)));
        // Shares the config directory, from which the lock path is derived together with the
        // project path; with another directory the two runtimes would not meet at one lock.
        HostRuntime other(configDir, nullptr);
        const std::variant<HostProject *, HostError> twice = other.openProject(root + second, false);
        QVERIFY(std::holds_alternative<HostError>(twice));
        QCOMPARE(std::get<HostError>(twice).kind(), HostError::Kind::projectLocked);
        // Once the first lets it go, the other spelling opens it.
        QVERIFY(!runtime.closeProject(root + first));
        // Shows that the earlier refusal came from the held lock and not from the spelling.
        QVERIFY(std::holds_alternative<HostProject *>(other.openProject(root + second, false)));
    }

    // In one host the other spelling names the project it has open, and a saved list that
    // holds both (written before links were resolved) opens it once, with nothing waiting.
    void linkedFolderOpenInThisHost()
    {
        const QString root = TestHome::makeDir("runtime-linked-here");
        const QString configDir = root + "/config";
        // The config directory is made by hand because the list is written before any runtime
        // exists.
        QVERIFY(QDir().mkpath(root + "/real/p") && QDir().mkpath(configDir));
        QVERIFY(QFile::link(root + "/real/p", root + "/link-to-p"));
        {
            // The inner scope closes the file, which flushes it, before the runtime reads it.
            QFile list(configDir + "/host_projects.json");
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write(QJsonDocument(QJsonObject{{"projects", QJsonArray{QString(root + "/real/p"), QString(root + "/link-to-p")}}}).toJson());
        }
        HostRuntime runtime(configDir, nullptr);
        runtime.restoreProjects();
        QCOMPARE(runtime.projects().size(), 1);
        // The second entry must not be queued for retry: it would wait for a lock that this same
        // host holds for as long as the project is open.
        QVERIFY(!runtime.isRetrying());
        const QJsonArray listed = runtime.projectsList();
        QCOMPARE(listed.size(), 1);
        QVERIFY(listed.first().toObject().value("state").toString() != QLatin1String("waiting_for_lock"));
        const std::variant<HostProject *, HostError> again = runtime.openProject(root + "/link-to-p", false);
        QVERIFY(std::holds_alternative<HostError>(again));
        // The error has to differ from a lock held elsewhere, and its text has to give the path
        // under which the project is open.
        QVERIFY(std::get<HostError>(again).kind() != HostError::Kind::projectLocked);
        QVERIFY2(std::get<HostError>(again).description().contains(root + "/real/p"),
                 qPrintable(std::get<HostError>(again).description()));
    }

    // A saved project that a window held at start waits for its lock, listed as waiting.
    // Closing it takes it off the list for good: the retry must not open it, and run its
    // agents here, once the window lets it go. Another waiting project still opens.
    void closingAWaitingProject()
    {
        const QString root = TestHome::makeDir("runtime-waiting");
        const QString configDir = root + "/config";
        const QString closed = root + "/closed";
        const QString kept = root + "/kept";
        QVERIFY(QDir().mkpath(closed) && QDir().mkpath(kept));
        QVERIFY(QDir().mkpath(configDir));
        {
            // The order matters: the checks below expect the closed project at index 0 until it is
            // taken off the list.
            QFile list(configDir + "/host_projects.json");
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write(QJsonDocument(QJsonObject{{"projects", QJsonArray{closed, kept}}}).toJson());
        }
        // Windows of another process, as far as the flock is concerned: another descriptor.
        std::unique_ptr<FileLock> windowOfClosed =
            FileLock::acquire(ProjectLock::path(closed, configDir), "app pid 4242", false);
        // The locks are held before the runtime starts, so both saved projects begin by waiting.
        std::unique_ptr<FileLock> windowOfKept = FileLock::acquire(ProjectLock::path(kept, configDir), "app pid 4242", false);
        QVERIFY(windowOfClosed && windowOfKept);
        // Shortens the retry interval to 50 ms for this test. The destructor restores the
        // environment even when a check returns early, and since the runtime is declared later it
        // is destroyed first, so the setting lasts for its whole life.
        struct ShortRetry
        {
            ShortRetry() { qputenv("QRVN_HOST_PROJECT_RETRY_MS", "50"); }
            ~ShortRetry() { qunsetenv("QRVN_HOST_PROJECT_RETRY_MS"); }
        } shortRetry;
        HostRuntime runtime(configDir, nullptr);
        const auto peer = std::make_shared<RecordingPeer>();
        runtime.registerClient(peer);
        runtime.restoreProjects();
        QCOMPARE(runtime.projectsList().size(), 2);
        QCOMPARE(runtime.projectsList().at(0).toObject().value("state").toString(), QString("waiting_for_lock"));

        // The project is only waiting here, yet closing it must succeed, drop it from the saved
        // list and tell clients, just as for an open one.
        const std::optional<HostError> closing = runtime.closeProject(closed);
        QVERIFY2(!closing, qPrintable(closing ? closing->description() : QString()));
        QCOMPARE(HostRuntime::savedProjectPaths(configDir), QStringList{kept});
        QCOMPARE(runtime.projectsList().size(), 1);
        QCOMPARE(runtime.projectsList().at(0).toObject().value("path").toString(), kept);
        QCOMPARE(peer->events("project.closed").size(), 1);
        QCOMPARE(peer->events("project.closed").at(0).value("project").toString(), closed);

        // Both locks are freed together, so the closed project would have the same chance to open
        // as the kept one if it were still queued.
        windowOfClosed.reset();
        windowOfKept.reset();
        // The wait runs the event loop, which the retry needs in order to fire, and ends as soon
        // as the project is open; 30 seconds is only the upper limit.
        QTRY_VERIFY_WITH_TIMEOUT(runtime.project(kept), 30000);
        QVERIFY(!runtime.isRetrying());
        QVERIFY(!runtime.project(closed));
        // Nobody holds the closed one: a window may take it.
        QVERIFY(FileLock::acquire(ProjectLock::path(closed, configDir), "app pid 4242", false));
        QVERIFY(!runtime.closeProject(kept));
        // It is now neither open nor waiting, so a second close finds no project.
        QCOMPARE(runtime.closeProject(closed)->kind(), HostError::Kind::noProject);
    }

    // A saved list that cannot be read may name every project the host kept open: the
    // first project opened afterwards must not write the list over it with itself alone.
    void unreadableProjectListIsNotWrittenOver()
    {
        if (::geteuid() == 0)
            QSKIP("running as root, which reads a file of mode 000 all the same");
        const QString root = TestHome::makeDir("runtime-closed-list");
        const QString configDir = root + "/config";
        const QString list = configDir + "/host_projects.json";
        for (const char *name : {"/a", "/b", "/c"})
            QVERIFY(QDir().mkpath(root + name));
        QVERIFY(QDir().mkpath(configDir));
        // Kept as raw bytes so that the final comparison notices even a rewrite that holds the
        // same projects in another layout.
        const QByteArray saved = "{\"projects\": [\"" + root.toUtf8() + "/a\", \"" + root.toUtf8() + "/b\"]}";
        {
            QFile file(list);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(saved) == saved.size());
        }
        // With mode 000 the file exists but cannot be opened, which must not be taken for a host
        // that has no list yet.
        QCOMPARE(::chmod(QFile::encodeName(list).constData(), 0), 0);
        {
            // The scope destroys the runtime before the file is checked, so anything it writes on
            // the way out counts too.
            HostRuntime runtime(configDir, nullptr);
            runtime.restoreProjects();
            // This project is not in the saved list, so a list written from the open projects
            // alone would lose the other two.
            QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(root + "/c", true)));
        }
        // In its place, or kept beside it: wherever it is, it is readable again.
        ::chmod(QFile::encodeName(list).constData(), 0644);
        ::chmod(QFile::encodeName(list + ".bad").constData(), 0644);
        // Either outcome is accepted. The ".bad" file is preferred when it exists, because the
        // list path may then hold a new list. The chmod results are ignored since one of the two
        // files may be absent.
        const QString kept = QFileInfo::exists(list + ".bad") ? list + ".bad" : list;
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
    }

    // The stop decision and its log message for every kind of request.
    void stopDecision_data()
    {
        QTest::addColumn<int>("kind"); // 0 signal, 1 requested, 2 quit
        QTest::addColumn<int>("signal");
        // Empty here, like 0 for the sender, means that the row leaves that part of the quit event
        // as it is.
        QTest::addColumn<QString>("reason"); // four characters, or empty
        QTest::addColumn<bool>("powerOff");
        QTest::addColumn<int>("senderPid");
        QTest::addColumn<bool>("stops");
        QTest::addColumn<QString>("message");
        const QString saving = " — saving sessions and stopping";
        const QString refusedTail = " — host mode stops only on SIGTERM (systemctl), `host-stop`, or logout/shutdown";
        QTest::newRow("SIGTERM") << 0 << 15 << "" << false << 0 << true
                                 << "SIGTERM (systemd stop/update/logout, or kill)" + saving;
        QTest::newRow("an uncaught signal is still named") << 0 << 9 << "" << false << 0 << true
                                                           << "signal 9 (systemd stop/update/logout, or kill)" + saving;
        QTest::newRow("requested") << 1 << 0 << "" << false << 0 << true << "stop requested by client 'x'" + saving;
        // A quit with neither a power-off notification nor a reason that marks a shutdown is
        // refused.
        QTest::newRow("in-process quit") << 2 << 0 << "" << false << 0 << false
                                         << "REFUSED a quit request from unknown sender (in-process quit request)"
                                                + refusedTail;
        // The notification alone is enough to stop, with no reason or sender known.
        QTest::newRow("quit after power-off") << 2 << 0 << "" << true << 0 << true
                                              << "quit for logout/restart/shutdown (power-off notification) from "
                                                 "unknown sender (in-process quit request)"
                                                     + saving;
        // The reverse case: no notification, but the reason "rest" is enough by itself.
        QTest::newRow("restart reason") << 2 << 0 << "rest" << false << 512 << true
                                        << "quit for logout/restart/shutdown ('rest') from pid 512" + saving;
        // A reason that is not recognised does not stop the host, but the message still quotes it
        // for the log.
        QTest::newRow("other reason") << 2 << 0 << "abcd" << false << 512 << false
                                      << "REFUSED a quit request from pid 512, reason 'abcd'" + refusedTail;
    }
    void stopDecision()
    {
        QFETCH(int, kind);
        QFETCH(int, signal);
        QFETCH(QString, reason);
        QFETCH(bool, powerOff);
        QFETCH(int, senderPid);
        QFETCH(bool, stops);
        QFETCH(QString, message);
        HostStopRequest request;
        if (kind == 0) {
            request.source = HostStopRequest::Signal{signal};
        } else if (kind == 1) {
            request.source = HostStopRequest::Requested{"client 'x'"};
        } else {
            // Starts from the current event and overrides only what the row sets, so rows without
            // a sender get the "unknown sender" wording.
            QuitEventInfo info = QuitEventInfo::current(powerOff);
            if (!reason.isEmpty())
                info.reason = QuitEventInfo::fourCC(reason);
            if (senderPid > 0)
                info.senderPID = senderPid;
            request.source = info;
        }
        const HostTerminationDecision decision = HostTerminationPolicy::decide(request);
        QCOMPARE(decision.stop, stops);
        // The exit code follows the decision: 75 for each stop, whatever its source, and 0 for a
        // refusal.
        QCOMPARE(decision.exitCode, stops ? 75 : 0);
        QCOMPARE(decision.message, message);
    }

    void fourCharacterCodes()
    {
        // The first character lands in the highest byte: 'w' 0x77, 'h' 0x68, 'y' 0x79 and '?' 0x3F
        // give 0x7768793F.
        QCOMPARE(QuitEventInfo::fourCC("why?"), 0x7768793Fu);
        QCOMPARE(QuitEventInfo::fourCCString(0x7768793F), QString("why?"));
        QCOMPARE(QuitEventInfo::fourCCString(0x41FF4243), QString("A\uFFFDBC"));
    }
};

QRVN_TEST(HostRuntimeProjectsTest)
} // namespace TestFile_HostRuntimeProjectsTest

#include "HostRuntimeProjectsTest.moc"
