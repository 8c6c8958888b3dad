/*
 * Runs the Grok model listing through a real shell against small fake tools and checks what comes
 * back. An override path or a directory placed first on PATH leads the script to a fake, whose
 * standard output becomes the model list. Further cases cover noise from start-up files, failing
 * and missing tools, and a listing that hangs. The override and the environment outlive a single
 * test function, so cleanup and EnvGuard have to undo each change.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Catalog/GrokModelsCommand.h"
#include "TestHome.h"
#include "FakeTool.h"
#include "TestRegistry.h"

#include <QtTest>

#include <csignal>

namespace TestFile_GrokModelsCommandTest {
namespace {
// Signal 0 delivers nothing and only tests whether the process can be signalled. The pid > 0 check
// is needed because kill takes 0 and negative numbers as process groups. A process that has ended
// but is not yet reaped still counts as existing, so callers have to poll.
bool processExists(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Restores an environment variable when the test ends.
struct EnvGuard
{
    QByteArray name, old;
    bool had;
    // The members are filled before the body runs, so they hold the state from before the change.
    // had keeps an unset variable apart from an empty one.
    EnvGuard(const char *n, const QByteArray &value) : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n))
    {
        qputenv(n, value);
    }
    ~EnvGuard() { had ? qputenv(name, old) : qunsetenv(name); }
};
}

class GrokModelsCommandTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test function and data row, failed ones included, so an
    // override does not reach the next test.
    void cleanup() { AgentBinaryOverride::set(std::nullopt, "grok"); }

    void overrideReachesTheScript()
    {
        const QString home = TestHome::path();
        // The path is trimmed and its ~ expanded before it reaches the script. A blank override
        // and a missing one both add nothing to the environment.
        const ProcessRunner::Environment env =
            GrokModelsCommand::extraEnvironment(QString(" ~/tools/grok\n"));
        QCOMPARE(env.value("QRVN_OVERRIDE_GROK"), home + "/tools/grok");
        QVERIFY(GrokModelsCommand::extraEnvironment(QString(" \t\n")).isEmpty());
        QVERIFY(GrokModelsCommand::extraEnvironment(std::nullopt).isEmpty());
    }

    // The real login shell runs the override's executable with "models"; stderr is dropped.
    void listsThroughTheLoginShell()
    {
        // The fake exits with 3 unless its first argument is models, so a list can come back only
        // if the script passes that argument.
        const QString tool = FakeTool::write(TestHome::path() + "/tools/grok",
                                       "[ \"$1\" = models ] || exit 3\n"
                                       "echo 'oops' >&2\n"
                                       "printf 'Available models:\\n  * grok-4.6 (default)\\n  * grok-4.5\\n'\n");
        AgentBinaryOverride::set(QString("~/tools/grok"), "grok");
        const std::optional<AgentModelList> list = GrokModelsCommand::listModels();
        QVERIFY(list);
        QCOMPARE(list->modelIDs(), (QStringList{"grok-4.6", "grok-4.5"}));
        QCOMPARE(list->configuredDefault, std::optional<QString>("grok-4.6"));
    }

    // What the owner's start-up files print before the listing (a quote whose author
    // follows a dash, a to-do list) gives no models of its own.
    void startUpTextIsNoModel_data()
    {
        QTest::addColumn<QByteArray>("startup");
        QTest::newRow("quote with its author") << QByteArray("echo 'Simplicity is the soul of efficiency.'\n"
                                                             "echo '  - Austin Freeman'\n");
        // renew-cert-2 has the shape of a model id, digit included, and follows a bullet, and the
        // first line resembles a section heading. Word shape alone therefore cannot separate this
        // text from the listing.
        QTest::newRow("to-do list") << QByteArray("printf 'Models: review\\n* renew-cert-2\\n* call Bob\\n'\n");
    }
    void startUpTextIsNoModel()
    {
        QFETCH(QByteArray, startup);
        FakeTool::write(TestHome::path() + "/tools/grok",
                        "printf 'Available models:\\n  * grok-4.6 (default)\\n  * grok-4.5\\n'\n");
        AgentBinaryOverride::set(QString("~/tools/grok"), "grok");
        // Whichever shell the owner has here reads one of these.
        const QStringList files{"/.profile", "/.bash_profile", "/.zprofile", "/.zshrc", "/.config/fish/config.fish"};
        // mkpath is needed for the nested fish directory. Each file is closed at the end of its
        // loop step, which flushes the text before the shell starts.
        for (const QString &name : files) {
            QDir().mkpath(QFileInfo(TestHome::path() + name).absolutePath());
            QFile file(TestHome::path() + name);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(startup);
        }
        // The result is stored and the start-up files are removed before it is checked, because a
        // failed check returns at once and would leave them in the HOME shared with other tests.
        const std::optional<AgentModelList> list = GrokModelsCommand::listModels();
        for (const QString &name : files)
            QFile::remove(TestHome::path() + name);
        QVERIFY(list);
        QCOMPARE(list->modelIDs(), (QStringList{"grok-4.6", "grok-4.5"}));
        QCOMPARE(list->configuredDefault, std::optional<QString>("grok-4.6"));
    }

    void nonExecutableOverrideFallsBackToPath()
    {
        const QString dir = TestHome::makeDir("bin");
        FakeTool::write(dir + "/grok", "echo '* grok-from-path-1'\n");
        // Written without execute permission, so the override exists but cannot be run. The two
        // fakes print different ids, which shows whose output was used.
        QFile plain(TestHome::makeDir("plain") + "/grok");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("#!/bin/sh\necho '* grok-override-1'\n");
        plain.close();
        AgentBinaryOverride::set(plain.fileName(), "grok");
        // dir comes first, ahead of any grok installed on the machine.
        EnvGuard path("PATH", (dir + ":" + qgetenv("PATH")).toUtf8());
        // Start-up files other tests left in the shared HOME must not reset PATH.
        EnvGuard zdot("ZDOTDIR", TestHome::makeDir("zdot").toUtf8());
        const std::optional<AgentModelList> list = GrokModelsCommand::listModels();
        QVERIFY(list);
        QCOMPARE(list->modelIDs(), QStringList{"grok-from-path-1"});
    }

    void failuresYieldNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        // The output holds a valid bullet, yet the exit code of 2 discards it.
        QTest::newRow("non-zero exit") << QByteArray("echo '* grok-4'\nexit 2\n");
        QTest::newRow("nothing usable") << QByteArray("echo 'no models here'\n");
    }
    void failuresYieldNothing()
    {
        QFETCH(QByteArray, body);
        AgentBinaryOverride::set(FakeTool::write(TestHome::makeDir("t") + "/grok", body), "grok");
        QVERIFY(!GrokModelsCommand::listModels());
    }

    void missingToolExits127()
    {
        EnvGuard path("PATH", "/usr/bin:/bin");
        EnvGuard zdot("ZDOTDIR", TestHome::makeDir("zdot").toUtf8());
        const ProcessRunner::Result r = GrokModelsCommand::runShell(GrokModelsCommand::script(), {});
        // 127 is the shell's usual code for a command that was not found.
        QCOMPARE(r.exitCode, 127);
        QVERIFY(!r.timedOut);
        // listModels also accepts a runner. The lambda passes on script and environment and leaves
        // runShell's time limit at its default.
        QVERIFY(!GrokModelsCommand::listModels([](const QString &s, const ProcessRunner::Environment &e) {
            return GrokModelsCommand::runShell(s, e);
        }));
    }

    // A listing that hangs is stopped with everything it started: the grandchild that the
    // tool left in the background must not outlive the time-out.
    void overstayingListingIsEndedAsAGroup()
    {
        const QString dir = TestHome::makeDir("hang");
        const QString pidFile = dir + "/grandchild.pid";
        // The tool starts one sleep in the background and stores its pid through $! before
        // blocking in a second one. Both last 300 seconds, far beyond the limit and the polling
        // below, so a vanished process was stopped and did not simply finish.
        FakeTool::write(dir + "/grok", QByteArray("sleep 300 &\necho $! > '") + pidFile.toUtf8()
                                     + "'\nsleep 300\n");
        // The limit of 2.0 must leave the shell enough time to start the tool and write the pid
        // file.
        const ProcessRunner::Result r = GrokModelsCommand::runShell(
            GrokModelsCommand::script(), {{"QRVN_OVERRIDE_GROK", dir + "/grok"}}, 2.0);
        QVERIFY(r.timedOut);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const qint64 pid = f.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        // The grandchild may disappear a moment after runShell returns, so its end is polled for
        // up to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 10000);
    }
};

QRVN_TEST(GrokModelsCommandTest)
} // namespace TestFile_GrokModelsCommandTest

#include "GrokModelsCommandTest.moc"
