#include "Agent/Providers/CrownScratch.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "DiagProbe.h"
#include "Host/FileLock.h"
#include "LaunchHousekeeping.h"
#include "NoFreeDescriptor.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/AtomicFile.h"
#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace TestFile_StateFilesTest {
// Our state files under hostile or broken conditions: links and FIFOs planted at their
// paths, torn lines, unreadable files, an aside name that is taken, writers killed
// mid-write, and what a crashed run leaves for the next launch to clear.
namespace {
const char *const kRole = "QRVN_STATE_CHILD_ROLE";
const char *const kPath = "QRVN_STATE_CHILD_PATH";

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Whether an event of the kind names the path (as events store it: home shortened).
bool hasEventFor(const QString &kind, const QString &path)
{
    const QString stored =
        DiagEvent(QDateTime::currentDateTimeUtc(), DiagLevel::info, "k", "s", "", {{"path", path}}).details().value("path");
    for (const DiagEvent &e : DiagProbe::eventsOfKind(kind)) {
        if (e.details().value("path") == stored)
            return true;
    }
    return false;
}

void age(const QString &path, qint64 seconds)
{
    struct utimbuf times;
    times.actime = times.modtime = ::time(nullptr) - seconds;
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Runs fn on its own thread and waits for it; a FIFO that blocks it is opened from here
// after the deadline, so a failing test reports instead of hanging.
bool finishesWithoutBlocking(const std::function<void()> &fn, const QString &fifo)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    QDeadlineTimer deadline(20000);
    while (!done && !deadline.hasExpired())
        QTest::qWait(20);
    const bool inTime = done;
    if (!inTime) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) {
            (void)::write(fd, "x", 1);
            ::close(fd);
        }
    }
    worker.join();
    return inTime;
}

QString dayFilePath(const QString &dir)
{
    return dir + "/events-" + DiagStore::dayString(QDateTime::currentDateTimeUtc()) + ".jsonl";
}

DiagEvent sampleEvent()
{
    return DiagEvent(QDateTime::currentDateTimeUtc(), DiagLevel::info, "state_file_check", "Tests", "hello", {});
}

QProcess *startChild(const QString &role, const QString &path, QObject *parent)
{
    auto *child = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kRole, role);
    env.insert(kPath, path);
    child->setProcessEnvironment(env);
    child->start(QCoreApplication::applicationFilePath(), {"--class", "StateFilesTest", "child"});
    return child;
}

} // namespace

class StateFilesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The roles the tests below start this executable in.
    void child()
    {
        const QString role = qEnvironmentVariable(kRole);
        if (role.isEmpty())
            QSKIP("runs only as a child process of the other tests of this class");
        const QString path = qEnvironmentVariable(kPath);
        // The application's event store is up long before its first failed read. Made
        // lazily by the failure itself, its thread would start while no descriptor can be
        // had, and glib aborts a thread whose event loop cannot get its wakeup descriptor;
        // the flush waits until that thread runs.
        Diag::store().flush();
        if (role == "defaults-low-fd") {
            UserDefaults defaults(path);
            std::printf("first=%d\n", int(defaults.integerValue("a").value_or(-1)));
            UserDefaults(path).setValue("c", 3); // another writer: the next read must read again
            int duringFailure;
            {
                const NoFreeDescriptor guard;
                duringFailure = int(defaults.integerValue("a").value_or(-1));
            }
            std::printf("during=%d\n", duringFailure);
            std::printf("set=%d\n", int(defaults.setValue("x", 1)));
        } else if (role == "projects-low-fd") {
            ProjectManager projects(path);
            {
                const NoFreeDescriptor guard;
                projects.load(); // the start-up read fails
            }
            projects.addProject(QFileInfo(path).path() + "/three");
        } else if (role == "atomic-writer") {
            const QByteArray data(4 * 1024 * 1024, 'd');
            std::printf("WRITING\n");
            std::fflush(stdout);
            for (;;)
                AtomicFile::write(path, data, 0600);
        }
        std::fflush(stdout);
    }

    // A link at the path of one of our files must not make us write through it, and a
    // FIFO must not block the thread that opens it; either is refused with an event.
    void notRegularFilesAreRefused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("planted");
        for (const QString file : {"lock", "lock holder", "day file", "projects", "defaults"}) {
            for (const QString planted : {"symlink", "fifo"})
                QTest::newRow(qPrintable(file + " is a " + planted)) << file << planted;
        }
    }
    void notRegularFilesAreRefused()
    {
        QFETCH(QString, file);
        QFETCH(QString, planted);
        const QString dir = TestHome::makeDir("planted");
        const QString name = file == "day file" ? QFileInfo(dayFilePath(dir)).fileName() : file + ".json";
        const QString path = dir + "/" + name;
        const QString target = dir + "/target.txt";
        const QByteArray original = "{\"owner\":\"precious\"}\n";
        QVERIFY(writeFile(target, original));
        if (planted == "symlink")
            QVERIFY(QFile::link(target, path));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

        bool refused = false;
        const bool inTime = finishesWithoutBlocking([&] {
            if (file == "lock") {
                refused = !FileLock::acquire(path, "app pid 1", false);
            } else if (file == "lock holder") {
                refused = !FileLock::holder(path);
            } else if (file == "day file") {
                DiagStore store(dir, DiagStore::defaultDailyCapBytes, true);
                store.append(sampleEvent());
                store.flush();
                refused = true; // what reached the target is checked below
            } else if (file == "projects") {
                ProjectManager projects(path);
                projects.load();
                projects.addProject(dir);
                refused = true;
            } else {
                UserDefaults defaults(path);
                refused = defaults.value("owner").isUndefined() && !defaults.setValue("k", 1);
            }
        }, path);
        QVERIFY2(inTime, "blocked on the FIFO");
        QVERIFY(refused);
        QCOMPARE(contents(target), original);
        QFileInfo at(path);
        QVERIFY(planted == "symlink" ? at.isSymLink() : !at.isFile()); // never replaced by a file
        if (file != "day file" && file != "lock holder") // the store cannot log into the file it refuses
            QVERIFY(hasEventFor("unsafe_file_refused", path));
    }

    // A writer killed mid-line leaves a day file without its final line feed; the next
    // event must start a line of its own and read back.
    void tornLastLineGetsALineOfItsOwn()
    {
        const QString dir = TestHome::makeDir("torn");
        const QString day = dayFilePath(dir);
        QVERIFY(writeFile(day, "{\"details\":{},\"kind\":\"cut"));
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
        store.append(sampleEvent());
        const QList<DiagEvent> events = store.events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().kind(), QString("state_file_check"));
        QVERIFY(contents(day).startsWith("{\"details\":{},\"kind\":\"cut\n{"));
    }

    // ".bad" is taken by something a rename cannot replace: the unreadable list goes to
    // another aside name, the event says where, and saving goes on.
    void projectListKeepsSavingWhenTheAsideNameIsTaken()
    {
        const QString dir = TestHome::makeDir("aside");
        const QString path = dir + "/projects.json";
        QVERIFY(writeFile(path, "[{\"path\":"));
        QVERIFY(QDir().mkpath(path + ".bad/occupied"));
        ProjectManager projects(path);
        projects.load();
        projects.addProject(dir);
        QCOMPARE(contents(path + ".bad.1"), QByteArray("[{\"path\":"));
        QVERIFY(hasEventFor("projects_kept_aside", path));
        QVERIFY(contents(path).contains("\"isExpanded\":true"));
        projects.addProject("remote://host/x");
        QVERIFY(contents(path).contains("remote:"));
    }

    // A damaged defaults file resets every setting: it is kept aside, the event names it,
    // and the owner is told once, at the next launch.
    void damagedDefaultsAreKeptAsideAndAnnounced()
    {
        const QString dir = TestHome::makeDir("damaged-defaults");
        const QString path = dir + "/com.example.defaults.json";
        QVERIFY(writeFile(path, "{\"quorvane.telemetry.enabled\": fal"));
        {
            UserDefaults defaults(path);
            QVERIFY(!defaults.boolValue("quorvane.telemetry.enabled"));
        }
        QCOMPARE(contents(path + ".bad"), QByteArray("{\"quorvane.telemetry.enabled\": fal"));
        QVERIFY(hasEventFor("defaults_file_damaged", path));

        UserDefaults nextLaunch(path);
        const std::optional<QString> notice = LaunchHousekeeping::takeSettingsDamageNotice(nextLaunch);
        QVERIFY(notice);
        QVERIFY2(notice->contains(path + ".bad"), qPrintable(*notice));
        QVERIFY(!LaunchHousekeeping::takeSettingsDamageNotice(nextLaunch));
        QVERIFY(!contents(path).contains(UserDefaults::keptAsideKey));
    }

    // A read that fails for lack of descriptors keeps what was known and writes nothing
    // over the file; once reads work again, nothing the file held is lost.
    void failedReadKeepsWhatWasKnown_data()
    {
        QTest::addColumn<QString>("role");
        QTest::newRow("defaults") << "defaults-low-fd";
        QTest::newRow("project list") << "projects-low-fd";
    }
    void failedReadKeepsWhatWasKnown()
    {
        QFETCH(QString, role);
        const QString dir = TestHome::makeDir("low-fd");
        QString path;
        if (role == "defaults-low-fd") {
            path = dir + "/defaults.json";
            QVERIFY(writeFile(path, "{\"a\": 1, \"b\": 2}"));
        } else {
            path = dir + "/projects.json";
            QVERIFY(QDir().mkpath(dir + "/one") && QDir().mkpath(dir + "/two") && QDir().mkpath(dir + "/three"));
            ProjectManager seed(path);
            seed.addProject(dir + "/two");
            seed.addProject(dir + "/one");
        }
        QProcess *child = startChild(role, path, this);
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitCode(), 0);
        const QByteArray out = child->readAllStandardOutput();
        if (role == "defaults-low-fd") {
            QVERIFY2(out.contains("first=1\n") && out.contains("during=1\n") && out.contains("set=1\n"), out.constData());
            const QJsonObject saved = QJsonDocument::fromJson(contents(path)).object();
            QCOMPARE(saved.keys(), (QStringList{"a", "b", "c", "x"}));
        } else {
            ProjectManager after(path);
            after.load();
            QStringList paths;
            for (const ProjectManager::Project &p : after.projects())
                paths << QFileInfo(p.path).fileName();
            QCOMPARE(paths, (QStringList{"three", "one", "two"}));
        }
    }

    // Writers killed with SIGKILL leave ".<name>.XXXXXX" files behind; those of our
    // pattern past their age go, fresh ones (a write in progress elsewhere), other names
    // and links stay. A compaction's temporary file goes with the store's prune.
    void staleTemporariesAreRemoved()
    {
        const QString dir = TestHome::makeDir("killed-writers");
        const QString path = dir + "/projects.json";
        for (int round = 0; round < 6; ++round) {
            QProcess *writer = startChild("atomic-writer", path, this);
            QVERIFY(writer->waitForReadyRead(60000));
            QTRY_VERIFY_WITH_TIMEOUT(!QDir(dir).entryList({".projects.json.*"}, QDir::Files | QDir::Hidden).isEmpty(), 30000);
            ::kill(pid_t(writer->processId()), SIGKILL);
            QVERIFY(writer->waitForFinished(30000));
        }
        const QStringList left = QDir(dir).entryList({".projects.json.*"}, QDir::Files | QDir::Hidden);
        for (const QString &name : left)
            age(dir + "/" + name, 2 * 3600);
        QVERIFY(writeFile(dir + "/.projects.json.Fresh1", "in progress"));
        QVERIFY(writeFile(dir + "/.notes.txt", "not ours"));
        age(dir + "/.notes.txt", 2 * 3600);
        QVERIFY(QFile::link(dir + "/.notes.txt", dir + "/.projects.json.Link01"));

        QCOMPARE(AtomicFile::removeStaleTemporaries(dir, AtomicFile::staleTemporaryAgeSeconds), int(left.size()));
        QCOMPARE(QDir(dir).entryList({".*"}, QDir::Files | QDir::Hidden | QDir::System),
                 (QStringList{".notes.txt", ".projects.json.Fresh1", ".projects.json.Link01"}));

        const QString diag = TestHome::makeDir("killed-compaction");
        const QString compaction = dayFilePath(diag) + ".Ab12Cd.tmp";
        QVERIFY(writeFile(compaction, QByteArray(1024, 'x')));
        age(compaction, 2 * 3600);
        DiagStore store(diag, DiagStore::defaultDailyCapBytes, true);
        store.append(sampleEvent());
        store.flush();
        QVERIFY(!QFile::exists(compaction));
    }

    // The next launch of the application clears what a crashed run left: the scratch
    // files (they hold the control token) of sessions that no longer run anywhere, and
    // stale temporaries in the configuration folder. A session still running keeps its
    // files, whichever process started it.
    void launchClearsWhatACrashedRunLeft()
    {
        const QString home = TestHome::makeDir("crashed-run");
        const QString runtime = home + "/run";
        QVERIFY(QDir().mkpath(runtime + "/quorvane"));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(runtime + "/quorvane", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString deadId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString liveId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString dead = runtime + "/quorvane/quorvane-mcp-" + deadId + ".json";
        const QString live = runtime + "/quorvane/quorvane-codex-bridge-" + liveId + ".sh";
        QVERIFY(writeFile(dead, "{\"token\":\"t\"}") && writeFile(live, "#!/bin/sh\n"));
        const QString config = home + "/.config/quorvane";
        QVERIFY(QDir().mkpath(config));
        QVERIFY(writeFile(config + "/.projects.json.Qx81zz", "[]"));
        age(config + "/.projects.json.Qx81zz", 2 * 3600);

        QProcess survivor; // an agent of the crashed run that still runs
        QProcessEnvironment survivorEnv = QProcessEnvironment::systemEnvironment();
        survivorEnv.insert("QRVN_SESSION_ID", liveId);
        survivor.setProcessEnvironment(survivorEnv);
        survivor.start("sleep", {"600"});
        QVERIFY(survivor.waitForStarted(30000));

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dead), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(config + "/.projects.json.Qx81zz"), 60000);
        QVERIFY(QFile::exists(live));
        app.terminate();
        app.waitForFinished(10000);
        survivor.kill();
        survivor.waitForFinished(10000);
    }

    // The application killed with SIGKILL again and again while it saves its settings
    // leaves temporary siblings of its state files and its control socket each time. The
    // next launch clears every one of ours that is over a minute old and whose process is
    // gone, and says how many; a write in progress and a listening socket stay.
    void launchAfterKillsLeavesNoLitter()
    {
        const QString home = TestHome::makeDir("killed-runs");
        const QString runtime = home + "/run";
        const QString sockets = runtime + "/quorvane";
        QVERIFY(QDir().mkpath(sockets));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(sockets, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString config = home + "/.config/quorvane";
        QVERIFY(QDir().mkpath(config));
        // Settings large enough that their saves at launch take a while.
        QJsonObject settings;
        for (int i = 0; i < 20000; ++i)
            settings.insert(QStringLiteral("k%1").arg(i), QString(200, QLatin1Char('v')));
        QVERIFY(writeFile(home + "/.config/com.tolquast.quorvane.defaults.json", QJsonDocument(settings).toJson()));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        const auto socketOf = [&](qint64 pid) -> QString { return sockets + "/orchestrator-" + QString::number(pid) + ".sock"; };
        const auto temporaries = [&] {
            QStringList found;
            QDirIterator it(home + "/.config", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            static const QRegularExpression pattern("^\\..+\\.[A-Za-z0-9]{6}$");
            while (it.hasNext()) {
                it.next();
                if (pattern.match(it.fileName()).hasMatch())
                    found << it.filePath();
            }
            return found;
        };
        const auto deadSockets = [&] {
            QStringList found;
            for (const QString &name : QDir(sockets).entryList({"orchestrator-*.sock"}, QDir::System)) {
                const pid_t pid = pid_t(name.section('-', -1).section('.', 0, 0).toInt());
                if (pid > 0 && ::kill(pid, 0) != 0)
                    found << name;
            }
            return found;
        };

        QSet<QString> leftTemporaries;
        for (int round = 0; round < 6; ++round) {
            QProcess app;
            app.setProcessEnvironment(env);
            app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
            QVERIFY(app.waitForStarted(30000));
            // The settings are saved right after the socket is bound.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketOf(app.processId())), 60000);
            QTest::qWait(round * 30);
            ::kill(pid_t(app.processId()), SIGKILL);
            QVERIFY(app.waitForFinished(30000));
            for (const QString &path : temporaries())
                leftTemporaries.insert(path);
        }
        QVERIFY(!deadSockets().isEmpty());

        // A minute passes; one write of another instance has just begun; another instance
        // (here this test) listens.
        for (const QString &path : temporaries())
            age(path, 2 * 60);
        QVERIFY(writeFile(config + "/.projects.json.Aa11Bb", "[]"));
        age(config + "/.projects.json.Aa11Bb", 2 * 60);
        QVERIFY(writeFile(config + "/.projects.json.Fresh1", "in progress"));
        OrchestrationServer listening;
        listening.start(socketOf(QCoreApplication::applicationPid()));
        QVERIFY(listening.isListening());

        QProcess app;
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(deadSockets().isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(temporaries(), QStringList{config + "/.projects.json.Fresh1"}, 60000);
        QVERIFY(QFileInfo::exists(socketOf(QCoreApplication::applicationPid())));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketOf(app.processId())), 60000);
        app.terminate();
        QVERIFY(app.waitForFinished(30000));
        // Launches inside the loop may have cleared a socket too; this one also cleared
        // the aged temporaries.
        bool said = false;
        for (const DiagEvent &e : DiagProbe::eventsInHome(home, "stale_files_removed"))
            said = said || (e.details().value("sockets").toInt() >= 1 && e.details().value("temporary").toInt() >= 1);
        QVERIFY(said);
        qInfo("kills left %d temporary files", int(leftTemporaries.size()));
    }
};

QRVN_TEST(StateFilesTest)
} // namespace TestFile_StateFilesTest

#include "StateFilesTest.moc"
