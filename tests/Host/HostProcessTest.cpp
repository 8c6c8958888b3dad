/*
 * Starts the application's host command as a real child process and judges it from outside, by its
 * exit status, log, socket, locks and files. A HostMachine supplies the home, configuration and
 * runtime folders, HostChild runs the process and gathers its log, and EventClient speaks to it
 * over the socket. A test prepares files and locks first, starts the host, waits for listening and
 * then sends requests or a signal. What a stopping host leaves behind is checked after finish has
 * seen it end. Effects that no reply confirms are polled for with a time limit.
 */
#include "DiagProbe.h"
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/FileLock.h"
#include "Host/HostInstanceLock.h"
#include "Host/HostToken.h"
#include "Host/ProjectLock.h"
#include "SessionPersistence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_HostProcessTest {
namespace {
// `quorvane host` as a child process; its log (standard error) is collected as it comes.
class HostChild
{
public:
    QProcess process;
    QByteArray log;

    HostChild(const HostMachine &machine, const QStringList &arguments = {})
    {
        // Connected before the start, so early output is not missed. The waiting methods below
        // also read the channel directly; readAll removes what it returns, so no byte enters the
        // log twice.
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { log += process.readAllStandardError(); });
        // Set before the start: the child then finds its folders inside the test machine instead
        // of the user's own.
        process.setProcessEnvironment(machine.environment());
        process.start(QStringLiteral(QRVN_APP_EXECUTABLE), QStringList{"host"} + arguments);
    }
    // A failed check returns from the test at once, which would leave the host running and holding
    // its locks. It is killed outright here, without a chance to save anything.
    ~HostChild()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Decodes the whole log anew each time, so a character of several bytes, such as the dash in
    // the stop message, is matched even if it arrived in two reads.
    bool logHas(const QString &text) const { return QString::fromUtf8(log).contains(text); }
    // Reads in steps of 20 ms until the text appears or time runs out, then looks once more, so
    // text from the last read still counts. The text may also have been logged before the call.
    bool waitFor(const QString &text, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!logHas(text) && !deadline.hasExpired()) {
            process.waitForReadyRead(20);
            log += process.readAllStandardError();
            QCoreApplication::processEvents();
        }
        return logHas(text);
    }
    // The exit status, or -1 when it did not end in time.
    int finish(int timeoutMs = 15000)
    {
        // Drains the log after the end, so the last lines are there when messages is called next.
        // For a process killed by a signal the returned code means nothing; the crash test asks
        // for exitStatus instead.
        const QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            process.waitForFinished(20);
            QCoreApplication::processEvents();
        }
        log += process.readAllStandardError();
        return process.state() == QProcess::NotRunning ? process.exitCode() : -1;
    }
    // The log's lines without their time and pid prefix.
    QStringList messages() const
    {
        QStringList out;
        for (const QString &line : QString::fromUtf8(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Cuts after the first "] ", so a line ending in "] exit 75: stopped" yields "exit 75:
            // stopped". A line without that mark is kept whole.
            const qsizetype end = line.indexOf(QStringLiteral("] "));
            out << (end >= 0 ? line.mid(end + 2) : line);
        }
        return out;
    }
};

// A greeted client that keeps the events it reads on the way to each reply.
class EventClient
{
public:
    // Reads the token and connects right away, so it has to be built after listening has
    // succeeded. A missing token, a failed connection and a refused greeting all leave isGreeted
    // false.
    explicit EventClient(const HostMachine &machine) : m_raw(machine.socketPath())
    {
        const std::optional<QString> token = HostToken::read(machine.configDir());
        m_greeted = token && m_raw.isConnected() && m_raw.greet(*token);
    }
    bool isGreeted() const { return m_greeted; }
    // Grows for the life of the client and is never emptied, so counts run from the connection on.
    QList<QJsonObject> events;

    // Sends one request and reads until a message with an "ok" key arrives. The reply's id is not
    // compared, so this works for one outstanding request at a time. Nothing is returned when
    // writing fails or no further line comes.
    std::optional<QJsonObject> call(const QJsonObject &request)
    {
        QJsonObject withId = request;
        // The counter starts at 1 and is raised before use, so the first request carries id 2.
        withId.insert("id", ++m_nextId);
        if (!m_raw.write(HostProtocol::encode(withId)))
            return std::nullopt;
        for (;;) {
            const std::optional<QByteArray> line = m_raw.readLine();
            if (!line)
                return std::nullopt;
            const std::optional<QJsonObject> message = HostProtocol::decode(*line);
            if (message && message->contains("ok"))
                return message;
            // A message without "ok" is an event. It is kept, since a test may ask for it later.
            if (message)
                events << *message;
        }
    }
    // Waits for an event with this name and field.
    bool waitForEvent(const QString &name, const QJsonValue &project, int timeoutMs = 10000)
    {
        // Searches the kept events before reading, so one that arrived during an earlier call is
        // found at once. The search also comes before the time check, so the last line read is
        // still considered.
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (const QJsonObject &event : std::as_const(events)) {
                if (event.value("event") == name && projectPath(event.value("project")) == project)
                    return true;
            }
            if (deadline.hasExpired())
                return false;
            // The short limit of 100 ms returns control to the loop, so that the deadline is
            // noticed on a silent connection.
            if (const std::optional<QByteArray> line = m_raw.readLine(100)) {
                if (const std::optional<QJsonObject> message = HostProtocol::decode(*line))
                    events << *message;
            }
        }
    }
    // Counts what has been read so far and does not touch the socket. A call just before it brings
    // in the events that precede its reply.
    int eventCount(const QString &name) const
    {
        int count = 0;
        for (const QJsonObject &event : events)
            count += event.value("event") == name ? 1 : 0;
        return count;
    }
    // Events name a project either by its path or by an object that has the path in it. Both are
    // reduced to the path, so a test can compare with plain text.
    static QJsonValue projectPath(const QJsonValue &project)
    {
        return project.isObject() ? project.toObject().value("path") : project;
    }
    // A failed call gives an empty array too, which looks the same as a host without projects.
    QJsonArray projects()
    {
        const std::optional<QJsonObject> reply = call({{"op", "projects.list"}});
        return reply ? reply->value("result").toObject().value("projects").toArray() : QJsonArray();
    }

private:
    RawHostClient m_raw;
    bool m_greeted = false;
    int m_nextId = 1;
};

// Takes the socket file's appearance as the sign that clients may connect. Nothing is sent, so the
// host sees no extra client.
bool listening(const HostMachine &machine, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!QFileInfo::exists(machine.socketPath()) && !deadline.hasExpired())
        QTest::qWait(20);
    return QFileInfo::exists(machine.socketPath());
}

// What a project window takes: the project's lock under the folder's clean form.
std::unique_ptr<FileLock> windowLock(const HostMachine &machine, const QString &folder)
{
    // The lock's path is made from the clean folder path and the configuration folder, so another
    // spelling of the folder leads to the same lock. It is held while the returned pointer lives
    // and is null when someone else has it. Used directly inside a check, it is taken and let go
    // again at once.
    return FileLock::tryAcquire(ProjectLock::path(QDir::cleanPath(folder), machine.configDir()),
                                QStringLiteral("app pid %1").arg(::getpid()), false)
        .lock;
}

QString windowHolder()
{
    // The same text that windowLock leaves as holder. The test process plays the window, hence its
    // own pid, and the host must repeat this text in its refusals.
    return QStringLiteral("app pid %1").arg(::getpid());
}

QString expand(QString text, const HostMachine &machine)
{
    // Fills in what is not known when the table is built: the machine's home folder and the
    // window's holder text.
    return text.replace("%HOME%", machine.home).replace("%HOLDER%", windowHolder());
}
} // namespace

class HostProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each way of stopping saves the open project's tabs, removes the socket, frees the
    // host lock and the project's lock, and ends with 75 and the two last log lines.
    void stopsInOrder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("message");
        const QString saving = " — saving sessions and stopping";
        QTest::newRow("SIGTERM") << "TERM" << "SIGTERM (systemd stop/update/logout, or kill)" + saving;
        QTest::newRow("SIGINT") << "INT" << "SIGINT (systemd stop/update/logout, or kill)" + saving;
        QTest::newRow("SIGHUP") << "HUP" << "SIGHUP (systemd stop/update/logout, or kill)" + saving;
        QTest::newRow("host-stop") << "host-stop" << "stop requested by client 'deploy'" + saving;
    }
    void stopsInOrder()
    {
        QFETCH(QString, how);
        QFETCH(QString, message);
        const HostMachine machine("stop-order");
        const QString project = machine.folder("p");
        SessionPersistence persistence(machine.configDir());
        SessionPersistence::SavedSession worker;
        worker.name = "worker";
        worker.agentType = "codex"; // not installed here: carried forward, never lost
        // Written before the host starts, so opening the project finds one saved session whose
        // agent cannot be started there.
        persistence.write({project, {worker}});
        const QString sessionsFile = persistence.sessionsPath(project);

        HostChild host(machine);
        QVERIFY(listening(machine));
        EventClient client(machine);
        QVERIFY(client.isGreeted());
        // The project has to be open before the file is removed; otherwise the stop would have
        // nothing of it to save.
        const std::optional<QJsonObject> opened = client.call({{"op", "project.open"}, {"path", project}});
        QVERIFY(opened && opened->value("ok") == true);
        QVERIFY(QFile::remove(sessionsFile)); // only a save at the stop brings it back

        if (how == "host-stop") {
            QProcess stop;
            stop.setProcessEnvironment(machine.environment());
            // A second process of the same program asks the running host to stop. The name given
            // with --by returns in the host's log message.
            stop.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"host-stop", "--by", "deploy"});
            QTRY_COMPARE_WITH_TIMEOUT(stop.state(), QProcess::NotRunning, 20000);
            QCOMPARE(stop.exitCode(), 0);
        } else {
            // The table's values other than TERM and INT that reach this branch come down to HUP.
            const int number = how == "TERM" ? SIGTERM : how == "INT" ? SIGINT : SIGHUP;
            QCOMPARE(::kill(pid_t(host.process.processId()), number), 0);
        }
        // The same status for a signal and for a client's request. The files and locks below are
        // looked at after this point, since the host is still working on them until it ends.
        QCOMPARE(host.finish(), 75);
        const QStringList lines = host.messages();
        QVERIFY2(lines.size() >= 2, host.log.constData());
        QCOMPARE(lines.mid(lines.size() - 2), (QStringList{message, "exit 75: stopped"}));
        QVERIFY(!QFileInfo::exists(machine.socketPath()));
        QVERIFY(!HostInstanceLock::isHostRunning(machine.configDir()));
        // A child the host forked just before it ended shares the lock until its exec
        // closes it: under load that takes a moment past the host's exit.
        QTRY_VERIFY(windowLock(machine, project));
        QVERIFY2(QFileInfo::exists(sessionsFile), host.log.constData());
        // The worker's agent was never started, yet its entry must come back by name, written anew
        // by the stopping host.
        const std::optional<SessionPersistence::SessionsFile> saved = persistence.loadSessionsFile(project);
        QVERIFY(saved && saved->sessions.size() == 1 && saved->sessions.at(0).name == "worker");
        // The exit reached the diagnostics log before the process ended, stamped as host.
        const QList<DiagEvent> exits = DiagProbe::eventsInHome(machine.home, "host_exit");
        // Exactly one entry: the exit must not be recorded twice on the way out.
        QCOMPARE(exits.size(), 1);
        QCOMPARE(exits.at(0).details().value("exit_code"), QString("75"));
        QCOMPARE(exits.at(0).details().value("proc"), QString("host"));
    }

    // A second host does not start: it names the first one's holder text and exits 0; the
    // first keeps serving.
    void secondInstanceLeavesTheFirstAlone()
    {
        const HostMachine machine("second");
        HostChild first(machine);
        QVERIFY(listening(machine));
        HostChild second(machine);
        QCOMPARE(second.finish(), 0);
        // The pid is the first host's. The second can know it only from the text the first left
        // with its lock.
        const QString expected = QStringLiteral("Quorvane host is already running (host pid %1) — not starting a "
                                                 "second one.")
                                     .arg(first.process.processId());
        QVERIFY2(second.messages().contains(expected), second.log.constData());
        // Both hosts would use the same socket path. A greeting after the second has ended shows
        // that it neither removed nor replaced the first one's socket.
        EventClient client(machine);
        QVERIFY(client.isGreeted());
        QVERIFY(client.call({{"op", "ping"}})->value("ok") == true);
        QVERIFY(HostInstanceLock::isHostRunning(machine.configDir()));
    }

    // A host that dies of a fatal signal leaves a private report naming the signal in the
    // diagnostics folder's reports.
    void fatalSignalLeavesAReport()
    {
        const HostMachine machine("crashreport");
        HostChild host(machine);
        QVERIFY(listening(machine));
        // Kept now, because QProcess reports a pid of 0 once the child has ended, and the report's
        // name and text are checked against it.
        const qint64 pid = host.process.processId();
        QVERIFY(::kill(pid_t(pid), SIGSEGV) == 0);
        host.finish();
        // Writing the report must not turn the death into an ordinary exit: the process still has
        // to end by the signal.
        QCOMPARE(host.process.exitStatus(), QProcess::CrashExit);
        const QDir reports(machine.configDir() + QStringLiteral("/diag/reports"));
        // The file name ends in the pid, so one match means one report from this very process.
        const QStringList names = reports.entryList({QStringLiteral("*-%1.ips").arg(pid)}, QDir::Files);
        QCOMPARE(names.size(), 1);
        QFile report(reports.filePath(names.first()));
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        QVERIFY2(text.startsWith(QStringLiteral("Process: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nPID: %1\n").arg(pid)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nSignal: SIGSEGV (11)\n")), qPrintable(text));
        // Masks out reading and writing by the owner, which Qt gives under both Owner and User.
        // Nothing may remain, so group, others and the execute bits are all covered.
        QCOMPARE(report.permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                          | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
    }

    // With --wait-for-lock the second host waits, then takes over once the first stops.
    void waitForLockStartsAfterTheFirst()
    {
        const HostMachine machine("wait-lock");
        HostChild first(machine);
        QVERIFY(listening(machine));
        HostChild second(machine, {"--wait-for-lock"});
        // Waiting for this line makes sure the second host has met the lock before the first is
        // stopped; otherwise it might simply start on a free lock.
        QVERIFY2(second.waitFor("another host holds " + machine.lockPath() + " (host pid "
                                + QString::number(first.process.processId()) + ") — waiting for it to stop"),
                 second.log.constData());
        // Gives the waiting host time to do the wrong thing, ending or starting to listen, before
        // both are ruled out.
        QTest::qWait(200);
        QCOMPARE(second.process.state(), QProcess::Running);
        QVERIFY(!second.logHas("running (listening"));

        ::kill(pid_t(first.process.processId()), SIGTERM);
        // The first host is seen to end before the second is expected to go on.
        QCOMPARE(first.finish(), 75);
        QVERIFY2(second.waitFor("got the host lock — starting"), second.log.constData());
        QVERIFY(second.waitFor("running (listening at " + machine.socketPath() + ")"));
        // The lock's text now names the second host, so a third one would be told the right pid.
        QCOMPARE(FileLock::holder(machine.lockPath()), "host pid " + QString::number(second.process.processId()));
        ::kill(pid_t(second.process.processId()), SIGTERM);
        QCOMPARE(second.finish(), 75);
    }

    // Start-up failures: the status and the last log line.
    void startFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("status");
        // Compared as the beginning of the line, because the last row leaves out the system's
        // reason after the colon.
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("host.lock is a folder") << "lock folder" << 70 << "exit 70: cannot open %LOCK%";
        QTest::newRow("configuration folder not writable") << "read-only config" << 70 << "exit 70: cannot open %LOCK%";
        QTest::newRow("runtime folder path too long for a socket")
            << "long runtime" << 71 << "exit 71: cannot listen: ";
    }
    void startFailures()
    {
        QFETCH(QString, setup);
        QFETCH(int, status);
        QFETCH(QString, lastLine);
        // The superuser is not bound by the permission bits, so the host would start normally and
        // the row would fail.
        if (setup == "read-only config" && ::geteuid() == 0)
            QSKIP("root writes into any folder");
        HostMachine machine("start-failure");
        QProcessEnvironment env = machine.environment();
        // A folder at the lock's path cannot be opened for writing, and that must be reported as
        // an error, not taken for another host's lock.
        if (setup == "lock folder")
            QVERIFY(QDir().mkpath(machine.lockPath()));
        // Mode 0500 lets the folder be read and entered but allows no new file in it, so the lock
        // cannot be created.
        if (setup == "read-only config")
            ::chmod(QFile::encodeName(machine.configDir()).constData(), 0500);
        HostChild host(machine);
        // HostChild starts its process on construction, with the normal environment. For this row
        // that first host is killed and its log dropped, and the same object is started again with
        // the changed environment.
        if (setup == "long runtime") {
            host.process.kill();
            host.process.waitForFinished();
            host.log.clear();
            // A Unix socket address on Linux has room for 108 bytes of path. These 120 characters
            // exceed that on their own, whatever folder comes before them.
            const QString deep = machine.runtimeDir() + "/" + QString(120, QLatin1Char('r'));
            QVERIFY(QDir().mkpath(deep));
            ::chmod(QFile::encodeName(deep).constData(), 0700);
            env.insert("XDG_RUNTIME_DIR", deep);
            host.process.setProcessEnvironment(env);
            host.process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"host"});
        }
        // For status 71 the host waits 10 s before it exits, which still fits into the 15 s that
        // finish allows.
        QCOMPARE(host.finish(), status);
        ::chmod(QFile::encodeName(machine.configDir()).constData(), 0700);
        const QStringList lines = host.messages();
        QVERIFY2(!lines.isEmpty(), host.log.constData());
        QVERIFY2(lines.last().startsWith(QString(lastLine).replace("%LOCK%", machine.lockPath())),
                 host.log.constData());
        if (status == 71)
            QVERIFY(host.logHas("cannot listen: ") && host.logHas(" — exiting in 10 s"));
        // The lock must be free after each of these failures, also after the late one where the
        // host had got as far as listening.
        QVERIFY(!HostInstanceLock::isHostRunning(machine.configDir()));
    }

    // Opening and closing over the socket. "request" and "error" may name %HOME% and the
    // window's holder %HOLDER%; an empty error means success. "opened" is how many
    // "project.opened" events the client saw in all.
    void projectRequests_data()
    {
        QTest::addColumn<bool>("openFirst");
        QTest::addColumn<bool>("windowHolds");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("opened");
        QTest::newRow("open") << false << false << "project.open" << "%HOME%/p" << "" << 1;
        // The home sign and the closing slash are resolved on the host to the folder already open.
        // The request succeeds without a second event, so the count stays at the 1 from the first
        // opening.
        QTest::newRow("~/p/ finds the open p") << true << false << "project.open" << "~/p/" << "" << 1;
        QTest::newRow("a file") << false << false << "project.open" << "%HOME%/file.txt"
                                << "bad arguments: %HOME%/file.txt is not a directory on the host" << 0;
        QTest::newRow("a missing folder") << false << false << "project.open" << "%HOME%/gone"
                                          << "bad arguments: %HOME%/gone is not a directory on the host" << 0;
        QTest::newRow("held by a window")
            << false << true << "project.open" << "%HOME%/p"
            << "%HOME%/p is open in another Quorvane process on the host (%HOLDER%) — close it there first" << 0;
        // The refusal repeats the path as the client wrote it, doubled slash included, although
        // the lock was found through the clean form.
        QTest::newRow("held by a window, asked with a doubled slash")
            << false << true << "project.open" << "%HOME%//p"
            << "%HOME%//p is open in another Quorvane process on the host (%HOLDER%) — close it there first" << 0;
        // An empty request means that the call is sent without a "path" key at all.
        QTest::newRow("without a path") << false << false << "project.open" << "" << "bad arguments: 'path' is required"
                                        << 0;
        // The 1 comes from the opening beforehand; closing announces itself under another name.
        QTest::newRow("close an open project") << true << false << "project.close" << "%HOME%/p/" << "" << 1;
        QTest::newRow("close what is not open") << false << false << "project.close" << "%HOME%/p"
                                                << "project not open on the host: %HOME%/p" << 0;
    }
    void projectRequests()
    {
        QFETCH(bool, openFirst);
        QFETCH(bool, windowHolds);
        QFETCH(QString, op);
        QFETCH(QString, request);
        QFETCH(QString, error);
        QFETCH(int, opened);
        const HostMachine machine("project-requests");
        const QString project = machine.folder("p");
        QFile file(machine.home + "/file.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Taken before the host starts and held to the end of the test, so the host meets a folder
        // in use from the outset.
        const std::unique_ptr<FileLock> window = windowHolds ? windowLock(machine, project) : nullptr;
        QVERIFY(!windowHolds || window);

        HostChild host(machine);
        QVERIFY(listening(machine));
        EventClient client(machine);
        QVERIFY(client.isGreeted());
        if (openFirst)
            QVERIFY(client.call({{"op", "project.open"}, {"path", project}})->value("ok") == true);
        QJsonObject call{{"op", op}};
        if (!request.isEmpty())
            call.insert("path", expand(request, machine));
        const std::optional<QJsonObject> reply = client.call(call);
        QVERIFY(reply);
        if (error.isEmpty()) {
            QVERIFY2(reply->value("ok") == true, QJsonDocument(*reply).toJson().constData());
            // The answer gives the clean path whatever spelling was asked for: "~/p/" also comes
            // back as the plain folder.
            if (op == "project.open")
                QCOMPARE(reply->value("result").toObject().value("project").toObject(),
                         (QJsonObject{{"path", project}, {"name", "p"}, {"state", "open"}, {"sessions", 0}}));
            else
                QCOMPARE(reply->value("result").toObject(), (QJsonObject{{"closed", true}}));
        } else {
            QCOMPARE(reply->value("ok"), QJsonValue(false));
            QCOMPARE(reply->value("error").toString(), expand(error, machine));
        }
        client.call({{"op", "ping"}}); // events sent before it have arrived
        QCOMPARE(client.eventCount("project.opened"), opened);
        const QJsonArray list = client.projects();
        // Refused openings have a count of 0 in the table and close rows have another op, so this
        // holds just for the rows that leave p open.
        const bool open = opened == 1 && op == "project.open";
        QCOMPARE(list.size(), open ? 1 : 0);
        if (op == "project.close" && error.isEmpty()) {
            QVERIFY(client.waitForEvent("project.closed", project));
            QVERIFY(windowLock(machine, project)); // the host let go
            // An empty list, not a missing file: savedList would return its marker if the file
            // were gone.
            QCOMPARE(savedList(machine), QStringList());
        }
        // A refused request must not leave the project locked. Rows with a window are left out,
        // because there the test itself holds the lock.
        if (!open && !windowHolds)
            QVERIFY(windowLock(machine, project));
    }

    // At start: A and B open, C waits for a window to let go and is opened by the retry,
    // D's folder is gone and is dropped; the list file follows the next close.
    void restoresAndRetriesSavedProjects()
    {
        const HostMachine machine("restore");
        const QString a = machine.folder("a"), b = machine.folder("b"), c = machine.folder("c");
        const QString d = machine.home + "/d";
        writeProjectList(machine, QJsonDocument(QJsonObject{{"projects", QJsonArray{a, b, c, d}}}).toJson());
        // Held before the host starts, so its first attempt at C is bound to fail.
        std::unique_ptr<FileLock> window = windowLock(machine, c);
        QVERIFY(window);

        HostChild host(machine);
        QVERIFY(listening(machine));
        EventClient client(machine);
        QVERIFY(client.isGreeted());
        // The socket is there before the restoring is done, so the list is polled. Three of four
        // are expected, as D gets no entry.
        QTRY_COMPARE_WITH_TIMEOUT(client.projects().size(), 3, 10000);
        // The entries keep the order of the saved file. The waiting one names its holder in place
        // of a session count.
        QCOMPARE(client.projects(),
                 (QJsonArray{QJsonObject{{"path", a}, {"name", "a"}, {"state", "open"}, {"sessions", 0}},
                             QJsonObject{{"path", b}, {"name", "b"}, {"state", "open"}, {"sessions", 0}},
                             QJsonObject{{"path", c}, {"name", "c"}, {"state", "waiting_for_lock"},
                                         {"holder", windowHolder()}}}));
        // The host writes its diagnostics log on its own time: the event is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(DiagProbe::eventsInHome(machine.home, "host_project_restore_failed").size(), 1, 30000);
        const QList<DiagEvent> failed = DiagProbe::eventsInHome(machine.home, "host_project_restore_failed");
        // The diagnostics log writes the home folder as "~".
        QCOMPARE(failed.at(0).message(), "could not reopen a project: bad arguments: ~/d is not a directory on the host");

        // Still refused while the window holds it; opened by the retry once it lets go.
        QTest::qWait(700);
        QCOMPARE(client.eventCount("project.opened"), 0);
        // Letting go of the pointer frees the lock, as a closing window would. No request is sent:
        // the host has to notice by itself.
        window.reset();
        QVERIFY(client.waitForEvent("project.opened", c));
        // C is still third, so its late opening changed the state of its entry and not its place.
        QCOMPARE(client.projects().at(2).toObject().value("state"), QJsonValue("open"));
        QVERIFY(!windowLock(machine, c)); // the host holds it now

        // Closing A writes the list anew without it, and D, which could not be restored,
        // disappears from the file at the same time.
        QVERIFY(client.call({{"op", "project.close"}, {"path", a}})->value("ok") == true);
        QCOMPARE(savedList(machine), (QStringList{b, c}));
        ::kill(pid_t(host.process.processId()), SIGTERM);
        QCOMPARE(host.finish(), 75);
        // A stop does not rewrite the list: B and C come back at the next start.
        QCOMPARE(savedList(machine), (QStringList{b, c}));
    }

    // An unreadable list restores nothing, raises nothing, and is kept aside.
    void malformedProjectList_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"projects\": [");
        QTest::newRow("projects is a string") << QByteArray("{\"projects\": \"/tmp\"}");
        // One bad entry spoils the whole list: the valid "/tmp" beside it is not opened either.
        QTest::newRow("an entry is not text") << QByteArray("{\"projects\": [\"/tmp\", 3]}");
    }
    void malformedProjectList()
    {
        QFETCH(QByteArray, content);
        const HostMachine machine("malformed-list");
        writeProjectList(machine, content);
        HostChild host(machine);
        QVERIFY(listening(machine));
        // The file is set aside on the host's own time, possibly after the socket appears, so it
        // is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(machine.projectList() + ".bad"), 10000);
        QFile kept(machine.projectList() + ".bad");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Kept byte for byte, so a user can still recover the paths by hand.
        QCOMPARE(kept.readAll(), content);
        EventClient client(machine);
        QVERIFY(client.isGreeted());
        QCOMPARE(client.projects(), QJsonArray());
        ::kill(pid_t(host.process.processId()), SIGTERM);
        // The bad list must not disturb the rest of the run: the host stops with its usual status.
        QCOMPARE(host.finish(), 75);
    }

private:
    // The file is flushed and closed when it goes out of scope, so the content is on disk before
    // the caller starts the host. A failed check in here returns from this helper, not from the
    // test that called it.
    static void writeProjectList(const HostMachine &machine, const QByteArray &content)
    {
        QFile list(machine.projectList());
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write(content);
    }
    // Returns the paths in file order. A file that cannot be opened gives a marker text, so it is
    // not mistaken for a list without projects.
    static QStringList savedList(const HostMachine &machine)
    {
        QFile list(machine.projectList());
        if (!list.open(QIODevice::ReadOnly))
            return {"(missing)"};
        QStringList paths;
        for (const QJsonValue &path : QJsonDocument::fromJson(list.readAll()).object().value("projects").toArray())
            paths << path.toString();
        return paths;
    }
};

QRVN_TEST(HostProcessTest)
} // namespace TestFile_HostProcessTest

#include "HostProcessTest.moc"
