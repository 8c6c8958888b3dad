/*
 * Checks a host install plan on this machine alone: how paths expand, what is refused, how output
 * is parsed, and the exact text of the unit and of the ssh and rsync command lines. Table-driven
 * slots take their rows from the slot of the same name ending in _data, build a plan through one
 * shared helper and compare the full result. Where a script's behaviour matters, it is taken from
 * the last argument of the ssh command and run in a local shell. The scan tests do this against
 * the real /proc, with copies of small system tools started from an old version folder.
 */
#include "CountedCommands.h"
#include "FakeTool.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "ProductIdentity.h"
#include "Remote/HostInstallPlan.h"
#include "Remote/RemoteCommand.h"

#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace TestFile_HostInstallPlanTest {
namespace {
// Varies only the app path, CPU name and far home, so the other expected strings can be written
// out in full. The far home /home/ann and the local home /home/me differ, so a path expanded
// against the wrong one shows up in a comparison.
HostInstallPlan plan(const std::optional<QString> &appPath, const QString &arch = HostInstallPlan::buildArch(),
                     const QString &home = QStringLiteral("/home/ann"))
{
    RemoteHost entry;
    entry.id = QUuid::createUuid();
    entry.host = QStringLiteral("box.local");
    entry.user = QStringLiteral("ann");
    entry.hostAppPath = appPath;
    HostInstallPlan p;
    p.host = entry;
    p.environment = {home, 1000, arch, QStringLiteral("12")};
    p.payload = {QStringLiteral("/opt/q/quorvane"), QStringLiteral("1.2.3"), QStringLiteral("abc@2026-12-01T10:00:00Z")};
    p.unitTemplate = QStringLiteral("ExecStart=\"__BIN__\" host\nStandardError=append:__LOG__\n");
    p.bundleId = QStringLiteral("com.example.q");
    p.localHome = QStringLiteral("/home/me");
    return p;
}

// Runs the stale-window scan here, as the host's shell would, with `path` as its PATH and
// the extra variables; the pids it names, or nothing when it did not end cleanly.
std::optional<QList<qint64>> runStaleScan(const HostInstallPlan &p, const QString &path,
                                         const QMap<QString, QString> &extra = {})
{
    QProcess scan;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This replaces the inherited PATH, so a tool in one of its earlier folders wins over the
    // system's tool of the same name.
    env.insert(QStringLiteral("PATH"), path);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    scan.setProcessEnvironment(env);
    // The remote script is the last argument of the ssh command; the options and target before it
    // are dropped and the script runs here unchanged.
    scan.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), p.staleAppCommand().arguments.last()});
    // Exit status and code mean something only once the process has ended, so the wait is tested
    // first. A scan that takes over 60 seconds, crashes or exits non-zero gives no value, which
    // keeps a broken scan apart from one that found no pids.
    if (!scan.waitForFinished(60000) || scan.exitStatus() != QProcess::NormalExit || scan.exitCode() != 0)
        return std::nullopt;
    return HostInstallPlan::parseStalePIDs(QString::fromUtf8(scan.readAllStandardOutput()));
}
}


// The install plan's values and readers: where the build goes on the host, what stops a
// plan, what the host's output means, and how the unit and rsync's shell are written.
class HostInstallPlanTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void remoteApp_data()
    {
        QTest::addColumn<std::optional<QString>>("appPath");
        QTest::addColumn<QString>("app");
        // The default folder name is read from the product identity, so these rows follow it if it
        // changes.
        const QString data = QStringLiteral("/home/ann/.local/share/") + ProductIdentity::current().appSupportDirName;
        QTest::newRow("default") << std::optional<QString>() << data;
        QTest::newRow("blank is the default") << std::optional<QString>("  \t") << data;
        QTest::newRow("lone tilde") << std::optional<QString>("~") << "/home/ann";
        // Outer blanks go first, then the tilde expands and the trailing slashes are dropped: "
        // ~/Apps/Q// " becomes /home/ann/Apps/Q. With the blanks kept, the tilde would not be the
        // first character.
        QTest::newRow("tilde path, slashes dropped") << std::optional<QString>(" ~/Apps/Q// ") << "/home/ann/Apps/Q";
        // Only a tilde standing alone or before a slash means the far home, so ~bob/q passes
        // through untouched.
        QTest::newRow("other user's tilde stays") << std::optional<QString>("~bob/q") << "~bob/q";
        // Dropping trailing slashes must stop here: an empty result would turn /current/quorvane
        // into a path at the root and hide the folder that validation has to name.
        QTest::newRow("lone slash stays") << std::optional<QString>("/") << "/";
        QTest::newRow("space and apostrophe") << std::optional<QString>("~/Q host's data") << "/home/ann/Q host's data";
    }

    void remoteApp()
    {
        QFETCH(std::optional<QString>, appPath);
        QFETCH(QString, app);
        const HostInstallPlan p = plan(appPath);
        QCOMPARE(p.remoteApp(), app);
        QCOMPARE(p.currentExecutable(), app + "/current/quorvane");
        // The version folder joins version and fingerprint with a dash, and "@" and ":" in the
        // fingerprint become dashes too: abc@2026-12-01T10:00:00Z gives abc-2026-12-01T10-00-00Z.
        QCOMPARE(p.newExecutable(), app + "/versions/1.2.3-abc-2026-12-01T10-00-00Z/quorvane");
    }

    void validation_data()
    {
        QTest::addColumn<std::optional<QString>>("appPath");
        QTest::addColumn<QString>("arch");
        QTest::addColumn<QString>("error"); // empty: none
        const QString mine = HostInstallPlan::buildArch();
        QTest::newRow("fits") << std::optional<QString>() << mine << "";
        // On an arm64 build the host reports aarch64 and must still fit. On another CPU the row
        // falls back to the build's own name, so it passes there without testing the alias.
        QTest::newRow("aarch64 is arm64") << std::optional<QString>("/opt/q") << (mine == "arm64" ? "aarch64" : mine) << "";
        // The path "/" would be refused as well, so getting the CPU message proves that the CPU is
        // checked first.
        QTest::newRow("another CPU, path not looked at")
            << std::optional<QString>("/") << "sparc64" << "This build is for " + mine + "; the host is sparc64.";
        QTest::newRow("root") << std::optional<QString>("/") << mine
                              << "Quorvane on host must be a folder of its own (now /).";
        // "~/" expands to the home folder and loses its slash, so the message shows /home/ann and
        // not the text as typed.
        QTest::newRow("home") << std::optional<QString>("~/") << mine
                              << "Quorvane on host must be a folder of its own (now /home/ann).";
        // A path with neither a leading slash nor a tilde is not resolved against the far home; it
        // is refused as written.
        QTest::newRow("relative") << std::optional<QString>("apps/q") << mine
                                  << "Quorvane on host must be a folder of its own (now apps/q).";
        QTest::newRow("line break") << std::optional<QString>("/opt/q\nx") << mine
                                    << "Quorvane on host must be a folder of its own (now /opt/q\nx).";
    }

    void validation()
    {
        QFETCH(std::optional<QString>, appPath);
        QFETCH(QString, arch);
        QFETCH(QString, error);
        // No error turns into an empty string, which equals the empty error column of the rows
        // that fit.
        QCOMPARE(plan(appPath, arch).validationError().value_or(QString()), error);
    }

    void homeWithTrailingSlashIsStillHome()
    {
        // The app path /home/ann and the reported home /home/ann/ are the same folder, so a plain
        // string comparison that ignored the slash would let the install spill into the home
        // itself.
        QVERIFY(plan(QStringLiteral("/home/ann"), HostInstallPlan::buildArch(), QStringLiteral("/home/ann/"))
                    .validationError());
    }

    void parseEnvironment_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("parsed"); // home|uid|arch|os, empty for none
        // The home may hold spaces, so the last three words are uid, CPU and system version and
        // whatever stands before them is the home: "/home/Ann Lee 1000 x86_64 12" gives /home/Ann
        // Lee.
        QTest::newRow("greeting first") << "Welcome!\n/home/Ann Lee 1000 x86_64 12\n" << "/home/Ann Lee|1000|x86_64|12";
        // "bye now x y" has four words, but "bye" is no absolute path and "now" no uid, so the
        // reader falls back to the line before it.
        QTest::newRow("unfit last line skipped") << "/home/a 5 aarch64 6.1.0\nbye now x y\n" << "/home/a|5|aarch64|6.1.0";
        QTest::newRow("relative home") << "home 5 x86_64 12" << "";
        QTest::newRow("uid not a number") << "/home/a x x86_64 12" << "";
        // Three words leave nothing for the home once uid, CPU and system version are taken.
        QTest::newRow("too few words") << "/home/a 5 x86_64" << "";
        QTest::newRow("empty") << "\n\r\n" << "";
    }

    void parseEnvironment()
    {
        QFETCH(QString, output);
        QFETCH(QString, parsed);
        const auto environment = HostInstallPlan::parseEnvironment(output);
        QString got;
        // When nothing was parsed the joined text stays empty, which is what the rows expecting no
        // environment compare with.
        if (environment)
            got = QStringList{environment->home, QString::number(environment->uid), environment->arch, environment->osVersion}
                      .join('|');
        QCOMPARE(got, parsed);
    }

    // The host's check run by each shell a host may log in with: a home folder holding
    // backslashes comes back as it is, not read for escapes.
    void environmentInEachShell_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("sh") << "/bin/sh";
        QTest::newRow("bash") << "bash";
        QTest::newRow("zsh") << "zsh";
    }
    void environmentInEachShell()
    {
        QFETCH(QString, shell);
        const QString program = QStandardPaths::findExecutable(shell);
        if (program.isEmpty())
            QSKIP("this shell is not installed");
        // The path holds \b, \n and \c, which an echo that reads escapes would turn into a
        // backspace, a line break and an early end of output. The folder need not exist, since
        // HOME is only printed.
        const QString home = TestHome::path() + QStringLiteral("/back\\slash\\new\\c");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        process.setProcessEnvironment(env);
        process.start(program, {QStringLiteral("-c"),
                                HostInstallPlan::environmentCommand(plan(std::nullopt).host, QStringLiteral("/home/me"))
                                    .arguments.last()});
        QVERIFY(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        const std::optional<HostInstallPlan::Environment> environment = HostInstallPlan::parseEnvironment(output);
        QVERIFY2(environment, qPrintable(output));
        QCOMPARE(environment->home, home);
        // The shell is a child of this process and runs under the same user, so the uid it reports
        // must be ours.
        QCOMPARE(environment->uid, qint64(::getuid()));
    }

    void parseStalePIDs()
    {
        // A line counts only when it is the word "stale" and one number: "stale x" has no number,
        // "stale 13 y" has a word too many and "foo 14" starts differently, which leaves 12 and
        // 15.
        QCOMPARE(HostInstallPlan::parseStalePIDs("stale 12\nstale x\nstale 13 y\nfoo 14\r\nstale 15\n"),
                 QList<qint64>({12, 15}));
    }

    void unitEscapesItsQuotedWord()
    {
        // The executable lands inside quotes, so its quotes and backslashes need a backslash. The
        // percent sign is special to systemd everywhere in a unit, so it is doubled in both
        // places: 100% becomes 100%% and 50%.log becomes 50%%.log.
        const QString unit = HostInstallPlan::renderUnit(QStringLiteral("ExecStart=\"__BIN__\" host\nX=__LOG__\n"),
                                                         QStringLiteral("/a \"b\"\\c 100%/quorvane"),
                                                         QStringLiteral("/logs/50%.log"));
        QCOMPARE(unit, QStringLiteral("ExecStart=\"/a \\\"b\\\"\\\\c 100%%/quorvane\" host\nX=/logs/50%%.log\n"));
    }

    // The stale-window scan walks /proc with one command, whatever the number of
    // processes, and still finds a copy of an older build that runs without a command word.
    void staleScanStartsNoCommandPerProcess()
    {
        // A far home of its own puts the default app folder under the test home, so the scan looks
        // for builds that only this test has placed.
        const QString home = TestHome::makeDir(QStringLiteral("stale-scan-home"));
        HostInstallPlan p = plan(std::nullopt, HostInstallPlan::buildArch(), home);
        // The windowed copy of an older build runs without a command word; a copy of
        // another older build that was given one (a mode) is left alone.
        const QString windowBuild = p.remoteApp() + QStringLiteral("/versions/1.0.0-old");
        const QString modeBuild = p.remoteApp() + QStringLiteral("/versions/0.9.0");
        QVERIFY(QDir().mkpath(windowBuild) && QDir().mkpath(modeBuild));
        // With no arguments cat waits on its standard input, a pipe this process keeps open, so it
        // stays alive like a window without a command word. It is copied, not linked, so the
        // running file really lies in the old version folder.
        QVERIFY(QFile::copy(QStringLiteral("/bin/cat"), windowBuild + QStringLiteral("/quorvane")));
        // The argument 300 both keeps sleep running for five minutes and stands in the place of a
        // command word.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), modeBuild + QStringLiteral("/quorvane")));
        QProcess window;
        window.start(windowBuild + QStringLiteral("/quorvane"), QStringList());
        QProcess hostMode;
        hostMode.start(modeBuild + QStringLiteral("/quorvane"), {QStringLiteral("300")});
        // A process has no pid until it has started, and the checks below compare pids.
        QVERIFY(window.waitForStarted() && hostMode.waitForStarted());
        // A failing check returns from the slot at once; the guard still ends both copies, and
        // does so before the QProcess objects are destroyed.
        const auto stop = qScopeGuard([&] {
            for (QProcess *process : {&window, &hostMode}) {
                process->kill();
                process->waitForFinished();
            }
        });

        CountedCommands commands(QStringLiteral("stale-scan-commands"),
                                 {QStringLiteral("readlink"), QStringLiteral("find"), QStringLiteral("tr"),
                                  QStringLiteral("sed"), QStringLiteral("cat")});
        commands.crowd(60);
        const std::optional<QList<qint64>> stale = runStaleScan(p, commands.path());
        QVERIFY(stale);
        // With more than 60 processes in /proc, one command per process would go far beyond the
        // limit of five starts below. Without this check, a nearly empty /proc could let such a
        // scan pass.
        QVERIFY(QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size() > 60);
        QVERIFY2(commands.starts() <= 5, qPrintable(QString::number(commands.starts())));
        QVERIFY(stale->contains(window.processId()));
        QVERIFY(!stale->contains(hostMode.processId()));
    }

    // A copy of an older build that ends between the walk of /proc and the read of its
    // command line is gone, not a window left running.
    void staleScanSkipsACopyThatEnds()
    {
        const QString home = TestHome::makeDir(QStringLiteral("stale-ending-home"));
        HostInstallPlan p = plan(std::nullopt, HostInstallPlan::buildArch(), home);
        const QString oldBuild = p.remoteApp() + QStringLiteral("/versions/1.0.0-old");
        QVERIFY(QDir().mkpath(oldBuild));
        QVERIFY(QFile::copy(QStringLiteral("/bin/cat"), oldBuild + QStringLiteral("/quorvane")));
        QProcess window;
        QProcess ending;
        // Both copies run the same file without arguments, so the scan has the same reason to
        // report either; only the moment of their end tells them apart.
        for (QProcess *process : {&window, &ending})
            process->start(oldBuild + QStringLiteral("/quorvane"), QStringList());
        QVERIFY(window.waitForStarted() && ending.waitForStarted());
        const auto stop = qScopeGuard([&] {
            for (QProcess *process : {&window, &ending}) {
                process->kill();
                process->waitForFinished();
            }
        });

        // The walk names both copies; one of them then ends before the loop reads it.
        const QString bin = TestHome::makeDir(QStringLiteral("stale-ending-bin"));
        // This find runs the real one first and holds back its output, kills the chosen copy, and
        // prints the result once that copy's command line reads empty. It waits for an empty
        // command line because a killed process can stay in /proc as a zombie until its parent
        // collects it. The wait is bounded at 200 rounds of 0.05 seconds, about 10 seconds. The
        // real find is called by its full path, or the script would call itself.
        FakeTool::write(bin + QStringLiteral("/find"),
                        "walked=$(/usr/bin/find \"$@\")\n"
                        "kill -9 \"$QRVN_ENDING_PID\"\n"
                        "i=0; while [ -n \"$(tr '\\000' x < /proc/$QRVN_ENDING_PID/cmdline 2>/dev/null)\" ] "
                        "&& [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                        "printf '%s\\n' \"$walked\"\n");
        const std::optional<QList<qint64>> stale =
            runStaleScan(p, bin + QLatin1Char(':') + qEnvironmentVariable("PATH"),
                         {{QStringLiteral("QRVN_ENDING_PID"), QString::number(ending.processId())}});
        QVERIFY(stale);
        // Comparing the whole list also catches the ended copy being reported beside the live one.
        QCOMPARE(*stale, QList<qint64>{window.processId()});
    }

    void commandLines()
    {
        HostInstallPlan p = plan(QStringLiteral("~/Q data's"));
        // The key lies on this machine, so its tilde expands to the local home /home/me, while the
        // tilde of the app path expands to the far home /home/ann.
        p.host.identityFile = QStringLiteral("~/my keys/id");
        const QString program = RemoteCommand::sshProgram();
        // Every ssh line begins with batch mode and the connect time-out, then the entry's
        // own options, and ends with the target, "--" and one remote command.
        QList<HostInstallPlan::Command> sshCommands{p.helloCommand(), p.staleAppCommand(), p.restartCommand(),
                                                    p.logTailCommand(),
                                                    HostInstallPlan::environmentCommand(p.host, p.localHome)};
        for (const HostInstallPlan::Step &step : p.steps()) {
            if (step.command.executable == program)
                sshCommands << step.command;
        }
        // Five commands are listed by hand and four more come from the steps that run ssh; the
        // rsync step is filtered out by its executable. A step added to the plan changes this
        // count.
        QCOMPARE(sshCommands.size(), 9);
        for (const HostInstallPlan::Command &command : std::as_const(sshCommands)) {
            QCOMPARE(command.executable, program);
            QCOMPARE(command.arguments.mid(0, 4), QStringList({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"}));
            // The last three arguments are target, "--" and script; taking two from the third last
            // leaves out the script, which differs for each command.
            QCOMPARE(command.arguments.mid(command.arguments.size() - 3, 2), QStringList({"ann@box.local", "--"}));
            QVERIFY(command.refusal.isEmpty());
        }
        // rsync's shell keeps the key path with a space as one quoted word; the remote path
        // goes bare and names the new build's file.
        const HostInstallPlan::Command copy = p.steps().at(1).command;
        QCOMPARE(copy.executable, QStringLiteral("/usr/bin/rsync"));
        QCOMPARE(copy.timeout, 600.0);
        QVERIFY2(p.rsyncShell().contains(" -i '/home/me/my keys/id' -o IdentitiesOnly=yes"), qPrintable(p.rsyncShell()));
        QVERIFY(p.rsyncShell().startsWith(program + " -o BatchMode=yes -o ConnectTimeout=10 "));
        QVERIFY(!copy.arguments.contains(QStringLiteral("--delete")));
        QCOMPARE(copy.arguments.last(), "ann@box.local:" + p.newExecutable());
        QCOMPARE(p.steps().at(1).title, QStringLiteral("Copying quorvane 1.2.3"));
        // The apostrophe in the folder name closes the quoted word, is written as \' and opens the
        // word again. The greeting goes in as one JSON line, and head keeps just the first line of
        // the answer.
        QCOMPARE(p.helloCommand().arguments.last(),
                 QStringLiteral("printf '%s\\n' '{\"id\":1,\"op\":\"hello\",\"protocol\":1,\"client\":\"updater\"}' | "
                                "'/home/ann/Q data'\\''s/current/quorvane' host-attach 2>/dev/null | head -n 1"));
        QCOMPARE(p.helloCommand().timeout, 20.0);
    }
};

QRVN_TEST(HostInstallPlanTest)
} // namespace TestFile_HostInstallPlanTest

#include "HostInstallPlanTest.moc"
