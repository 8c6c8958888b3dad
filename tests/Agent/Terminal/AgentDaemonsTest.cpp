#include "Agent/AgentDaemons.h"

#include "Platform/PtyProcess.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>

namespace TestFile_AgentDaemonsTest {
// Which detached processes still end with the tab that started them: an agent's own
// helper server does, anything else the owner started in a session of its own does not.
class AgentDaemonsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsWithItsTab_data()
    {
        QTest::addColumn<QByteArray>("commandLine");
        QTest::addColumn<bool>("owned");
        QTest::newRow("codex app server") << QByteArray(
            "/h/.codex/packages/app-server-daemon/releases/0.171.0/bin/codex app-server --listen unix://") << true;
        QTest::newRow("codex daemon loop") << QByteArray("/h/.codex/bin/codex app-server daemon pid-update-loop") << true;
        QTest::newRow("through node") << QByteArray("node /n/@openai/codex/bin/codex.js app-server") << true;
        QTest::newRow("codex itself") << QByteArray("/n/.bin/codex") << false;
        QTest::newRow("tmux server") << QByteArray("tmux new-session -A -s app-server") << false;
        QTest::newRow("other app server") << QByteArray("/usr/bin/myserver app-server") << false;
        QTest::newRow("codex in a folder name") << QByteArray("/opt/codex/tool app-server") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void endsWithItsTab()
    {
        QFETCH(QByteArray, commandLine);
        QFETCH(bool, owned);
        const QList<QByteArray> argv = commandLine.isEmpty() ? QList<QByteArray>{} : commandLine.split(' ');
        QCOMPARE(AgentDaemons::endsWithItsTab(argv), owned);
    }

    // At launch, the helpers a crashed run left behind go; those whose tab still runs
    // somewhere, those the owner started and those of another home stay.
    void endOrphaned_data()
    {
        QTest::addColumn<QString>("sessionID"); // the helper's; empty: none
        QTest::addColumn<bool>("tabAlive");     // a process of the same session still runs
        QTest::addColumn<bool>("otherHome");
        QTest::addColumn<bool>("ended");
        QTest::newRow("its tab gone with the crash") << QStringLiteral("A1") << false << false << true;
        QTest::newRow("its tab still runs elsewhere") << QStringLiteral("B2") << true << false << false;
        QTest::newRow("started by the owner") << QString() << false << false << false;
        QTest::newRow("of another home") << QStringLiteral("C3") << false << true << false;
    }

    void endOrphaned()
    {
        QFETCH(QString, sessionID);
        QFETCH(bool, tabAlive);
        QFETCH(bool, otherHome);
        QFETCH(bool, ended);
        const QString folder = TestHome::makeDir(QStringLiteral("daemons-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        // Named like the tool, so that its command line reads as the real helper's. Like
        // the real one it starts a child of its own, which carries the same session id
        // and must not count as the tab.
        const QString helper = folder + QStringLiteral("/codex");
        {
            QFile file(helper);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nsleep 600 &\nwait\n");
        }
        QVERIFY(QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        QList<qint64> started;
        const auto stopAll = qScopeGuard([&started] {
            for (const qint64 pid : started)
                PtyProcess::signalEach(PtyProcess::processTree(int(pid)), SIGKILL);
        });
        auto startDetached = [&](const QString &program, const QStringList &arguments, const QString &home) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), home);
            environment.remove(QStringLiteral("QRVN_SESSION_ID"));
            // Real ids are unique; so are these, as another run of this test may be at the
            // same row meanwhile.
            if (!sessionID.isEmpty())
                environment.insert(QStringLiteral("QRVN_SESSION_ID"), sessionID + QString::number(QCoreApplication::applicationPid()));
            QProcess process;
            process.setProgram(program);
            process.setArguments(arguments);
            process.setProcessEnvironment(environment);
            qint64 pid = 0;
            if (process.startDetached(&pid))
                started << pid;
            return pid;
        };
        const qint64 daemon = startDetached(helper, {QStringLiteral("app-server"), QStringLiteral("--listen"),
                                                     QStringLiteral("unix://")},
                                            otherHome ? folder : qEnvironmentVariable("HOME"));
        QVERIFY(daemon > 0);
        if (tabAlive)
            QVERIFY(startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, qEnvironmentVariable("HOME")) > 0);
        // Its command line is read from /proc: wait until the shell runs the script and
        // has started its child.
        QTRY_VERIFY([daemon] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(daemon));
            return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("app-server") &&
                   PtyProcess::processTree(int(daemon)).size() == 2;
        }());

        const QList<PtyProcess::ProcessStamp> tree = PtyProcess::processTree(int(daemon));
        QCOMPARE(AgentDaemons::endOrphaned(), ended ? 1 : 0);
        auto alive = [](int pid) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
        };
        for (const PtyProcess::ProcessStamp &process : tree)
            QCOMPARE(alive(process.pid), !ended);
    }
};

QRVN_TEST(AgentDaemonsTest)
} // namespace TestFile_AgentDaemonsTest

#include "AgentDaemonsTest.moc"
