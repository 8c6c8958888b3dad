#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/LoginShell.h"
#include "Agent/Providers/LoginShellScript.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "OwnerShellCommand.h"
#include "ProcessScan.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_OwnerShellTest {
// Login-shell work runs in the owner's own shell: the one the password database names,
// else $SHELL, else /bin/sh. A bash owner whose agents are on PATH only through
// ~/.profile and a fish owner whose agents are there only through config.fish both have
// them found, our POSIX scripts run with that PATH, and their terminal tabs start the
// shell they use. The owners are real: uid 65534 (whose password entry refuses logins,
// so $SHELL decides) with a fresh HOME.
namespace {
bool writeText(const QString &path, const QByteArray &text, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool isCsh(const QString &shell)
{
    return QFileInfo(shell).fileName().endsWith(QLatin1String("csh"));
}

// The start-up file that alone puts ~/owner-bin on PATH, in the owner's shell's syntax.
struct Owner
{
    QString startupFile;
    QByteArray text;
};
Owner ownerFor(const QString &shell)
{
    if (isCsh(shell))
        return {QStringLiteral("/.tcshrc"), "setenv PATH \"$HOME/owner-bin:$PATH\"\necho 'Hello from tcsh'\n"};
    if (QFileInfo(shell).fileName() == QLatin1String("fish"))
        return {QStringLiteral("/.config/fish/config.fish"),
                "if status is-interactive\n    set -gx PATH $HOME/owner-bin $PATH\nend\necho 'Hello from fish'\n"};
    return {QStringLiteral("/.profile"), "export PATH=\"$HOME/owner-bin:$PATH\"\necho 'Hello from the profile'\n"};
}

// The application's environment for an owner whose home is `home`, with a plain PATH.
ProcessRunner::Environment ownerEnvironment(const QString &home)
{
    ProcessRunner::Environment env = ProcessRunner::currentEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return env;
}

// The canonical executable of every living process whose environment holds `entry`.
QStringList executablesWith(const QByteArray &entry)
{
    QStringList found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        name.toInt(&isPid);
        if (!isPid)
            continue;
        QFile environ(QStringLiteral("/proc/") + name + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(entry))
            continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/") + name + QStringLiteral("/exe")).canonicalFilePath();
        if (!exe.isEmpty())
            found << exe;
    }
    return found;
}
}

class OwnerShellTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<QString>("passwdShell");
        QTest::addColumn<QString>("environmentShell");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bash owner, zsh installed") << "/bin/bash" << "/bin/zsh" << "/bin/bash";
        QTest::newRow("fish owner") << "/usr/bin/fish" << "/bin/bash" << "/usr/bin/fish";
        QTest::newRow("dash owner") << "/bin/dash" << "" << "/bin/dash";
        QTest::newRow("nologin entry: $SHELL") << "/usr/sbin/nologin" << "/usr/bin/fish" << "/usr/bin/fish";
        QTest::newRow("false entry: $SHELL") << "/bin/false" << "/bin/bash" << "/bin/bash";
        QTest::newRow("entry missing on disk: $SHELL") << "/nonexistent/zsh" << "/bin/bash" << "/bin/bash";
        QTest::newRow("relative entry: $SHELL") << "bash" << "/bin/dash" << "/bin/dash";
        QTest::newRow("no entry: $SHELL") << "" << "/bin/bash" << "/bin/bash";
        QTest::newRow("nothing usable") << "/usr/sbin/nologin" << "/nonexistent/fish" << "/bin/sh";
        QTest::newRow("relative $SHELL") << "" << "fish" << "/bin/sh";
        QTest::newRow("nothing at all") << "" << "" << "/bin/sh";
    }
    void choice()
    {
        QFETCH(QString, passwdShell);
        QFETCH(QString, environmentShell);
        QFETCH(QString, expected);
        for (const QString &shell : {passwdShell, environmentShell, expected}) {
            if (shell.startsWith(QLatin1Char('/')) && !shell.startsWith(QLatin1String("/nonexistent"))
                && !LoginShell::isExecutableFile(shell))
                QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)")));
        }
        QCOMPARE(LoginShell::choose(passwdShell, environmentShell), expected);
    }

    void speaksPosix_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<bool>("posix");
        QTest::newRow("bash") << "/bin/bash" << true;
        QTest::newRow("zsh") << "/usr/bin/zsh" << true;
        QTest::newRow("dash") << "/bin/dash" << true;
        QTest::newRow("sh") << "/bin/sh" << true;
        QTest::newRow("fish") << "/usr/bin/fish" << false;
        QTest::newRow("tcsh") << "/bin/tcsh" << false;
        QTest::newRow("nushell") << "/usr/bin/nu" << false;
    }
    void speaksPosix()
    {
        QFETCH(QString, shell);
        QFETCH(bool, posix);
        QCOMPARE(LoginShell::speaksPosix(shell), posix);
    }

    // fish is asked in a line it reads; what its interactive start-up adds is in the answer.
    void fishReportsItsPath()
    {
        const QString fish = QStandardPaths::findExecutable(QStringLiteral("fish"));
        if (fish.isEmpty())
            QSKIP("fish is not installed (scripts/install-deps.sh installs it)");
        const QString home = TestHome::makeDir(QStringLiteral("fish-path-home"));
        QVERIFY(writeText(home + ownerFor(fish).startupFile, ownerFor(fish).text));
        const ProcessRunner::Environment env = ownerEnvironment(home);
        const LoginShell::ReportedPath interactive = LoginShell::reportedPath(fish, true, env, 30);
        // fish adds its default folders after the ones it was given.
        QVERIFY2(interactive.path.value_or(QString()).startsWith(home + QStringLiteral("/owner-bin:/usr/bin:/bin")),
                 qPrintable(interactive.path.value_or(QStringLiteral("(none)"))));
        const LoginShell::ReportedPath plain = LoginShell::reportedPath(fish, false, env, 30);
        QVERIFY2(plain.path.value_or(QString()).startsWith(QStringLiteral("/usr/bin:/bin")),
                 qPrintable(plain.path.value_or(QStringLiteral("(none)"))));
        QVERIFY(!plain.path->contains(QLatin1String("owner-bin")));
        // A shell that never answers gives none, within the time.
        const LoginShell::ReportedPath stuck =
            LoginShell::reportedPath(QStringLiteral("/bin/sleep"), false, env, 1);
        QVERIFY(!stuck.path);
    }

    // The PATH of a shell that does not speak POSIX is read past whatever its start-up
    // file prints, also a line it leaves open, and csh, which takes no "-l" beside "-c",
    // answers too.
    void nonPosixShellReportsItsPath_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("startupFile");
        QTest::addColumn<QByteArray>("text");
        const QByteArray fishPath = "set -gx PATH $HOME/owner-bin $PATH\n";
        const QByteArray cshPath = "setenv PATH \"$HOME/owner-bin:$PATH\"\n";
        QTest::newRow("fish, greeting on its own line")
            << "/usr/bin/fish" << "/.config/fish/config.fish" << fishPath + "echo 'Hello from fish'\n";
        QTest::newRow("fish, window title left open")
            << "/usr/bin/fish" << "/.config/fish/config.fish" << fishPath + "printf '\\033]0;owner@host\\007'\n";
        QTest::newRow("fish, greeting left open")
            << "/usr/bin/fish" << "/.config/fish/config.fish" << fishPath + "printf 'Welcome back'\n";
        QTest::newRow("tcsh") << "/usr/bin/tcsh" << "/.tcshrc" << cshPath;
        QTest::newRow("tcsh, greeting left open") << "/usr/bin/tcsh" << "/.tcshrc" << cshPath + "printf 'Welcome back'\n";
        QTest::newRow("csh") << "/bin/csh" << "/.cshrc" << cshPath;
    }
    void nonPosixShellReportsItsPath()
    {
        QFETCH(QString, shell);
        QFETCH(QString, startupFile);
        QFETCH(QByteArray, text);
        if (!LoginShell::isExecutableFile(shell))
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)")));
        const QString home = TestHome::makeDir(QStringLiteral("open-line-home"));
        QVERIFY(writeText(home + startupFile, text));
        const ProcessRunner::Environment env = ownerEnvironment(home);
        const LoginShell::ReportedPath reported = LoginShell::reportedPath(shell, true, env, 30);
        QVERIFY2(reported.path.value_or(QString()).startsWith(home + QStringLiteral("/owner-bin:/usr/bin:/bin")),
                 qPrintable(reported.path.value_or(QStringLiteral("(none)"))));
    }

    // The owner's own command lines (watchdogs, the toolkit) run in the shell $SHELL
    // names, whichever it is, and their output comes back.
    void ownerCommandRunsInEveryShell_data()
    {
        QTest::addColumn<QString>("shell");
        for (const char *shell : {"/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh", "/bin/csh"})
            QTest::newRow(shell) << QString(shell);
    }
    void ownerCommandRunsInEveryShell()
    {
        QFETCH(QString, shell);
        if (!LoginShell::isExecutableFile(shell))
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)")));
        const QByteArray saved = qgetenv("SHELL");
        qputenv("SHELL", QFile::encodeName(shell));
        QObject context;
        std::optional<std::pair<QString, qint32>> done;
        const qint64 pid = OwnerShellCommand::run(QStringLiteral("echo owner-command-ran"), std::nullopt, 30.0, &context,
                                                  [&done](const QString &output, qint32 status) {
                                                      done = std::pair{output, status};
                                                  });
        qputenv("SHELL", saved);
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(done.has_value(), 60000);
        QVERIFY2(done->first.contains(QLatin1String("owner-command-ran")) && done->second == 0, qPrintable(done->first));
    }

    // A profile that sets PATH afresh (as Debian's /etc/profile does for bash) keeps what
    // it puts in front, then the PATH the application gave, whole and in its order.
    void inheritedPathSurvivesAProfileThatResetsIt_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("bash") << "/bin/bash";
        QTest::newRow("dash") << "/bin/dash";
    }
    void inheritedPathSurvivesAProfileThatResetsIt()
    {
        QFETCH(QString, shell);
        if (!LoginShell::isExecutableFile(shell))
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed")));
        const QString home = TestHome::makeDir(QStringLiteral("reset-profile"));
        const QString app = TestHome::makeDir(QStringLiteral("app's bin"));
        QVERIFY(writeText(home + QStringLiteral("/.profile"),
                          "PATH=/usr/bin:/bin\nexport PATH\nPATH=\"$HOME/owner-bin:$PATH\"\n"));
        QVERIFY(writeText(home + QStringLiteral("/.bash_profile"), ". \"$HOME/.profile\"\n"));
        ProcessRunner::Environment env;
        env.insert(QStringLiteral("HOME"), home);
        const QString inherited = app + QStringLiteral(":/usr/local/bin:/usr/bin:/bin");
        env.insert(QStringLiteral("PATH"), inherited);
        const ProcessRunner::Result result = ProcessRunner::runAndWait(
            shell, LoginShell::arguments(LoginShell::keepingPath(inherited) + QStringLiteral("printf '%s' \"$PATH\""), false),
            std::nullopt, env, 30);
        QCOMPARE(result.stdOut, home + QStringLiteral("/owner-bin:") + inherited + QStringLiteral(":") + home
                                    + QStringLiteral("/owner-bin:/usr/bin:/bin"));
    }

    void ownerOfEachShell_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("bash, agents through ~/.profile") << "/bin/bash";
        QTest::newRow("fish, agents through config.fish") << "/usr/bin/fish";
        QTest::newRow("tcsh, agents through ~/.tcshrc") << "/usr/bin/tcsh";
    }
    void ownerOfEachShell()
    {
        QFETCH(QString, shell);
        if (!LoginShell::isExecutableFile(shell))
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)")));
        if (::geteuid() != 0)
            QSKIP("needs root to act as an owner of another shell (uid 65534)");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs setpriv from util-linux");
        const uid_t uid = 65534;
        // Outside the private test home, which that user could not enter.
        QTemporaryDir base(QDir::tempPath() + QStringLiteral("/qrvn-owner-XXXXXX"));
        QVERIFY(base.isValid());
        QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(base.path()).constData(), uid, uid) == 0);
        const QString self = QCoreApplication::applicationFilePath();
        QProcess run;
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), base.path());
        env.insert(QStringLiteral("TMPDIR"), base.path());
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        env.insert(QStringLiteral("SHELL"), shell);
        env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
        env.insert(QStringLiteral("LOGNAME"), QStringLiteral("nobody"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QRVN_OWNER_SHELL"), shell);
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                              QStringLiteral("--clear-groups"), self, QStringLiteral("--class"),
                                              QStringLiteral("OwnerShellTest"), QStringLiteral("asTheOwner")});
        QVERIFY(run.waitForFinished(300000));
        const QString out = QString::fromUtf8(run.readAll());
        if (out.contains(QLatin1String("cannot execute")) || out.contains(QLatin1String("Permission denied")))
            QSKIP(qPrintable(QStringLiteral("uid 65534 cannot run this test executable: ") + out.left(300)));
        static const QRegularExpression passed(QStringLiteral("PASS   : (\\w+::)?OwnerShellTest::asTheOwner"));
        QVERIFY2(run.exitCode() == 0 && out.contains(passed), qPrintable(out));
    }

    // Run by ownerOfEachShell as that owner; alone it has nothing to do.
    void asTheOwner()
    {
        const QString shell = qEnvironmentVariable("QRVN_OWNER_SHELL");
        if (shell.isEmpty())
            QSKIP("runs as the owner that ownerOfEachShell starts");
        QCOMPARE(LoginShell::program(), shell);
        const QString home = QDir::homePath();
        const Owner owner = ownerFor(shell);
        QVERIFY(writeText(home + owner.startupFile, owner.text));
        const QString claude = home + QStringLiteral("/owner-bin/claude");
        QVERIFY(writeText(claude, "#!/bin/sh\necho 'claude 9.9.9 (owner tool)'\n", 0755));

        // The agent is found through the owner's start-up file alone.
        AgentBinaryResolver::invalidateCache(QStringLiteral("claude"));
        QCOMPARE(AgentBinaryResolver::resolveViaInteractiveShell(QStringLiteral("claude")).value_or(QString()), claude);
        QCOMPARE(AgentBinaryResolver::resolveCommand(QStringLiteral("claude"), QStringLiteral("claude"),
                                                     QStringLiteral("/usr/bin:/bin"), {}),
                 claude);
        // A POSIX script (the version probe's kind) runs with that PATH, in any owner's shell.
        const ProcessRunner::Result probe =
            LoginShellScript::run(QStringLiteral("if command -v claude >/dev/null; then claude --version; fi"), {}, 30);
        QVERIFY2(probe.stdOut.contains(QLatin1String("claude 9.9.9 (owner tool)")), qPrintable(probe.stdOut + probe.stdErr));

        // A terminal tab starts the owner's shell, its PATH the one the start-up file made.
        SessionManager manager;
        withoutTmux(manager);
        manager.setProjectDir(TestHome::makeDir(QStringLiteral("owner-project")));
        Session *tab = manager.createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(tab);
        const QByteArray mark = ProcessScan::sessionEntry(tab->id());
        const QString canonicalShell = QFileInfo(shell).canonicalFilePath();
        // Seen once is enough: while the login shell execs the interactive one, /proc shows
        // no environment for a moment, and a second look could miss the tab's shell.
        bool shellSeen = false;
        QTRY_VERIFY2_WITH_TIMEOUT(shellSeen = shellSeen || executablesWith(mark).contains(canonicalShell),
                                  qPrintable(executablesWith(mark).join(QLatin1Char(' '))), 30000);
        AgentTerminalView *view = tab->terminalView();
        QTest::qWait(500);
        // csh has no "command"; its own "which" answers there.
        view->sendViewInput(isCsh(shell) ? "which claude\r" : "command -v claude\r");
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(claude), qPrintable(view->currentScreenText()), 30000);
        manager.closeSession(0);
    }
};

QRVN_TEST(OwnerShellTest)
} // namespace TestFile_OwnerShellTest

#include "OwnerShellTest.moc"
