#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostServer.h"
#include "Host/HostToken.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace TestFile_HostStopTest {
namespace {
// A listener in the host's place that reads the command's lines and answers with a
// script: nothing at all, or one fixed line after the stop request. Knowing the token it
// proves itself as the host does; an impostor answers the opening with a proof it made up.
class ScriptedListener : public QObject
{
public:
    QList<QJsonObject> received;
    QString hostNonce = QString(64, QLatin1Char('b'));

    ScriptedListener(const QString &path, const std::optional<QByteArray> &answer, const std::optional<QString> &token)
        : m_answer(answer), m_token(token)
    {
        QLocalServer::removeServer(path);
        m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            QLocalSocket *socket = m_server.nextPendingConnection();
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                m_buffer += socket->readAll();
                while (m_buffer.contains('\n')) {
                    const qsizetype lf = m_buffer.indexOf('\n');
                    received << HostProtocol::decode(m_buffer.left(lf)).value_or(QJsonObject());
                    m_buffer.remove(0, lf + 1);
                    if (received.size() == 1) {
                        const QString clientNonce = received.first().value("nonce").toString();
                        const QString proof = m_token ? HostAuth::hostProof(*m_token, clientNonce, hostNonce)
                                                      : QString(64, QLatin1Char('0'));
                        socket->write(HostProtocol::encode(HostAuth::challenge(hostNonce, proof)));
                    }
                    if (received.size() == 4 && m_answer)
                        socket->write(*m_answer);
                }
            });
        });
    }
    bool isListening() const { return m_server.isListening(); }

private:
    QLocalServer m_server;
    std::optional<QByteArray> m_answer;
    std::optional<QString> m_token;
    QByteArray m_buffer;
};
} // namespace

class HostStopTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Column "host": who listens on the socket: "stoppable" (a host with a stop handler),
    // "unstoppable" (without), "silent" (reads, never answers), "bare refusal" (answers
    // {"id":2,"ok":false}), "impostor" (does not know the token) or "none". "requester": what the stop handler must get, with
    // %PID% for this process (the command's parent); empty when it must not be called.
    void run_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("token");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("requester");
        const QString stopping = "Quorvane host is stopping (systemd restarts it where its user unit is installed).\n";
        const QString notRunning = "Quorvane host is not running.\n";
        QTest::newRow("accepted") << "stoppable" << true << QStringList{} << 0 << stopping << ""
                                  << "client 'host-stop (pid %PID%)'";
        QTest::newRow("--by a word") << "stoppable" << true << QStringList{"--by", "deploy"} << 0 << stopping << ""
                                     << "client 'deploy'";
        QTest::newRow("first --by counts") << "stoppable" << true << QStringList{"--by", "a", "--by", "b"} << 0
                                           << stopping << "" << "client 'a'";
        QTest::newRow("--by without a word") << "stoppable" << true << QStringList{"--by"} << 0 << stopping << ""
                                             << "client 'host-stop (pid %PID%)'";
        QTest::newRow("refused by the host")
            << "unstoppable" << true << QStringList{} << 1 << ""
            << "host refused: bad arguments: this host cannot be stopped from the API\n" << "";
        QTest::newRow("refusal without error") << "bare refusal" << true << QStringList{} << 1 << ""
                                               << "host refused: ?\n" << "";
        QTest::newRow("a listener that never answers") << "silent" << true << QStringList{} << 1 << ""
                                                       << "the host did not answer\n" << "";
        QTest::newRow("an impostor that cannot prove itself")
            << "impostor" << true << QStringList{} << 1 << ""
            << "the socket's owner did not prove it is this user's host\n" << "";
        // A host with shells: only names a shell's launch line can make reach tmux; the
        // one still running is named, and ended only when asked.
        const QString kept = "Its shells keep running in tmux, where the next host reattaches them: "
                             "app-1a2b3c, gone-4d5e6f\nEnd them with: tmux kill-session -t '=app-1a2b3c'; "
                             "tmux kill-session -t '=gone-4d5e6f'\n(or stop the host with: quorvane host-stop --end-shells)\n";
        QTest::newRow("shells kept") << "with shells" << true << QStringList{} << 0 << stopping + kept << "" << "";
        QTest::newRow("shells ended") << "with shells" << true << QStringList{"--end-shells"} << 0
                                      << stopping + "Ended its shells in tmux: app-1a2b3c (the others had ended already)\n"
                                      << "" << "";
        QTest::newRow("no socket") << "none" << true << QStringList{} << 2 << "" << notRunning << "";
        QTest::newRow("no token") << "stoppable" << false << QStringList{} << 2 << "" << notRunning << "";
    }
    void run()
    {
        QFETCH(QString, host);
        QFETCH(bool, token);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, requester);
        const HostCommandHome machine(TestHome::makeDir("stop-home"));
        QDir().mkpath(machine.runtimeDir());
        ::chmod(QFile::encodeName(machine.runtimeDir()).constData(), 0700);

        RecordingRuntime runtime;
        QStringList requesters;
        qint64 stoppedAt = 0;
        if (host == "stoppable") {
            runtime.onStopRequested = [&](const QString &by) {
                requesters << by;
                stoppedAt = QDateTime::currentMSecsSinceEpoch();
            };
        }
        std::unique_ptr<HostServer> server;
        std::unique_ptr<ScriptedListener> listener;
        if (host == "stoppable" || host == "unstoppable") {
            server = std::make_unique<HostServer>(machine.configDir(), &runtime, machine.socketPath());
            QVERIFY(!server->start());
        } else {
            HostToken::loadOrCreate(machine.configDir());
            if (host != "none") {
                QDir().mkpath(machine.runtimeDir() + "/quorvane");
                ::chmod(QFile::encodeName(machine.runtimeDir() + "/quorvane").constData(), 0700);
                const QByteArray answer = host == "with shells"
                                              ? "{\"id\":2,\"ok\":true,\"result\":{\"stopping\":true,\"tmux_shells\":"
                                                "[\"app-1a2b3c\",\"x;touch y-1a2b3c\",\"-t\",\"gone-4d5e6f\",7]}}\n"
                                              : "{\"id\":2,\"ok\":false}\n";
                listener = std::make_unique<ScriptedListener>(
                    machine.socketPath(), host == "silent" ? std::nullopt : std::optional<QByteArray>(answer),
                    host == "impostor" ? std::nullopt : HostToken::read(machine.configDir()));
                QVERIFY(listener->isListening());
            }
        }
        if (!token)
            machine.writeToken(std::nullopt);

        QProcess command;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", machine.home);
        env.insert("XDG_RUNTIME_DIR", machine.runtimeDir());
        if (host == "silent") // rather than 15 s
            env.insert("QRVN_HOST_STOP_TIMEOUT_MS", "400");
        // A tmux server of this test's own, holding one of the shells the host names.
        env.insert("TMUX_TMPDIR", TestHome::makeDir("stop-tmux"));
        const auto tmux = [&env](const QStringList &args) {
            QProcess process;
            process.setProcessEnvironment(env);
            process.start("tmux", args);
            return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
                   && process.exitCode() == 0;
        };
        if (host == "with shells") {
            QVERIFY(tmux({"new-session", "-d", "-s", "app-1a2b3c", "sleep 600"}));
            // The owner's own session, whose name begins with that of a shell that has ended.
            QVERIFY(tmux({"new-session", "-d", "-s", "gone-4d5e6f-mine", "sleep 600"}));
        }
        command.setProcessEnvironment(env);
        command.start(QStringLiteral(QRVN_APP_EXECUTABLE), QStringList{"host-stop"} + args);
        // The host answers on this thread: wait with the event loop running.
        QTRY_COMPARE_WITH_TIMEOUT(command.state(), QProcess::NotRunning, 20000);
        QCOMPARE(QString::fromUtf8(command.readAllStandardError()), err);
        QCOMPARE(QString::fromUtf8(command.readAllStandardOutput()), out);
        QCOMPARE(command.exitCode(), exitCode);

        if (listener) {
            // The token never crosses the socket: the opening carries a nonce only.
            const QJsonObject opening = listener->received.value(0);
            QCOMPARE(opening.keys(), QStringList({"nonce", "op"}));
            QVERIFY(HostAuth::isNonce(opening.value("nonce")));
            if (host == "impostor") {
                QCOMPARE(listener->received.size(), 1);
            } else {
                // The proof, then hello and the stop request without waiting.
                QCOMPARE(listener->received.size(), 4);
                const QString token = *HostToken::read(machine.configDir());
                QCOMPARE(listener->received.at(1),
                         HostAuth::answer(HostAuth::clientProof(token, listener->hostNonce,
                                                                opening.value("nonce").toString())));
                QCOMPARE(listener->received.at(2),
                         QJsonObject({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"client", "host-stop"}}));
                QCOMPARE(listener->received.at(3).value("op").toString(), QString("host.stop"));
                QCOMPARE(listener->received.at(3).value("id"), QJsonValue(2));
            }
        }
        if (host == "with shells") {
            QCOMPARE(tmux({"has-session", "-t", "=app-1a2b3c"}), !args.contains("--end-shells"));
            if (!args.contains("--end-shells")) {
                // The owner runs the line the command printed, in their own shell.
                const QString line = out.section('\n', 2, 2).section(QStringLiteral("End them with: "), 1);
                QProcess shell;
                shell.setProcessEnvironment(env);
                shell.start("sh", {"-c", line});
                QVERIFY(shell.waitForFinished(20000));
                QVERIFY(!tmux({"has-session", "-t", "=app-1a2b3c"}));
            }
            QVERIFY(tmux({"has-session", "-t", "=gone-4d5e6f-mine"}));
            tmux({"kill-server"});
        }
        if (requester.isEmpty()) {
            QTest::qWait(300);
            QVERIFY(requesters.isEmpty());
            return;
        }
        QTRY_COMPARE(requesters.size(), 1);
        QCOMPARE(requesters.first(), QString(requester).replace("%PID%", QString::number(QCoreApplication::applicationPid())));
        // The stop begins 0.2 s after the host handled the request, so its reply went first.
        const qint64 handledAt = runtime.calls.last().at;
        QCOMPARE(runtime.calls.last().op, QString("host.stop"));
        QVERIFY2(stoppedAt - handledAt >= 190, qPrintable(QString::number(stoppedAt - handledAt)));
    }
};

QRVN_TEST(HostStopTest)
} // namespace TestFile_HostStopTest

#include "HostStopTest.moc"
