#include "../Orchestration/ControlClient.h"
#include "AgentToolHome.h"
#include "GitRepoFixture.h"
#include "HostWire.h"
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

namespace {
// `quorvane host` in the private HOME the real Claude Code was prepared in, with the tool
// on its PATH and no display.
class AgentHost
{
public:
    AgentHost(const HostCommandHome &machine, const QProcessEnvironment &environment) : m_machine(machine)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host")});
    }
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
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            const std::optional<QString> token = HostToken::read(m_machine.configDir());
            if (token && QFileInfo::exists(m_machine.socketPath())) {
                auto client = std::make_unique<RawHostClient>(m_machine.socketPath());
                if (client->isConnected() && client->greet(*token))
                    return client;
            }
            QTest::qWait(100);
        }
        return nullptr;
    }

    QProcess process;

private:
    HostCommandHome m_machine;
};

// A client that keeps every event it reads, in order.
struct Follower
{
    std::unique_ptr<RawHostClient> raw;
    QList<QJsonObject> events;
    int nextId = 1;

    QJsonObject call(QJsonObject request)
    {
        request.insert("id", ++nextId);
        if (!raw->write(HostProtocol::encode(request)))
            return {{"error", "write failed"}};
        for (;;) {
            const std::optional<QByteArray> line = raw->readLine(60000);
            if (!line)
                return {{"error", "no reply"}};
            const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
            if (message.value("id").toInt() == nextId && message.contains("ok"))
                return message.value("ok").toBool() ? message.value("result").toObject()
                                                    : QJsonObject{{"error", message.value("error")}};
            events << message;
        }
    }
    // Reads events until one matches.
    std::optional<QJsonObject> waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
    {
        for (const QJsonObject &event : events) {
            if (match(event))
                return event;
        }
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const std::optional<QByteArray> line = raw->readLine(int(qMax<qint64>(1, deadline.remainingTime())));
            if (!line)
                return std::nullopt;
            events << HostProtocol::decode(*line).value_or(QJsonObject());
            if (match(events.last()))
                return events.last();
        }
        return std::nullopt;
    }
};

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
        MessagesApiServer model;
        QVERIFY(model.start());
        const QString project = TestHome::makeDir("host-agents-project");
        const AgentToolHome::Launch launch = AgentToolHome::prepareClaude(project, model.baseUrl());
        QVERIFY(GitRepoFixture::git(launch.projectDir, {"init", "-q"}).exitCode == 0);
        QVERIFY(GitRepoFixture::writeFile(launch.projectDir + "/README.md", "hello\n")
                && GitRepoFixture::commitAll(launch.projectDir, "init"));

        const HostCommandHome machine(launch.home);
        QDir().mkpath(machine.runtimeDir());
        ::chmod(QFile::encodeName(machine.runtimeDir()).constData(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QMap<QString, QString> parent = AgentToolHome::claudeManagerEnvironment(launch);
        for (auto it = parent.cbegin(); it != parent.cend(); ++it)
            env.insert(it.key(), it.value());
        env.insert("HOME", launch.home);
        env.insert("XDG_RUNTIME_DIR", machine.runtimeDir());
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + launch.home + "/no-system-bus");
        env.insert("PATH", QFileInfo(tools.claude).absolutePath() + ":/usr/local/bin:/usr/bin:/bin");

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

            model.addReply(ModelReply::say("Reply from the model 9f2c"));
            const QJsonObject sent =
                client.call({{"op", "session.send"}, {"session", helperId}, {"text", "Hello host 4d1a"}});
            QVERIFY2(sent.value("ticket").toInteger() > 0, qPrintable(QJsonDocument(sent).toJson()));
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
            QVERIFY(QTest::qWaitFor(
                [&] {
                    slice = client.call({{"op", "session.transcript"}, {"session", helperId}, {"max", 10000000}});
                    return HostBase64::decode(slice.value("data").toString())
                        .value_or(QByteArray())
                        .contains("Reply from the model 9f2c");
                },
                60000));
            const QString path = slice.value("path").toString();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray whole = file.readAll();
            QVERIFY(path.endsWith(".jsonl"));
            QVERIFY(HostBase64::decode(slice.value("data").toString())->size() <= 4194304);
            const qint64 size = slice.value("size").toInteger();
            QVERIFY(size > 0 && size <= whole.size());
            QCOMPARE(*HostBase64::decode(slice.value("data").toString()), whole.left(size));
            const QJsonObject past =
                client.call({{"op", "session.transcript"}, {"session", helperId}, {"offset", qint64(1) << 40}});
            QCOMPARE(past.value("data").toString(), QString());
            QVERIFY(past.value("eof").toBool());
            // The tool may have written more meanwhile: the slice starts at the size it saw.
            QVERIFY(past.value("offset").toInteger() >= size);
            QCOMPARE(past.value("offset").toInteger(), past.value("size").toInteger());
            const QJsonObject head =
                client.call({{"op", "session.transcript"}, {"session", helperId}, {"offset", -4}, {"max", 10}});
            QCOMPARE(head.value("offset").toInteger(), 0);
            QCOMPARE(*HostBase64::decode(head.value("data").toString()), whole.left(10));

            // The crown, once the control socket is up; asking again finds it.
            QJsonObject crown;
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
            const QJsonObject again = client.call(
                {{"op", "session.create"}, {"project", launch.projectDir}, {"role", "crown"}, {"agent", "codex"}});
            QCOMPARE(again.value("existing").toBool(), true);
            QCOMPARE(again.value("session").toObject().value("id").toString(), crownId);

            // The crown's tools reach the host's sessions through its control socket.
            QString socket;
            QDirIterator found(machine.runtimeDir(), {"orchestrator-host-*.sock"}, QDir::System | QDir::Files,
                               QDirIterator::Subdirectories);
            if (found.hasNext())
                socket = found.next();
            QVERIFY2(!socket.isEmpty(), "no control socket in the host's runtime folder");
            QFile tokenFile(machine.configDir() + "/orch-token");
            QVERIFY(tokenFile.open(QIODevice::ReadOnly));
            const QString token = QString::fromUtf8(tokenFile.readAll()).trimmed();
            const QString crownText = OrchestrationService::idText(QUuid::fromString(crownId));
            const auto tool = [&](const QString &name, const QJsonObject &args) {
                std::atomic<bool> done{false};
                QJsonObject reply;
                std::thread thread([&] {
                    ControlClient control(socket);
                    control.send(ControlClient::request(token, crownText, name, args));
                    reply = control.readReply(180000).value_or(QJsonObject{{"no", "reply"}});
                    done = true;
                });
                // The host answers on its own; this client keeps reading its events meanwhile.
                const QDeadlineTimer deadline(180000);
                while (!done.load() && !deadline.hasExpired())
                    client.waitFor([](const QJsonObject &) { return false; }, 200);
                thread.join();
                return reply;
            };
            if (Sandbox::isAvailable()) {
                const QJsonObject spawned = tool("spawn", {{"task", "Say hello"}, {"branch", "w1"}});
                QVERIFY2(spawned.value("ok").toBool(), qPrintable(QJsonDocument(spawned).toJson()));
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
                QVERIFY2(QJsonDocument(listed).toJson().toUpper().contains(worker.toUtf8()),
                         qPrintable(QJsonDocument(listed).toJson()));
            } else {
                qInfo("bwrap cannot create a sandbox here: the spawn is not tried");
            }

            const QJsonObject stopping = client.call({{"op", "host.stop"}, {"by", "test"}});
            QCOMPARE(stopping.value("stopping").toBool(), true);
            QVERIFY(host.process.waitForFinished(30000));
        }

        // A restarted host brings the agent sessions back under their ids.
        AgentHost host(machine, env);
        Follower client{host.connect()};
        QVERIFY(client.raw);
        // The saved tabs come back before or after this client greets: the list shows them.
        QJsonArray listed;
        const auto ids = [&listed] {
            QStringList all;
            for (const QJsonValue &session : listed)
                all << session.toObject().value("id").toString();
            return all;
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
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
};

QRVN_TEST(HostAgentSessionsTest)
#include "HostAgentSessionsTest.moc"
