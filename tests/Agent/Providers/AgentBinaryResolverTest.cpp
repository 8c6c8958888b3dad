#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Providers/CodexProvider.h"
#include "Agent/Providers/GrokProvider.h"
#include "Agent/Providers/LoginShell.h"
#include "Platform/UserDefaults.h"
#include "ShellQuote.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace TestFile_AgentBinaryResolverTest {
namespace {
QString home()
{
    return QDir::homePath();
}

// A small script that stands in for an agent tool.
QString makeTool(const QString &path, int mode = 0755)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\necho fake tool\n");
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
    return path;
}

void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// How often the fixture's interactive start-up ran, i.e. how often a shell was started.
int shellRuns()
{
    QFile file(home() + "/.shell-runs");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

const char *const kProfile =
    "# Only the start-up files know about ~/shell-bin, as on many owners' machines.\n"
    "export PATH=\"$HOME/shell-bin:/usr/bin:/bin\"\n";

const char *const kInteractive =
    "echo run >> \"$HOME/.shell-runs\"\n"
    "echo 'Good morning, tester!'\n"
    "printf '\\033[1;32m>>> shell ready <<<\\033[0m\\n'\n"
    "printf '\\033]0;window title\\007'\n"
    "printf 'Have a nice day, '\n" // the line is left open
    "alias qrvnalias='ls -la'\n"
    "alias qrvn-aliasedtool='qrvn-aliasedtool --owners-flag'\n"
    "qrvn-wrappedtool() { command qrvn-wrappedtool --owners-flag \"$@\"; }\n"
    "qrvnfunc() { echo hi; }\n"
    // Some owners start a helper from here that keeps running, and with it the output.
    "if [ -f \"$HOME/.start-lingerer\" ]; then sleep 60 & echo $! > \"$HOME/.lingerer-pid\"; fi\n";
}

class AgentBinaryResolverTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Whichever the owner's shell is here: zsh reads both of its files, a bash login
        // shell only the first of its own.
        writeText(home() + "/.zprofile", kProfile);
        writeText(home() + "/.zshrc", kInteractive);
        writeText(home() + "/.bash_profile",
                  QByteArray(kProfile) + "case $- in\n*i*)\n" + kInteractive + ";;\nesac\n");
        QDir().mkpath(home() + "/shell-bin");
        makeTool(home() + "/owner/not-executable", 0644);
    }

    // The home is shared by every class of this executable when it runs whole: the
    // fixture's start-up files must not reset PATH for the classes after this one.
    void cleanupTestCase()
    {
        for (const char *name : {"/.zprofile", "/.zshrc", "/.bash_profile"})
            QFile::remove(home() + name);
    }

    void init()
    {
        for (const QString &name : {"claude", "codex", "grok", "qrvn-shelltool", "qrvn-pathtool",
                                    "qrvn-nowhere", "qrvnalias", "qrvnfunc", "qrvn-aliasedtool", "qrvn-wrappedtool"})
            AgentBinaryResolver::invalidateCache(name);
        for (const QString &id : {"claude", "codex", "grok"})
            AgentBinaryOverride::set(std::nullopt, id);
    }

    void firstExecutablePath_data()
    {
        const QString sh = QStringLiteral("/bin/sh");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("expected"); // empty: not found
        QTest::newRow("plain answer") << "/bin/sh\n" << sh;
        QTest::newRow("greeting first, path last")
            << "Welcome back!\nLast login: today\n/bin/sh\n" << sh;
        QTest::newRow("colour codes around the path") << "\x1b[1;32m/bin/sh\x1b[0m\n" << sh;
        QTest::newRow("private mode and title sequences")
            << "\x1b[?2004h\x1b]0;title\x07/bin/sh\x1b[?2004l\n" << sh;
        QTest::newRow("carriage return") << "/bin/sh\r\n" << sh;
        QTest::newRow("blanks around") << "   /bin/sh  \t\n" << sh;
        QTest::newRow("lowest qualifying line wins") << "/bin/ls\n/bin/sh\nbye\n" << sh;
        QTest::newRow("alias") << "qrvnalias: aliased to ls -la\n" << "";
        QTest::newRow("alias, command -v form") << "alias claude='npx claude'\n" << "";
        QTest::newRow("function") << "qrvnfunc\n" << "";
        QTest::newRow("relative path") << "bin/sh\n" << "";
        QTest::newRow("not executable") << QDir::homePath() + "/owner/not-executable\n" << "";
        QTest::newRow("a folder") << "/usr/bin\n" << "";
        QTest::newRow("missing file") << "/nonexistent/claude\n" << "";
        QTest::newRow("empty") << "" << "";
    }
    void firstExecutablePath()
    {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QCOMPARE(AgentBinaryResolver::firstExecutablePath(output).value_or(QString()), expected);
    }

    void loginShellArguments()
    {
        QCOMPARE(LoginShell::arguments("command -v 'x'", true),
                 (QStringList{"-l", "-i", "+m", "-c", "command -v 'x'"}));
        QCOMPARE(LoginShell::arguments("true", false), (QStringList{"-l", "-c", "true"}));
    }

    // The owner's real interactive shell reads the fixture's start-up files: their greeting and
    // colour codes are passed over, and the folder they add to PATH is found.
    void interactiveShellAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::newRow("only the start-up files know it") << "qrvn-shelltool" << true;
        QTest::newRow("unknown name") << "qrvn-nowhere" << false;
        QTest::newRow("alias") << "qrvnalias" << false;
        QTest::newRow("function") << "qrvnfunc" << false;
        // The owner's alias or wrapper over the tool itself hides it from "command -v".
        QTest::newRow("alias over the tool") << "qrvn-aliasedtool" << true;
        QTest::newRow("function over the tool") << "qrvn-wrappedtool" << true;
    }
    void interactiveShellAnswers()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        for (const char *other : {"qrvn-aliasedtool", "qrvn-wrappedtool"})
            makeTool(home() + "/shell-bin/" + other);
        const QString tool = makeTool(home() + "/shell-bin/" + (found ? name : QStringLiteral("qrvn-shelltool")));
        const auto answer = AgentBinaryResolver::resolveViaInteractiveShell(name);
        QCOMPARE(answer.value_or(QString()), found ? tool : QString());
    }

    // Started from a terminal (make run, ssh), the application passes its controlling
    // terminal on; the interactive shell must still answer instead of stopping to wait
    // for the terminal. Runs the answers above again in a copy of this test under a pty.
    void answersUnderAControllingTerminal()
    {
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("needs script(1) from util-linux");
        const QString self = QCoreApplication::applicationFilePath();
        QProcess run;
        run.start("script", {"-qec",
                             ShellQuote::words({self, "--class", "AgentBinaryResolverTest",
                                                "interactiveShellAnswers"}),
                             "/dev/null"});
        QVERIFY(run.waitForFinished(300000));
        const QString out = QString::fromUtf8(run.readAll());
        QVERIFY2(out.contains("0 failed") && run.exitCode() == 0, qPrintable(out));
    }

    // A start-up file leaves a helper running that holds the shell's output open after the
    // shell has answered and gone: the answer still counts, and the helper is left alone.
    void answersWhileStartUpLeavesSomethingRunning()
    {
        const QString tool = makeTool(home() + "/shell-bin/qrvn-shelltool");
        writeText(home() + "/.start-lingerer", "");
        const auto answer = AgentBinaryResolver::resolveViaInteractiveShell("qrvn-shelltool");
        QFile::remove(home() + "/.start-lingerer");
        QFile pidFile(home() + "/.lingerer-pid");
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const pid_t lingerer = pid_t(pidFile.readAll().trimmed().toInt());
        QVERIFY(lingerer > 0);
        const bool stillRuns = ::kill(lingerer, 0) == 0;
        ::kill(lingerer, SIGKILL);
        QCOMPARE(answer.value_or(QString()), tool);
        QVERIFY(stillRuns);
    }

    // One shell per name per process, negative answers included, until invalidated.
    void answersAreCachedPerName()
    {
        makeTool(home() + "/shell-bin/qrvn-shelltool");
        for (const QString &name : {QStringLiteral("qrvn-shelltool"), QStringLiteral("qrvn-nowhere")}) {
            const int before = shellRuns();
            const auto first = AgentBinaryResolver::resolveViaInteractiveShell(name);
            QCOMPARE(shellRuns(), before + 1);
            QCOMPARE(AgentBinaryResolver::resolveViaInteractiveShell(name), first);
            QCOMPARE(shellRuns(), before + 1);
            AgentBinaryResolver::invalidateCache(name);
            QCOMPARE(AgentBinaryResolver::resolveViaInteractiveShell(name), first);
            QCOMPARE(shellRuns(), before + 2);
        }
    }

    // The remembered answer names a file that has gone since (an update or a reinstall
    // moved the tool): the next launch does not get the gone path but looks again.
    void aRememberedToolThatIsGoneIsLookedUpAgain()
    {
        const QString remembered = makeTool(home() + "/shell-bin/qrvn-shelltool");
        const QString moved = makeTool(home() + "/path-moved/qrvn-shelltool");
        QCOMPARE(AgentBinaryResolver::resolve("qrvn-shelltool", {}, home() + "/path-moved", std::nullopt), remembered);
        QVERIFY(QFile::remove(remembered));
        const int before = shellRuns();
        QCOMPARE(AgentBinaryResolver::resolve("qrvn-shelltool", {}, home() + "/path-moved", std::nullopt), moved);
        QCOMPARE(shellRuns(), before + 1);
        // Back in the folder the start-up files know: found there again.
        makeTool(remembered);
        AgentBinaryResolver::invalidateCache("qrvn-shelltool");
        QCOMPARE(AgentBinaryResolver::resolveViaInteractiveShell("qrvn-shelltool"), std::optional<QString>(remembered));
    }

    // The name reaches the shell as one quoted word, so it cannot run anything.
    void nameIsQuotedForTheShell()
    {
        const QString marker = home() + "/injected";
        const QString name = "qrvn-nowhere; touch '" + marker + "'; echo $(touch " + marker
                             + "2)";
        QVERIFY(!AgentBinaryResolver::resolveViaInteractiveShell(name));
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!QFileInfo::exists(marker + "2"));
        AgentBinaryResolver::invalidateCache(name);
    }

    void runLoginShellCommand()
    {
        QCOMPARE(AgentBinaryResolver::runLoginShellCommand("printf 'a b\\n\\n'", false, 30),
                 std::optional<QString>(QStringLiteral("a b\n\n")));
        // A shell that overruns its limit gives no answer at all, not an empty one.
        QCOMPARE(AgentBinaryResolver::runLoginShellCommand("sleep 60", false, 1),
                 std::optional<QString>());
    }

    // Order of the sources: override, login shell, search path, well-known folders, name.
    void resolveOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("override"); // "-" for none
        QTest::addColumn<QString>("augmentedPath");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("expected");
        const QString h = QDir::homePath();
        const QString pathDir = h + "/path-a";
        const QString extraTool = h + "/extra/qrvn-pathtool";
        QTest::newRow("override with blanks, newline and tilde")
            << "qrvn-shelltool" << "  ~/owner/qrvn-shelltool\n" << pathDir
            << QStringList{extraTool} << h + "/owner/qrvn-shelltool";
        QTest::newRow("override not executable: the shell answers")
            << "qrvn-shelltool" << h + "/owner/not-executable" << pathDir << QStringList{}
            << h + "/shell-bin/qrvn-shelltool";
        QTest::newRow("override missing: the shell answers")
            << "qrvn-shelltool" << "~/owner/gone" << pathDir << QStringList{}
            << h + "/shell-bin/qrvn-shelltool";
        QTest::newRow("blank override") << "qrvn-shelltool" << " \n" << pathDir << QStringList{}
                                        << h + "/shell-bin/qrvn-shelltool";
        QTest::newRow("search path with empty parts")
            << "qrvn-pathtool" << "-" << "::" + h + "/path-empty:" + pathDir + ":" << QStringList{extraTool}
            << pathDir + "/qrvn-pathtool";
        QTest::newRow("well-known folder after the search path")
            << "qrvn-pathtool" << "-" << h + "/path-empty" << QStringList{h + "/gone", extraTool}
            << extraTool;
        QTest::newRow("nothing anywhere: the bare name")
            << "qrvn-nowhere" << "-" << pathDir << QStringList{h + "/gone"} << "qrvn-nowhere";
    }
    void resolveOrder()
    {
        QFETCH(QString, name);
        QFETCH(QString, override);
        QFETCH(QString, augmentedPath);
        QFETCH(QStringList, extra);
        QFETCH(QString, expected);
        makeTool(home() + "/owner/qrvn-shelltool");
        makeTool(home() + "/owner/not-executable", 0644);
        makeTool(home() + "/shell-bin/qrvn-shelltool");
        makeTool(home() + "/path-a/qrvn-pathtool");
        makeTool(home() + "/extra/qrvn-pathtool");
        QDir().mkpath(home() + "/path-empty");
        const std::optional<QString> ov = override == "-" ? std::nullopt
                                                          : std::optional<QString>(override);
        QCOMPARE(AgentBinaryResolver::resolve(name, extra, augmentedPath, ov), expected);
    }

    // A relative folder on the search path (or a relative override) names a file beside
    // the application, but the tab runs the command after changing into the project:
    // there it names another file, or none. Such entries are passed over.
    void relativeEntriesArePassedOver_data()
    {
        QTest::addColumn<QString>("override"); // "-" for none
        QTest::addColumn<QString>("augmentedPath");
        QTest::newRow("relative folder on the search path") << "-" << "path-a:/nonexistent";
        QTest::newRow("dot on the search path") << "-" << ".:/nonexistent";
        QTest::newRow("relative override") << "path-a/qrvn-pathtool" << "/nonexistent";
    }
    void relativeEntriesArePassedOver()
    {
        QFETCH(QString, override);
        QFETCH(QString, augmentedPath);
        makeTool(home() + "/path-a/qrvn-pathtool");
        makeTool(home() + "/qrvn-pathtool");
        const QString extraTool = makeTool(home() + "/extra/qrvn-pathtool");
        const QString oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(home()));
        const std::optional<QString> ov = override == "-" ? std::nullopt : std::optional<QString>(override);
        const QString resolved = AgentBinaryResolver::resolve("qrvn-pathtool", {extraTool}, augmentedPath, ov);
        QVERIFY(QDir::setCurrent(oldCwd));
        QCOMPARE(resolved, extraTool);
    }

    // Each provider's own well-known places and override key, through the real shell.
    void providersResolve_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("toolPath");    // where the fake tool is put ("" for none)
        QTest::addColumn<QString>("overridePath"); // "" for none
        QTest::addColumn<bool>("overrideExecutable");
        QTest::addColumn<QString>("expected");
        const QString h = QDir::homePath();
        const QString tempPath = h + "/temp-path";
        QTest::newRow("claude in ~/.local/bin") << "claude" << h + "/.local/bin/claude" << ""
                                                << false << h + "/.local/bin/claude";
        QTest::newRow("claude in ~/.claude/local") << "claude" << h + "/.claude/local/claude"
                                                   << "" << false << h + "/.claude/local/claude";
        QTest::newRow("codex on the temporary PATH") << "codex" << tempPath + "/codex" << ""
                                                     << false << tempPath + "/codex";
        QTest::newRow("codex in ~/.local/bin") << "codex" << h + "/.local/bin/codex" << ""
                                               << false << h + "/.local/bin/codex";
        QTest::newRow("grok in ~/.grok/bin") << "grok" << h + "/.grok/bin/grok" << "" << false
                                             << h + "/.grok/bin/grok";
        QTest::newRow("grok override wins") << "grok" << tempPath + "/grok"
                                            << "~/bin-own/grok" << true << h + "/bin-own/grok";
        QTest::newRow("non-executable override is passed over")
            << "claude" << tempPath + "/claude" << h + "/bin-own/claude" << false
            << tempPath + "/claude";
        QTest::newRow("the shell knows codex") << "codex" << h + "/shell-bin/codex" << "" << false
                                               << h + "/shell-bin/codex";
        QTest::newRow("codex nowhere") << "codex" << "" << "" << false << "codex";
    }
    void providersResolve()
    {
        QFETCH(QString, agent);
        QFETCH(QString, toolPath);
        QFETCH(QString, overridePath);
        QFETCH(bool, overrideExecutable);
        QFETCH(QString, expected);
        const QString h = home();
        QDir(h + "/temp-path").removeRecursively();
        for (const QString &dir : {"/.local/bin", "/.claude/local", "/.grok/bin", "/bin-own"})
            QDir(h + dir).removeRecursively();
        for (const QString &tool : {"claude", "codex", "grok"})
            QFile::remove(h + "/shell-bin/" + tool);
        QDir().mkpath(h + "/temp-path");
        if (!toolPath.isEmpty())
            makeTool(toolPath);
        if (!overridePath.isEmpty()) {
            QString expanded = overridePath;
            expanded.replace(0, expanded.startsWith('~') ? 1 : 0, h);
            makeTool(expanded, overrideExecutable ? 0755 : 0644);
            AgentBinaryOverride::set(overridePath, agent);
        }
        std::unique_ptr<AgentProvider> provider;
        if (agent == "claude")
            provider = std::make_unique<ClaudeProvider>();
        else if (agent == "codex")
            provider = std::make_unique<CodexProvider>();
        else
            provider = std::make_unique<GrokProvider>();
        const QString augmentedPath = "/nonexistent-a:" + h + "/temp-path:/nonexistent-b";
        QCOMPARE(provider->resolveLaunchCommand(augmentedPath), expected);
    }

    void overrideStorage_data()
    {
        QTest::addColumn<QJsonValue>("stored"); // undefined: set through the API instead
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected"); // "-" for none
        QTest::newRow("trimmed on write") << QJsonValue(QJsonValue::Undefined)
                                          << " ~/bin/claude \n" << "~/bin/claude";
        QTest::newRow("blank removes") << QJsonValue(QJsonValue::Undefined) << " \t\n" << "-";
        QTest::newRow("empty removes") << QJsonValue(QJsonValue::Undefined) << "" << "-";
        QTest::newRow("blank stored elsewhere") << QJsonValue(" \n") << "" << "-";
        QTest::newRow("untrimmed stored elsewhere") << QJsonValue(" /opt/c\n") << "" << "/opt/c";
        QTest::newRow("not a string") << QJsonValue(42) << "" << "-";
    }
    void overrideStorage()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, given);
        QFETCH(QString, expected);
        const QString key = AgentBinaryOverride::key("claude");
        QCOMPARE(key, QStringLiteral("Quorvane.binaryPath.claude"));
        AgentBinaryOverride::set(QStringLiteral("/previous"), "claude");
        if (stored.isUndefined())
            AgentBinaryOverride::set(given, "claude");
        else
            UserDefaults::standard().setValue(key, stored);
        QCOMPARE(AgentBinaryOverride::path("claude").value_or("-"), expected);
        if (stored.isUndefined() && expected == "-")
            QVERIFY(!UserDefaults::standard().contains(key));
        AgentBinaryOverride::set(std::nullopt, "claude");
        QVERIFY(!UserDefaults::standard().contains(key));
    }
};

QRVN_TEST(AgentBinaryResolverTest)
} // namespace TestFile_AgentBinaryResolverTest

#include "AgentBinaryResolverTest.moc"
