#include "DiagProbe.h"
#include "HostWire.h"
#include "LoopbackSshd.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Diagnostics/DiagEvent.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"

#include <QProcess>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace TestFile_HostAttachTest {
// The relay as a client on another machine runs it: "ssh <host> quorvane host-attach",
// through a real sshd on loopback whose sessions use this test's machine home.
class HostAttachTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<HostCommandHome> m_machine;
    std::unique_ptr<LoopbackSshd> m_sshd;
    QString m_sshdError;

private Q_SLOTS:
    void initTestCase()
    {
        m_machine = std::make_unique<HostCommandHome>(TestHome::makeDir("attach-home"));
        QDir().mkpath(m_machine->runtimeDir());
        ::chmod(QFile::encodeName(m_machine->runtimeDir()).constData(), 0700);
        m_sshd = std::make_unique<LoopbackSshd>(TestHome::makeDir("sshd"));
        m_sshdError = m_sshd->start({{"HOME", m_machine->home}, {"XDG_RUNTIME_DIR", m_machine->runtimeDir()}});
    }

    void cleanupTestCase() { m_sshd.reset(); }

    // Column "token": "host" (the running host's), "wrong", "empty". "input": what the
    // client sends; "closeAtOnce": its input ends right after, else only once the expected
    // lines are back. "lines": what comes back, the hello reply's and pong's varying
    // fields replaced.
    void relay_data()
    {
        QTest::addColumn<bool>("hostRuns");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("closeAtOnce");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<int>("exitCode");
        const QByteArray greetAndPing = R"({"client":"remote","id":1,"op":"hello","protocol":1})" "\n"
                                        R"({"id":2,"op":"ping"})" "\n";
        const QList<QByteArray> replies{R"({"id":1,"ok":true,"result":"hello"})", R"({"id":2,"ok":true,"result":"pong"})"};
        QTest::newRow("hello and ping") << true << "host" << greetAndPing << false << replies << 0;
        QTest::newRow("input closed at once still relays") << true << "host" << greetAndPing << true << replies << 0;
        // With another token the host's proof does not check out: the relay signs in with
        // nothing and tells its client why, as the host's refusal would.
        QTest::newRow("wrong token")
            << true << "wrong" << greetAndPing << true
            << QList<QByteArray>{
                   R"({"code":"unauthorized","error":"the socket's owner did not prove it is this user's host","event":"error"})"}
            << 2;
        QTest::newRow("no socket") << false << "host" << QByteArray() << true
                                   << QList<QByteArray>{R"J({"code":"no_host","error":"Quorvane host is not running (no socket at )J"
                                                        + m_machine->socketPath().toUtf8() + R"J()","event":"error"})J"}
                                   << 2;
        QTest::newRow("empty token") << true << "empty" << QByteArray() << true
                                     << QList<QByteArray>{"{\"code\":\"no_host\",\"error\":\"no host token at "
                                                          + m_machine->tokenPath().toUtf8()
                                                          + " \u2014 is `host` installed?\",\"event\":\"error\"}"}
                                     << 2;
    }
    void relay()
    {
        if (!m_sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + m_sshdError));
        QFETCH(bool, hostRuns);
        QFETCH(QString, token);
        QFETCH(QByteArray, input);
        QFETCH(bool, closeAtOnce);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(int, exitCode);

        RecordingRuntime runtime;
        std::unique_ptr<HostServer> server;
        if (hostRuns) {
            server = std::make_unique<HostServer>(m_machine->configDir(), &runtime, m_machine->socketPath());
            QVERIFY(!server->start());
        } else {
            HostToken::loadOrCreate(m_machine->configDir());
        }
        const QString hostToken = HostToken::read(m_machine->configDir()).value_or(QString());
        if (token == "wrong")
            m_machine->writeToken(QByteArray(64, 'a'));
        else if (token == "empty")
            m_machine->writeToken(QByteArray());
        const qsizetype failedBefore = attachFailures().size();

        QProcess ssh;
        ssh.start("ssh", m_sshd->sshArguments("'" QRVN_APP_EXECUTABLE "' host-attach"));
        QVERIFY(ssh.waitForStarted());
        ssh.write(input);
        if (closeAtOnce)
            ssh.closeWriteChannel();
        QByteArray output;
        // The host answers on this thread: wait with the event loop running.
        QTRY_VERIFY_WITH_TIMEOUT((output += ssh.readAllStandardOutput()).count('\n') >= lines.size()
                                     || ssh.state() == QProcess::NotRunning,
                                 20000);
        ssh.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(ssh.state(), QProcess::NotRunning, 20000);
        output += ssh.readAllStandardOutput();
        QList<QByteArray> got = output.split('\n');
        QCOMPARE(got.takeLast(), QByteArray()); // every line ends with a line feed
        for (QByteArray &line : got)
            line = normalizedReply(line);
        QCOMPARE(got, lines);
        QCOMPARE(ssh.exitCode(), exitCode);
        // The relay never shows the token to its client.
        QVERIFY(!hostToken.isEmpty());
        QVERIFY(!output.contains(hostToken.toUtf8()));
        if (exitCode == 2) {
            const QList<DiagEvent> failures = attachFailures();
            QCOMPARE(failures.size(), failedBefore + 1);
            QCOMPARE(failures.last().details().value("proc"), QString("host-attach"));
            QCOMPARE(failures.last().details().value("code"),
                     QString(token == "wrong" ? "unauthorized" : "no_host"));
            QCOMPARE(failures.last().subsystem(), QString("HostAttach"));
        }
        m_machine->writeToken(std::nullopt);
    }

private:
    // The relay's events, read from the machine home's day files that the relay wrote.
    QList<DiagEvent> attachFailures() const
    {
        QList<DiagEvent> events;
        const QDir diag(m_machine->configDir() + "/diag");
        for (const QString &name : diag.entryList({"events-*.jsonl"}, QDir::Files, QDir::Name)) {
            QFile day(diag.filePath(name));
            if (!day.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : day.readAll().split('\n')) {
                const std::optional<DiagEvent> event = DiagEvent::fromJsonLine(line);
                if (event && event->kind() == "host_attach_failed")
                    events << *event;
            }
        }
        return events;
    }
};

QRVN_TEST(HostAttachTest)
} // namespace TestFile_HostAttachTest

#include "HostAttachTest.moc"
