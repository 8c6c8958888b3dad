/*
 * Starts the application's host command as a child process and checks, over its client socket, how
 * it runs agent sessions, merges and closes. A scripted model server stands at the far end:
 * replies are queued before the text that makes the agent ask for them, and the requests it
 * records show what the agent sent back. Follower sits on the near end, pairing each request with
 * its reply and keeping the events that arrive in between, so a later wait can still find them.
 * Calls made as the crown's tools go through the separate control socket on a second thread, while
 * the first goes on reading events.
 */
#include "../Orchestration/ControlClient.h"
#include "AgentToolHome.h"
#include "GitRepoFixture.h"
#include "HostWire.h"
#include "MergeProject.h"
#include "MessagesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostBase64.h"
#include "Host/HostToken.h"
#include "Orchestration/OrchestrationService.h"
#include "Platform/Sandbox.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace TestFile_HostAgentSessionsTest {
namespace {
// `quorvane host` in the private HOME the real Claude Code was prepared in, with the tool
// on its PATH and no display.
class AgentHost
{
public:
    // Returns without waiting for the process to start or listen; connect() does that waiting by
    // polling.
    AgentHost(const HostCommandHome &machine, const QProcessEnvironment &environment) : m_machine(machine)
    {
        // QProcess takes the environment and the channel mode at start(), so both are set first.
        process.setProcessEnvironment(environment);
        // The host's standard output goes straight to the test's own output and cannot be read
        // through this object.
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host")});
    }
    // A test that stops its host through host.stop finds nothing to do here. When a failed check
    // returns early, this kill keeps the child from outliving the test.
    ~AgentHost()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // A greeted client, once the host listens.
    std::unique_ptr<RawHostClient> connect()
    {
        // Gives up after 30 seconds with a null pointer, which the tests check before they use the
        // client.
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            // Token and socket are looked up afresh on each pass, because the host may create them
            // at different moments after it starts.
            const std::optional<QString> token = HostToken::read(m_machine.configDir());
            if (token && QFileInfo::exists(m_machine.socketPath())) {
                auto client = std::make_unique<RawHostClient>(m_machine.socketPath());
                // A socket file alone does not prove that a host listens, since one may remain
                // from an earlier run. If connecting or greeting fails, the client is dropped and
                // the next pass begins with a new one.
                if (client->isConnected() && client->greet(*token))
                    return client;
            }
            QTest::qWait(100);
        }
        return nullptr;
    }

    // Public so that a test can wait for the process to exit after it has sent host.stop.
    QProcess process;

private:
    HostCommandHome m_machine;
};

// A client that keeps every event it reads, in order.
struct Follower
{
    // Null when connect() ran out of time; neither call() nor waitFor() checks it.
    std::unique_ptr<RawHostClient> raw;
    // Grows for the whole life of the client and is never trimmed, so waitFor() can look back over
    // everything received.
    QList<QJsonObject> events;
    int nextId = 1;

    // Sends one request and reads lines until the reply with its id comes, putting every other
    // message into events. A refusal by the host and a lost connection both come back as an object
    // with an "error" field, so callers need only one test.
    QJsonObject call(QJsonObject request)
    {
        // The id is raised before use, so the first call carries 2, the second 3, and a reply is
        // matched against the latest value.
        request.insert("id", ++nextId);
        if (!raw->write(HostProtocol::encode(request)))
            return {{"error", "write failed"}};
        for (;;) {
            // The 60 seconds apply to each line, not to the whole call: every event that arrives
            // starts the time again.
            const std::optional<QByteArray> line = raw->readLine(60000);
            if (!line)
                return {{"error", "no reply"}};
            // A line that cannot be decoded becomes an empty object. Its id reads as 0, which no
            // request uses, so it is kept as an event that matches nothing.
            const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
            // The "ok" field is required as well as the id because events can have an id of their
            // own, as decision.resolved does.
            if (message.value("id").toInt() == nextId && message.contains("ok"))
                return message.value("ok").toBool() ? message.value("result").toObject()
                                                    : QJsonObject{{"error", message.value("error")}};
            events << message;
        }
    }
    // Reads events until one matches.
    std::optional<QJsonObject> waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
    {
        // Messages already kept are searched first. The session.added event may arrive before the
        // reply to session.create, in which case call() has stored it and no further reading is
        // needed. For the same reason, a repeated wait with the same condition returns the same
        // old event.
        for (const QJsonObject &event : events) {
            if (match(event))
                return event;
        }
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            // The remaining time can reach zero between the loop's check and this line; the lower
            // bound of 1 ms keeps the timeout positive.
            const std::optional<QByteArray> line = raw->readLine(int(qMax<qint64>(1, deadline.remainingTime())));
            if (!line)
                return std::nullopt;
            // Stored before it is tested, so a message that does not match now is still there for
            // a later wait. A condition that is always false therefore turns this method into a
            // plain "collect events for a while".
            events << HostProtocol::decode(*line).value_or(QJsonObject());
            if (match(events.last()))
                return events.last();
        }
        return std::nullopt;
    }
};

// The host's environment: the prepared tool's HOME, a private runtime folder, no display.
QProcessEnvironment hostEnvironment(const AgentToolHome::Launch &launch, const AgentToolHome::Tools &tools,
                                    const HostCommandHome &machine)
{
    // The folder has to exist before the host starts, and the XDG rules want a runtime folder open
    // to its owner alone, hence mode 0700.
    QDir().mkpath(machine.runtimeDir());
    ::chmod(QFile::encodeName(machine.runtimeDir()).constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QMap<QString, QString> parent = AgentToolHome::claudeManagerEnvironment(launch);
    // Later values win: the tool's settings replace those of the system, and the lines below
    // replace both for HOME, the runtime folder and PATH.
    for (auto it = parent.cbegin(); it != parent.cend(); ++it)
        env.insert(it.key(), it.value());
    env.insert("HOME", launch.home);
    env.insert("XDG_RUNTIME_DIR", machine.runtimeDir());
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // Points at a path inside the private home, so the host does not reach the machine's real
    // system bus.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + launch.home + "/no-system-bus");
    // The prepared tool's folder comes first, so it is found before another copy installed on the
    // system.
    env.insert("PATH", QFileInfo(tools.claude).absolutePath() + ":/usr/local/bin:/usr/bin:/bin");
    return env;
}

// The crown's control socket in the host's runtime folder and the token its tools use.
std::pair<QString, QString> controlSocket(const HostCommandHome &machine)
{
    // Stays empty when no socket is found, which the callers check.
    QString socket;
    // Qt lists sockets among the system files, so QDir::System is needed to see them. The first
    // match is taken, which relies on a single host using this runtime folder.
    QDirIterator found(machine.runtimeDir(), {"orchestrator-host-*.sock"}, QDir::System | QDir::Files,
                       QDirIterator::Subdirectories);
    if (found.hasNext())
        socket = found.next();
    // Trimmed so that a line feed at the end of the file does not become part of the token. A file
    // that cannot be opened gives an empty token.
    QFile tokenFile(machine.configDir() + "/orch-token");
    const QString token = tokenFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(tokenFile.readAll()).trimmed()
                                                              : QString();
    return {socket, token};
}

// The result the agent sent back for a tool call whose result mentions the text, in any
// request the model has seen so far.
QString toolResultMentioning(const MessagesApiServer &model, const QString &text)
{
    // Searches the raw text of the results, so a fragment such as "merged":true must match in
    // spacing too. An empty string means that no such result has been seen yet, which lets callers
    // poll on it.
    for (const RecordedRequest &request : model.scriptedRequests()) {
        for (const QString &result : MessagesApiServer::toolResults(request)) {
            if (result.contains(text))
                return result;
        }
    }
    return {};
}

// Matches by kind alone and so finds the first decision of that kind the client ever received; a
// test that raises two of one kind needs a narrower condition.
std::function<bool(const QJsonObject &)> decisionPending(const QString &kind)
{
    return [kind](const QJsonObject &event) {
        return event.value("event") == QJsonValue("decision.pending")
               && event.value("decision").toObject().value("kind").toString() == kind;
    };
}

std::function<bool(const QJsonObject &)> decisionResolved(const QString &id)
{
    return [id](const QJsonObject &event) {
        return event.value("event") == QJsonValue("decision.resolved") && event.value("id").toString() == id;
    };
}

// The comparison is case-sensitive, so ids taken from the control socket have to be put in upper
// case first.
std::function<bool(const QJsonObject &)> added(const QString &id)
{
    return [id](const QJsonObject &event) {
        return event.value("event") == QJsonValue("session.added")
               && event.value("session").toObject().value("id").toString() == id;
    };
}
} // namespace

// Real Claude Code sessions on a real host process, driven by a client: a plain session
// takes a text to the model and its transcript is read back; a crown on a git project
// spawns a worker through the host's control socket that clients see with its parent; a
// restarted host brings the agent sessions back.
class HostAgentSessionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeOnTheHost()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        // Started before the tool is prepared, because the tool needs its address. Declared before
        // the host, it is also destroyed after it and can answer for as long as the host runs.
        MessagesApiServer model;
        QVERIFY(model.start());
        const QString project = TestHome::makeDir("host-agents-project");
        const AgentToolHome::Launch launch = AgentToolHome::prepareClaude(project, model.baseUrl());
        QVERIFY(GitRepoFixture::git(launch.projectDir, {"init", "-q"}).exitCode == 0);
        // The worker's branch needs a commit to start from, so the repository must not stay empty.
        QVERIFY(GitRepoFixture::writeFile(launch.projectDir + "/README.md", "hello\n")
                && GitRepoFixture::commitAll(launch.projectDir, "init"));

        // Both hosts in this test get the same home and environment; that is how the second can
        // find what the first saved.
        const HostCommandHome machine(launch.home);
        const QProcessEnvironment env = hostEnvironment(launch, tools, machine);

        // Declared outside the block so that the ids outlive the first host and its client, which
        // are both gone before the second host starts.
        QString helperId;
        QString crownId;
        {
            AgentHost host(machine, env);
            Follower client{host.connect()};
            QVERIFY(client.raw);

            // A plain Claude Code session: the text reaches the model with its ticket.
            const QJsonObject made = client.call(
                {{"op", "session.create"}, {"project", launch.projectDir}, {"agent", "claude"}, {"name", "helper"}});
            QVERIFY2(!made.contains("error"), qPrintable(QJsonDocument(made).toJson()));
            const QJsonObject helper = made.value("session").toObject();
            helperId = helper.value("id").toString();
            QCOMPARE(helper.value("role").toString(), QString("plain"));
            QCOMPARE(helper.value("agent").toString(), QString("claude"));
            QCOMPARE(helper.value("project").toString(), launch.projectDir);
            QVERIFY(client.waitFor(added(helperId), 10000));

            // Queued before the text is sent, since the agent may ask the model at any moment
            // after that.
            model.addReply(ModelReply::say("Reply from the model 9f2c"));
            const QJsonObject sent =
                client.call({{"op", "session.send"}, {"session", helperId}, {"text", "Hello host 4d1a"}});
            QVERIFY2(sent.value("ticket").toInteger() > 0, qPrintable(QJsonDocument(sent).toJson()));
            // Only the type is checked: the text may or may not be held back, depending on how far
            // the session has started.
            QVERIFY(sent.value("held").isBool());
            QVERIFY(QTest::qWaitFor(
                [&] {
                    for (const RecordedRequest &request : model.scriptedRequests()) {
                        if (request.mentions("Hello host 4d1a"))
                            return true;
                    }
                    return false;
                },
                120000));

            // Its transcript, once the session knows it, read in slices.
            QJsonObject slice;
            // An error reply has no "data" field, so the search for the model's text fails and the
            // request is repeated until the transcript exists and contains it.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    slice = client.call({{"op", "session.transcript"}, {"session", helperId}, {"max", 10000000}});
                    return HostBase64::decode(slice.value("data").toString())
                        .value_or(QByteArray())
                        .contains("Reply from the model 9f2c");
                },
                60000));
            const QString path = slice.value("path").toString();
            // Read after the slice was taken. The tool only adds to the transcript, so the slice
            // must be a beginning of what is read here.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray whole = file.readAll();
            QVERIFY(path.endsWith(".jsonl"));
            // The request asked for 10,000,000 bytes, but one slice may hold 4,194,304 (4 MiB) at
            // most.
            QVERIFY(HostBase64::decode(slice.value("data").toString())->size() <= 4194304);
            const qint64 size = slice.value("size").toInteger();
            QVERIFY(size > 0 && size <= whole.size());
            // The slice reads up to "max" bytes after measuring the file, so a tool still
            // writing can leave more bytes in it than "size" counted.
            const QByteArray data = *HostBase64::decode(slice.value("data").toString());
            QVERIFY(data.size() >= size);
            QCOMPARE(data, whole.left(data.size()));
            // An offset of 2^40 lies far past the end. The host moves it back to the file's size
            // and returns no data with "eof" set, not an error. The qint64 is needed because
            // shifting a plain int by 40 is undefined.
            const QJsonObject past =
                client.call({{"op", "session.transcript"}, {"session", helperId}, {"offset", qint64(1) << 40}});
            QCOMPARE(past.value("data").toString(), QString());
            QVERIFY(past.value("eof").toBool());
            // The tool may have written more meanwhile: the slice starts at the size it saw.
            QVERIFY(past.value("offset").toInteger() >= size);
            QCOMPARE(past.value("offset").toInteger(), past.value("size").toInteger());
            // A negative offset becomes 0, and "max" counts from there: -4 with 10 gives bytes 0
            // to 9, not the six that would remain if the count began at -4.
            const QJsonObject head =
                client.call({{"op", "session.transcript"}, {"session", helperId}, {"offset", -4}, {"max", 10}});
            QCOMPARE(head.value("offset").toInteger(), 0);
            QCOMPARE(*HostBase64::decode(head.value("data").toString()), whole.left(10));

            // The crown, once the control socket is up; asking again finds it.
            QJsonObject crown;
            // Only this one error repeats the request. Success ends the wait at once, so no second
            // create blurs the "existing" check below, and any other error also ends it and is
            // shown by the next check.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    crown = client.call({{"op", "session.create"}, {"project", launch.projectDir}, {"role", "crown"}});
                    return !crown.value("error").toString().contains("orchestration socket is not up");
                },
                20000));
            QVERIFY2(!crown.contains("error"), qPrintable(QJsonDocument(crown).toJson()));
            QCOMPARE(crown.value("existing").toBool(), false);
            crownId = crown.value("session").toObject().value("id").toString();
            QCOMPARE(crown.value("session").toObject().value("role").toString(), QString("crown"));
            // Asks for another agent on purpose: the crown already there is returned unchanged,
            // since a project has one.
            const QJsonObject again = client.call(
                {{"op", "session.create"}, {"project", launch.projectDir}, {"role", "crown"}, {"agent", "codex"}});
            QCOMPARE(again.value("existing").toBool(), true);
            QCOMPARE(again.value("session").toObject().value("id").toString(), crownId);

            // The crown's tools reach the host's sessions through its control socket.
            const auto [socket, token] = controlSocket(machine);
            QVERIFY2(!socket.isEmpty(), "no control socket in the host's runtime folder");
            QVERIFY(!token.isEmpty());
            const QString crownText = OrchestrationService::idText(QUuid::fromString(crownId));
            // Makes one call as the crown's tools would. Reading the reply blocks, so it runs on
            // its own thread; "reply" is read only after join(), when that thread no longer writes
            // to it.
            const auto tool = [&](const QString &name, const QJsonObject &args) {
                std::atomic<bool> done{false};
                QJsonObject reply;
                std::thread thread([&] {
                    ControlClient control(socket);
                    control.send(ControlClient::request(token, crownText, name, args));
                    // A missing reply becomes an object without "ok", so the caller's check fails
                    // and prints something readable.
                    reply = control.readReply(180000).value_or(QJsonObject{{"no", "reply"}});
                    done = true;
                });
                // The host answers on its own; this client keeps reading its events meanwhile.
                const QDeadlineTimer deadline(180000);
                while (!done.load() && !deadline.hasExpired())
                    client.waitFor([](const QJsonObject &) { return false; }, 200);
                // Cannot hang for long even if the loop above ran out of time, because the
                // thread's own read has a limit too.
                thread.join();
                return reply;
            };
            if (Sandbox::isAvailable()) {
                const QJsonObject spawned = tool("spawn", {{"task", "Say hello"}, {"branch", "w1"}});
                QVERIFY2(spawned.value("ok").toBool(), qPrintable(QJsonDocument(spawned).toJson()));
                // Clients see ids in upper case, so the control socket's answer is converted
                // before it is compared with their events.
                const QString worker = spawned.value("result").toObject().value("session_id").toString().toUpper();
                // The announcement itself names the crown: a client never sees the worker as
                // a plain session first.
                const std::optional<QJsonObject> seen = client.waitFor(added(worker), 30000);
                QVERIFY2(seen, qPrintable(worker));
                const QJsonObject record = seen->value("session").toObject();
                QCOMPARE(record.value("parent").toString(), crownId);
                QCOMPARE(record.value("role").toString(), QString("worker"));
                QVERIFY(record.value("worktree").toString().endsWith("/w1"));
                // The crown addresses the worker the host's clients see.
                const QJsonObject listed = tool("list", {});
                // The whole answer is put in upper case for the same reason, so the id is found
                // however the list spells it.
                QVERIFY2(QJsonDocument(listed).toJson().toUpper().contains(worker.toUtf8()),
                         qPrintable(QJsonDocument(listed).toJson()));
            } else {
                qInfo("bwrap cannot create a sandbox here: the spawn is not tried");
            }

            const QJsonObject stopping = client.call({{"op", "host.stop"}, {"by", "test"}});
            QCOMPARE(stopping.value("stopping").toBool(), true);
            // The first host must be gone before the second starts, as both use the same socket
            // path and saved state.
            QVERIFY(host.process.waitForFinished(30000));
        }

        // A restarted host brings the agent sessions back under their ids.
        AgentHost host(machine, env);
        Follower client{host.connect()};
        QVERIFY(client.raw);
        // The saved tabs come back before or after this client greets: the list shows them.
        QJsonArray listed;
        // Holds the list by reference, so each call reads what the latest poll stored.
        const auto ids = [&listed] {
            QStringList all;
            for (const QJsonValue &session : listed)
                all << session.toObject().value("id").toString();
            return all;
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                // A failed call gives an empty list here, which just leads to another try.
                listed = client.call({{"op", "sessions.list"}, {"project", launch.projectDir}})
                             .value("sessions")
                             .toArray();
                return ids().contains(helperId) && ids().contains(crownId);
            },
            60000));
        for (const QJsonValue &session : listed) {
            const QJsonObject record = session.toObject();
            if (record.value("id").toString() == helperId)
                QCOMPARE(record.value("agent").toString(), QString("claude"));
            if (record.value("id").toString() == crownId)
                QCOMPARE(record.value("role").toString(), QString("crown"));
        }
        client.call({{"op", "host.stop"}, {"by", "test"}});
        QVERIFY(host.process.waitForFinished(30000));
    }

    // A real Claude Code crown on the host asks its remote owner: its scripted merge waits
    // as a decision until a client approves it, the host merges, and the tool result says
    // so; its scripted close of a worker waits for the client's answer too. Its
    // conversation is then in the project's crown history.
    void crownAsksTheClients()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer model;
        QVERIFY(model.start());
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir("host-decisions-project"), model.baseUrl());
        MergeProject repo;
        // The repository is made in the folder the tool was prepared for, so the crown runs there
        // with the scripted model.
        QVERIFY(repo.makeAt(launch.projectDir));
        const HostCommandHome machine(launch.home);
        AgentHost host(machine, hostEnvironment(launch, tools, machine));
        Follower client{host.connect()};
        QVERIFY(client.raw);

        QJsonObject crown;
        QVERIFY(QTest::qWaitFor(
            [&] {
                crown = client.call({{"op", "session.create"}, {"project", repo.root}, {"role", "crown"}});
                return !crown.value("error").toString().contains("orchestration socket is not up");
            },
            20000));
        QVERIFY2(!crown.contains("error"), qPrintable(QJsonDocument(crown).toJson()));
        const QString crownId = crown.value("session").toObject().value("id").toString();

        // The merge: raised as a decision, held (so no countdown runs), then approved.
        model.addReply(ModelReply::callTool("mcp__quorvane__merge", QJsonObject{{"branch", "feature"}}));
        // The first scripted reply makes the agent call the tool; this one answers the following
        // request, which carries the tool's result.
        model.addReply(ModelReply::say("Merged the feature 5e1b"));
        QVERIFY(!client.call({{"op", "session.send"}, {"session", crownId}, {"text", "Merge the feature"}})
                     .contains("error"));
        // On failure the number of model requests is printed: zero tells that the text never
        // reached the model, more that the tool call went astray later.
        const std::optional<QJsonObject> asked = client.waitFor(decisionPending("merge"), 180000);
        QVERIFY2(asked, qPrintable(QString::number(model.scriptedRequests().size())));
        const QJsonObject decision = asked->value("decision").toObject();
        const QString mergeId = decision.value("id").toString();
        QCOMPARE(decision.value("branch").toString(), repo.branch);
        QCOMPARE(decision.value("into").toString(), QString("main"));
        QCOMPARE(decision.value("project").toString(), repo.root);
        QCOMPARE(client.call({{"op", "decision.hold"}, {"decision", mergeId}}).value("held").toBool(), true);
        const QJsonObject diff = client.call({{"op", "decision.diff"}, {"decision", mergeId}});
        QVERIFY2(diff.value("diff").toString().contains("from the worker"), qPrintable(QJsonDocument(diff).toJson()));
        // Nothing is merged before the owner's word.
        QCOMPARE(repo.headParents(), 0);
        // Leaving "cleanup" false approves the merge alone, without asking for anything to be
        // tidied up after it.
        QCOMPARE(client.call({{"op", "decision.resolve"}, {"decision", mergeId}, {"approve", true}, {"cleanup", false}})
                     .value("accepted")
                     .toBool(),
                 true);
        const std::optional<QJsonObject> merged = client.waitFor(decisionResolved(mergeId), 60000);
        QVERIFY(merged);
        QCOMPARE(merged->value("outcome").toString(), QString("merged"));
        QCOMPARE(merged->value("by").toString(), QString("client"));
        // The decision is resolved before the agent passes the result on, so the model's next
        // request needs a wait of its own.
        QVERIFY(QTest::qWaitFor([&] { return !toolResultMentioning(model, "\"merged\":true").isEmpty(); }, 120000));
        // HEAD had no parents before, being the first commit; two parents now show a real merge
        // commit and not a fast-forward.
        QCOMPARE(repo.headParents(), 2);

        // The close: a worker of the crown, then the crown's request to close it waits.
        if (Sandbox::isAvailable()) {
            const auto [socket, token] = controlSocket(machine);
            QVERIFY(!socket.isEmpty());
            QJsonObject spawned;
            // The thread gets copies of the socket and token but uses crownId and "spawned" by
            // reference, so it must be joined before this block ends.
            std::thread spawning([&, socket = socket, token = token] {
                ControlClient control(socket);
                control.send(ControlClient::request(token, OrchestrationService::idText(QUuid::fromString(crownId)),
                                                    "spawn", {{"task", "Wait"}, {"branch", "w1"}, {"agent", "codex"}}));
                spawned = control.readReply(120000).value_or(QJsonObject{{"no", "reply"}});
            });
            const QDeadlineTimer spawnDeadline(120000);
            while (spawned.isEmpty() && !spawnDeadline.hasExpired())
                client.waitFor([](const QJsonObject &) { return false; }, 200);
            // No check that can return may stand between starting the thread and this line:
            // destroying a thread that was not joined ends the whole program.
            spawning.join();
            QVERIFY2(spawned.value("ok").toBool(), qPrintable(QJsonDocument(spawned).toJson()));
            const QString worker = spawned.value("result").toObject().value("session_id").toString().toUpper();
            model.addReply(ModelReply::callTool("mcp__quorvane__close", QJsonObject{{"session_id", worker}}));
            model.addReply(ModelReply::say("Closed it 8c2d"));
            client.call({{"op", "session.send"}, {"session", crownId}, {"text", "Close the worker"}});
            const std::optional<QJsonObject> close = client.waitFor(decisionPending("close"), 180000);
            QVERIFY(close);
            const QString closeId = close->value("decision").toObject().value("id").toString();
            QVERIFY(close->value("decision").toObject().value("title").toString().startsWith("Close sub-agent"));
            // No answer yet: the tool call waits.
            client.waitFor([](const QJsonObject &) { return false; }, 1500);
            // Searches for the bare field name, so a result saying either true or false would be
            // noticed.
            QVERIFY(toolResultMentioning(model, "\"closed\"").isEmpty());
            QCOMPARE(client.call({{"op", "decision.resolve"}, {"decision", closeId}, {"approve", true}})
                         .value("accepted")
                         .toBool(),
                     true);
            QVERIFY(client.waitFor(decisionResolved(closeId), 30000));
            QCOMPARE(client.events.last().value("outcome").toString(), QString("approved"));
            QVERIFY(QTest::qWaitFor([&] { return !toolResultMentioning(model, "\"closed\":true").isEmpty(); },
                                    120000));
            // Here "session" is the id itself, while in session.added it is an object with the id
            // inside.
            QVERIFY(client.waitFor(
                [&](const QJsonObject &event) {
                    return event.value("event") == QJsonValue("session.removed")
                           && event.value("session").toString() == worker;
                },
                30000));
        } else {
            qInfo("bwrap cannot create a sandbox here: the close is not tried");
        }

        // The crown's conversation is in the project's history, and open.
        QJsonObject history;
        // Both lists must be filled before they are compared, and they may be filled at different
        // times.
        QVERIFY(QTest::qWaitFor(
            [&] {
                history = client.call({{"op", "crown.history"}, {"project", repo.root}});
                return !history.value("open").toArray().isEmpty() && !history.value("entries").toArray().isEmpty();
            },
            30000));
        // The open list holds conversation ids, so its first one must also appear as the
        // "session_id" of an entry.
        const QString conversation = history.value("open").toArray().first().toString();
        QStringList listed;
        for (const QJsonValue &entry : history.value("entries").toArray())
            listed << entry.toObject().value("session_id").toString();
        QVERIFY2(listed.contains(conversation), qPrintable(QJsonDocument(history).toJson()));
        QCOMPARE(history.value("agent").toString(), QString("claude"));

        client.call({{"op", "host.stop"}, {"by", "test"}});
        QVERIFY(host.process.waitForFinished(30000));
    }
};

QRVN_TEST(HostAgentSessionsTest)
} // namespace TestFile_HostAgentSessionsTest

#include "HostAgentSessionsTest.moc"
