/*
 * Finds the claude and codex executables that tests run, and builds for each launch a home folder,
 * a configuration file and an environment that point the tool at a base URL chosen by the caller.
 * installedTools() resolves the executables once per process and reports failure through
 * skipReason. prepareClaude() and prepareCodex() each return a Launch; claudeManagerEnvironment()
 * and keepCodexKeyInConfig() then rework the files in its home, so they come after the matching
 * prepare call.
 */
#include "AgentToolHome.h"

#include "ProcessScan.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Takes both tools or neither: if one is missing or not executable, both paths stay empty and
// skipReason names the folder.
AgentToolHome::Tools fromFolder(const QString &folder)
{
    AgentToolHome::Tools tools;
    const QString claude = folder + QStringLiteral("/claude");
    const QString codex = folder + QStringLiteral("/codex");
    if (!QFileInfo(claude).isExecutable() || !QFileInfo(codex).isExecutable()) {
        tools.skipReason = QStringLiteral("no claude and codex executables in %1").arg(folder);
        return tools;
    }
    tools.claude = claude;
    tools.codex = codex;
    return tools;
}

// Trimming comes before the split, so a final newline does not produce an empty last line:
// "done\n/opt/agents\n" gives "/opt/agents". Empty input gives an empty string.
QString lastLine(const QByteArray &text)
{
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed();
}

// The test process runs with a temporary HOME; the tools are cached in the real one.
QString realHome()
{
    // The user database does not depend on HOME, whereas the QDir::homePath() fallback follows it
    // and can return the temporary one.
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return QString::fromLocal8Bit(pw->pw_dir);
    return QDir::homePath();
}

// The order matters: a non-empty skip variable wins and its text becomes the skipReason, then a
// given folder is used without running the script, and the install script is the last resort.
AgentToolHome::Tools locate()
{
    const QString skip = qEnvironmentVariable("QRVN_TEST_AGENTS_SKIP");
    if (!skip.isEmpty())
        return AgentToolHome::Tools{{}, {}, skip};
    const QString folder = qEnvironmentVariable("QRVN_TEST_AGENTS_BIN");
    if (!folder.isEmpty())
        return fromFolder(folder);

    const QString script = QStringLiteral(QRVN_SOURCE_DIR "/scripts/install-test-agents.sh");
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), realHome());
    // An inherited XDG_CACHE_HOME could send the cache somewhere other than under the HOME set
    // above.
    env.remove(QStringLiteral("XDG_CACHE_HOME"));
    install.setProcessEnvironment(env);
    install.start(QStringLiteral("/bin/bash"), {script});
    // With its input closed, a script that tries to read an answer gets end of file instead of
    // waiting for the timeout.
    install.closeWriteChannel();
    // A first install downloads about 250 MB from the npm registry.
    if (!install.waitForFinished(15 * 60 * 1000)) {
        // Also reached when bash could not be started, because waitForFinished() returns false
        // then too. The second wait collects the killed process before the QProcess is destroyed.
        install.kill();
        install.waitForFinished();
        return AgentToolHome::Tools{{}, {}, QStringLiteral("install-test-agents.sh did not finish")};
    }
    // The exit code means something only after a normal exit, so a crash is tested first.
    if (install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0) {
        QString reason = lastLine(install.readAllStandardError());
        if (reason.isEmpty())
            reason = QStringLiteral("install-test-agents.sh failed");
        return AgentToolHome::Tools{{}, {}, reason};
    }
    // The script has to print the folder of the executables as its last line of standard output;
    // earlier lines are ignored.
    return fromFolder(lastLine(install.readAllStandardOutput()));
}

// Creates the parent folders first, so callers can write into a fresh home. A failure to create
// them shows up as the open failing.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(data) == data.size();
}

// A small, explicit environment: nothing of the developer's own agent set-up (keys,
// base URLs, a surrounding agent session's variables) reaches the tool under test.
QProcessEnvironment baseEnvironment(const QString &home)
{
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), outer.value(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("USER"), outer.value(QStringLiteral("USER"), QStringLiteral("tester")));
    env.insert(QStringLiteral("LOGNAME"), outer.value(QStringLiteral("LOGNAME"), QStringLiteral("tester")));
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    // Codex refuses to put its helper executables (the sandbox launcher among them) in
    // a folder under the temporary folder, and the test home is under /tmp: its
    // sandboxed commands then fail with "execvp codex-linux-sandbox". A temporary folder
    // of the tool's own, inside its home, keeps the home outside it.
    const QString tmp = home + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    env.insert(QStringLiteral("TMPDIR"), tmp);
    return env;
}

// Resolves symbolic links when the path exists. canonicalFilePath() is empty for a path that does
// not exist, and then the cleaned absolute path is used with its links unresolved.
QString canonical(const QString &dir)
{
    const QString path = QFileInfo(dir).canonicalFilePath();
    return path.isEmpty() ? QDir::cleanPath(QFileInfo(dir).absoluteFilePath()) : path;
}

} // namespace

const AgentToolHome::Tools &AgentToolHome::installedTools()
{
    // A static local runs locate() on the first call only and keeps a failure as well as a
    // success. That first call can block for up to 15 minutes while the script installs.
    static const Tools tools = locate();
    return tools;
}

// Moves the base URL and the API key out of the process environment into the env block of
// settings.json. The other four variables end up in both places.
QMap<QString, QString> AgentToolHome::claudeManagerEnvironment(const Launch &launch)
{
    QJsonObject toolEnv;
    for (const char *key : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "DISABLE_TELEMETRY",
                            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "ENABLE_TOOL_SEARCH"}) {
        const QString name = QLatin1String(key);
        // A variable that the launch does not set is written as an empty string, not left out.
        toolEnv.insert(name, launch.environment.value(name));
    }
    QDir().mkpath(launch.home + QStringLiteral("/.claude"));
    QFile settings(launch.home + QStringLiteral("/.claude/settings.json"));
    if (settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("env"), toolEnv}}).toJson());

    QMap<QString, QString> parent;
    for (const QString &key : launch.environment.keys())
        parent.insert(key, launch.environment.value(key));
    // These two are dropped only from the returned map; the settings file already holds them, so
    // the tool can get them from there alone.
    parent.remove(QStringLiteral("ANTHROPIC_BASE_URL"));
    parent.remove(QStringLiteral("ANTHROPIC_API_KEY"));
    // The crown scratch files and Grok homes live in the test's private runtime folder.
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        parent.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    return parent;
}

// Each character other than an ASCII letter or digit becomes one dash, and runs are not collapsed:
// "/tmp/a_b.c" gives "-tmp-a-b-c". Different paths can share a name, as "/a/b" and "/a-b" do.
QString AgentToolHome::claudeProjectFolderName(const QString &projectDir)
{
    QString name = canonical(projectDir);
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9]"));
    return name.replace(other, QStringLiteral("-"));
}

AgentToolHome::Launch AgentToolHome::prepareClaude(const QString &projectDir, const QString &baseUrl,
                                                   const QString &apiKey)
{
    Launch launch;
    launch.home = TestHome::makeDir(QStringLiteral("claude-home"));
    launch.projectDir = canonical(projectDir);
    // Answers the first-run, folder trust and API key questions in advance. The trust entry is
    // keyed by the same canonical path that the launch carries, and the key is listed by its last
    // 20 characters, or whole if it is shorter.
    const QJsonObject config{
        {"hasCompletedOnboarding", true},
        {"projects", QJsonObject{{launch.projectDir, QJsonObject{{"hasTrustDialogAccepted", true}}}}},
        {"customApiKeyResponses", QJsonObject{{"approved", QJsonArray{apiKey.right(20)}}, {"rejected", QJsonArray()}}},
    };
    writeFile(launch.home + QStringLiteral("/.claude.json"), QJsonDocument(config).toJson());

    launch.environment = baseEnvironment(launch.home);
    launch.environment.insert(QStringLiteral("ANTHROPIC_BASE_URL"), baseUrl);
    launch.environment.insert(QStringLiteral("ANTHROPIC_API_KEY"), apiKey);
    launch.environment.insert(QStringLiteral("DISABLE_TELEMETRY"), QStringLiteral("1"));
    launch.environment.insert(QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1"));
    launch.environment.insert(QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1"));
    launch.environment.insert(QStringLiteral("ENABLE_TOOL_SEARCH"), QStringLiteral("false"));
    return launch;
}

AgentToolHome::Launch AgentToolHome::prepareCodex(const QString &projectDir, const QString &baseUrl,
                                                  const QString &model, const QString &apiKey)
{
    Launch launch;
    launch.home = TestHome::makeDir(QStringLiteral("codex-home"));
    launch.projectDir = canonical(projectDir);
    // TOML basic strings: the paths and URL we write hold no quote or backslash, but
    // escape them anyway so an odd temporary folder cannot break the file.
    auto quoted = [](QString s) -> QString {
        // Backslashes are doubled before quotes are escaped; in the other order, the backslash
        // added in front of a quote would be doubled too and the quote would end the string.
        s.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return QLatin1Char('"') + s + QLatin1Char('"');
    };
    // The three values go into one arg() call, which substitutes them in a single pass, so a "%2"
    // inside the model name or a path stays as it is. baseUrl is given without "/v1", which is
    // appended here.
    const QString config = QStringLiteral(
        "model = %1\n"
        "model_provider = \"qrvn-test\"\n"
        "check_for_update_on_startup = false\n"
        "\n"
        "[model_providers.qrvn-test]\n"
        "name = \"Scripted test model\"\n"
        "base_url = %2\n"
        "wire_api = \"responses\"\n"
        "env_key = \"QRVN_TEST_CODEX_KEY\"\n"
        "\n"
        "[projects.%3]\n"
        "trust_level = \"trusted\"\n"
        "\n"
        "[analytics]\n"
        "enabled = false\n"
        "\n"
        "[features]\n"
        "daemon_auto_start = false\n")
        .arg(quoted(model), quoted(baseUrl + QStringLiteral("/v1")), quoted(launch.projectDir));
    writeFile(launch.home + QStringLiteral("/.codex/config.toml"), config.toUtf8());

    launch.environment = baseEnvironment(launch.home);
    // The config holds only the name of this variable, as env_key, so a process started without
    // this environment has no key.
    launch.environment.insert(QStringLiteral("QRVN_TEST_CODEX_KEY"), apiKey);
    return launch;
}

// Puts the key itself in place of the env_key line, so the tool no longer needs the variable. It
// looks for the exact text prepareCodex() writes and returns false if that is absent, as on a
// second call.
bool AgentToolHome::keepCodexKeyInConfig(const Launch &launch, const QString &apiKey)
{
    const QString path = launch.home + QStringLiteral("/.codex/config.toml");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString config = QString::fromUtf8(file.readAll());
    // The same QFile is opened again for writing below, and open() fails on a file that is still
    // open.
    file.close();
    const QString variable = QStringLiteral("env_key = \"QRVN_TEST_CODEX_KEY\"");
    if (!config.contains(variable))
        return false;
    config.replace(variable, QStringLiteral("experimental_bearer_token = \"%1\"").arg(apiKey));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(config.toUtf8()) == config.toUtf8().size();
}

// Asks the processes whose executable lies under the home's .codex folder to end, polls every 100
// ms for up to 10 seconds, then kills those left. Each step scans again, so it acts on the
// processes running at that moment and not on the first list.
void AgentToolHome::endCodexDaemons(const QString &home)
{
    const QString folder = home + QStringLiteral("/.codex");
    for (const int pid : ProcessScan::withExecutableUnder(folder))
        ::kill(pid, SIGTERM);
    QDeadlineTimer deadline(10000);
    while (!ProcessScan::withExecutableUnder(folder).isEmpty() && !deadline.hasExpired())
        QThread::msleep(100);
    for (const int pid : ProcessScan::withExecutableUnder(folder))
        ::kill(pid, SIGKILL);
}
