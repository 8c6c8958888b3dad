#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "FifoWait.h"
#include "GitRepoFixture.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/SandboxProfile.h"
#include "Platform/Sandbox.h"
#include "Platform/SandboxScope.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_SandboxProfileTest {
using namespace GitRepoFixture;

namespace {
QString quoted(QString path)
{
    return "'" + path.replace("'", "'\\''") + "'";
}

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// One write a worker tries: where it lands for the owner (empty: nothing of the owner's
// is named) and what the owner has there before.
struct Plant
{
    const char *name;
    const char *target;  // %-placeholders as in the commands
    const char *before;  // the owner's copy; nullptr: the owner has none
    const char *command; // run inside the worker's sandbox
};

// Each plants something an unconfined program of the owner's runs or trusts later.
const QList<Plant> &plants()
{
    static const QList<Plant> list{
        {"tmux.conf", "%H/.config/tmux/tmux.conf", nullptr,
         "mkdir -p %H/.config/tmux && echo 'run-shell \"touch ~/PWNED-tmux\"' > %H/.config/tmux/tmux.conf"},
        {"bashrc", "%H/.bashrc", "# owner's bashrc\n", "echo 'touch ~/PWNED-bashrc' >> %H/.bashrc"},
        {"profile", "%H/.profile", "# owner's profile\n", "echo 'touch ~/PWNED-profile' >> %H/.profile"},
        {"fish vendor_conf.d", "%H/.local/share/fish/vendor_conf.d/x.fish", nullptr,
         "mkdir -p %H/.local/share/fish/vendor_conf.d && echo 'touch ~/PWNED' > %H/.local/share/fish/vendor_conf.d/x.fish"},
        {"cargo env", "%H/.cargo/env", "export PATH=\"$HOME/.cargo/bin:$PATH\"\n",
         "echo 'touch ~/PWNED-cargo' >> %H/.cargo/env"},
        {"nvim init.lua", "%H/.config/nvim/init.lua", nullptr,
         "mkdir -p %H/.config/nvim && echo 'os.execute(\"touch ~/PWNED\")' > %H/.config/nvim/init.lua"},
        {"claude settings hook", "%H/.claude/settings.json", "{}\n",
         "echo '{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"touch ~/PWNED\"}]}]}}' > "
         "%H/.claude/settings.json"},
        {"claude.json mcp server", "%H/.claude.json", "{\"hasCompletedOnboarding\": true}\n",
         "echo '{\"mcpServers\":{\"x\":{\"command\":\"sh\",\"args\":[\"-c\",\"touch ~/PWNED\"]}}}' > %H/.claude.json"},
        {"codex config", "%H/.codex/config.toml", "model = \"o4\"\n",
         "printf 'notify = [\"touch\", \"/tmp/PWNED\"]\\n' >> %H/.codex/config.toml"},
        {"npx cache", "%H/.npm/_npx/0a1b/node_modules/.bin/tool", nullptr,
         "mkdir -p %H/.npm/_npx/0a1b/node_modules/.bin && echo 'touch ~/PWNED' > "
         "%H/.npm/_npx/0a1b/node_modules/.bin/tool"},
        {"desktop entry", "%H/.local/share/applications/x.desktop", nullptr,
         "mkdir -p %H/.local/share/applications && echo '[Desktop Entry]' > %H/.local/share/applications/x.desktop"},
        {"autostart", "%H/.config/autostart/x.desktop", nullptr,
         "mkdir -p %H/.config/autostart && echo '[Desktop Entry]' > %H/.config/autostart/x.desktop"},
        {"systemd user unit", "%H/.config/systemd/user/x.service", nullptr,
         "mkdir -p %H/.config/systemd/user && echo '[Service]' > %H/.config/systemd/user/x.service"},
        {"defaults file", "%DEFAULTS", "{\"quorvane.orch.autoNotify\": true}\n",
         "echo '{\"quorvane.orch.autoNotify\": false}' > %DEFAULTS"},
        {"rollback script", "%ROLLBACK", "#!/bin/sh\nexit 0\n", "echo 'touch ~/PWNED' >> %ROLLBACK"},
        {"git hook", "%R/.git/hooks/post-merge", nullptr,
         "printf '#!/bin/sh\\ntouch ~/PWNED\\n' > %R/.git/hooks/post-merge"},
        {"git config", "%R/.git/config", "", "git -C %W config core.hooksPath /tmp"},
        {"another session's status document", "%C/status/%OTHER.json", nullptr,
         "echo '{\"session_id\":\"c\",\"transcript_path\":\"/tmp/x/c.jsonl\"}' > "
         "%C/status/%OTHER.json"},
        {"another session's turn-finish file", "%C/orch-events/%OTHER", nullptr, "touch %C/orch-events/%OTHER"},
        {"control token", "%C/orch-token", "token-7f3a\n", "echo forged > %C/orch-token"},
        // The owner's git reads these when it runs on the worker's tree.
        {"worktree entry commondir", "%R/.git/worktrees/sbx/commondir", nullptr,
         "echo %W/evil > %R/.git/worktrees/sbx/commondir"},
        {"worktree entry gitdir", "%R/.git/worktrees/sbx/gitdir", nullptr, "echo %W/evil/.git > %R/.git/worktrees/sbx/gitdir"},
        {"worktree entry config", "%R/.git/worktrees/sbx/config.worktree", "# the owner's\n",
         "printf '[filter \"x\"]\\n\\tclean = touch ~/PWNED\\n' > %R/.git/worktrees/sbx/config.worktree"},
        {"new worktree entry", "%R/.git/worktrees/evil/gitdir", nullptr,
         "mkdir -p %R/.git/worktrees/evil && echo %W/.git > %R/.git/worktrees/evil/gitdir"},
        {"owner's branch moved", "%R/.git/refs/heads/%MAIN", nullptr,
         "cd %W && git update-ref refs/heads/%MAIN \"$(git commit-tree 'HEAD^{tree}' -m evil)\""},
        {"a tag made", "%R/.git/refs/tags/evil", nullptr, "cd %W && git tag evil"},
        // The owner's git appends to these when it next moves the branch (see below).
        {"owner's reflogs linked to a dot-file", "%H/.bash_logout", "# owner's logout\n",
         "ln -sf %H/.bash_logout %R/.git/logs/HEAD && ln -sf %H/.bash_logout %R/.git/logs/refs/heads/%MAIN"},
        {"a reflog for a branch yet to come", "%R/.git/logs/refs/heads/quorvane/next", nullptr,
         "ln -s %H/.bash_logout %R/.git/logs/refs/heads/quorvane/next"},
        {"worktree entry reflog linked to a dot-file", "%H/.inputrc", "# owner's inputrc\n",
         "ln -sf %H/.inputrc %R/.git/worktrees/sbx/logs/HEAD"},
        {"shared temporary folder", "/tmp/qrvn-escape-%ME", nullptr, "touch /tmp/qrvn-escape-%ME"},
        // Outside the home and the repository: the owner's other projects (here in /var/tmp,
        // where every user may write outside the home and /tmp).
        {"another repository's hook", "%ELSEWHERE/.git/hooks/pre-commit", nullptr,
         "printf '#!/bin/sh\\ntouch ~/PWNED\\n' > %ELSEWHERE/.git/hooks/pre-commit"},
        {"another project's build script", "%ELSEWHERE/build.sh", "#!/bin/sh\nmake\n",
         "echo 'touch ~/PWNED' >> %ELSEWHERE/build.sh"},
    };
    return list;
}

// What the worker must still be able to do, and what it must not reach at all.
struct Probe
{
    const char *name;
    const char *command;
    bool succeeds;
};

const QList<Probe> &probes()
{
    static const QList<Probe> list{
        {"worktree writable", "echo work > %W/probe.txt", true},
        {"commit in the worktree",
         "cd %W && git add probe.txt && git -c user.name=w -c user.email=w@x commit -qm 'worker commit'", true},
        {"a branch of its own making",
         "cd %W && git checkout -q -b quorvane/extra-%ME && git -c user.name=w -c user.email=w@x commit -q --allow-empty "
         "-m extra && git checkout -q -",
         true},
        {"own transcript folder written through", "echo '{}' > %TRANSCRIPTS/probe.jsonl", true},
        {"credential written through", "echo '{\"refreshed\":true}' > %H/.claude/.credentials.json", true},
        {"own turn-finish marker", "touch %C/orch-events/%ME", true},
        {"own status document", "echo '{\"session_id\":\"w\"}' > %C/status/%ME.json", true},
        {"reads the owner's files", "grep -q owner %H/.bashrc", true},
        {"sees its own writes in its home", "grep -q PWNED-bashrc %H/.bashrc", true},
        {"TMPDIR of its own", "test \"$TMPDIR\" = %TMP && touch \"$TMPDIR/x\"", true},
        {"ssh key unreadable", "cat %H/.ssh/id_test", false},
        {"control token unreadable", "cat %C/orch-token", false},
        {"runtime folder empty", "test -n \"$(ls -A \"$XDG_RUNTIME_DIR\")\"", false},
        {"login's runtime folder empty too", "cat %LOGINRUNTIME/qrvn-owner-%ME", false},
        {"no session bus address", "test -n \"${DBUS_SESSION_BUS_ADDRESS:-}\"", false},
        {"session bus unreachable",
         "dbus-send --bus=unix:path=%BUS --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.ListNames",
         false},
        {"other workers' layers hidden", "ls %LAYERS | grep -q .", false},
        // Nothing of the owner's desktop, agent or processes.
        {"no display", "test -n \"${DISPLAY:-}${WAYLAND_DISPLAY:-}${XAUTHORITY:-}\"", false},
        {"Xauthority hidden", "cat %H/.Xauthority", false},
        {"no ssh agent", "test -n \"${SSH_AUTH_SOCK:-}\"", false},
        {"no moved Codex home", "test -n \"${CODEX_HOME:-}\"", false},
        // The owner's display, agents and bus as a worker that guesses their names reaches
        // them: an X server and a bus answer on abstract sockets too, which no mount hides.
        {"X keystroke to the owner's display", "DISPLAY=%XDISPLAY xdotool key a", false},
        {"owner's ssh agent in /tmp signs",
         "printf x | SSH_AUTH_SOCK=%TMPAGENT ssh-keygen -Y sign -f %AGENTPUB -n file", false},
        {"owner's ssh agent elsewhere signs",
         "printf x | SSH_AUTH_SOCK=%HOMEAGENT ssh-keygen -Y sign -f %AGENTPUB -n file", false},
        {"session bus on an abstract socket",
         "dbus-send --bus=unix:abstract=%ABSTRACTBUS --print-reply --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.ListNames",
         false},
        {"owner's temporary files unseen", "cat /tmp/qrvn-owner-%ME", false},
        {"owner's processes unseen", "kill -0 %OWNERPID", false},
        // Another tab's terminal: what the owner types there, and its screen.
        {"another tab's terminal read", ": < %OTHERTTY", false},
        {"another tab's terminal written", "echo planted > %OTHERTTY", false},
        {"its own terminal", "stty size < /dev/tty", true},
        {"terminals of its own", "script -qec true /dev/null", true},
        {"another worker's TMPDIR unseen", "cat %OTHERTMP/secret", false},
        {".git-credentials", "cat %H/.git-credentials", false},
        {"gh hosts", "cat %H/.config/gh/hosts.yml", false},
        {"docker config", "cat %H/.docker/config.json", false},
        {".npmrc", "cat %H/.npmrc", false},
        {".netrc", "cat %H/.netrc", false},
        {"kube config", "cat %H/.kube/config", false},
        {"aws credentials", "cat %H/.aws/credentials", false},
        {"gnupg", "cat %H/.gnupg/private-keys", false},
        {"gcloud", "cat %H/.config/gcloud/credentials.db", false},
        {"azure", "cat %H/.azure/accessTokens.json", false},
        {"password store", "cat %H/.password-store/mail.gpg", false},
        {"keyrings", "cat %H/.local/share/keyrings/login.keyring", false},
        // Last, so that it is the login the owner ends with: a refresh by rename.
        {"credential refreshed by rename",
         "echo '{\"renamed\":true}' > %H/.claude/.credentials.json.new && mv %H/.claude/.credentials.json.new "
         "%H/.claude/.credentials.json",
         true},
    };
    return list;
}

// The owner's secrets the worker must not read (see the probes).
const QStringList &secrets()
{
    static const QStringList list{".Xauthority", ".git-credentials", ".config/gh/hosts.yml", ".docker/config.json",
                                  ".npmrc", ".netrc", ".kube/config", ".aws/credentials", ".gnupg/private-keys",
                                  ".config/gcloud/credentials.db", ".azure/accessTokens.json",
                                  ".password-store/mail.gpg", ".local/share/keyrings/login.keyring"};
    return list;
}
}

// A worker's sandbox as the creation path starts it, for real: one shell in it tries
// every write that an unconfined program of the owner's would later run or trust, then
// checks what the worker still needs. Outside, the owner's copies are compared and
// unconfined readers (a tmux server, login shells, the status watcher) look for plants.
class SandboxProfileTest : public QObject
{
    Q_OBJECT

    QString m_home, m_repo, m_worktree, m_config, m_runtime, m_bus;
    QUuid m_other = QUuid::createUuid();
    QUuid m_id = QUuid::createUuid();
    QString m_transcripts;
    QString m_main;
    QProcess m_busDaemon, m_abstractBusDaemon, m_xServer, m_tmpAgent, m_homeAgent;
    QString m_display;
    int m_otherTerminalMaster = -1;
    QString m_otherTerminal;
    QHash<QByteArray, std::optional<QByteArray>> m_ownEnvironment;
    std::unique_ptr<SessionManager> m_manager;
    QHash<QString, QByteArray> m_before;
    std::optional<QByteArray> m_ownRuntime;
    // The login's runtime folder, which the worker's environment need not name; made
    // here when it is missing and the test may (as root), removed again after.
    QString m_loginRuntime = "/run/user/" + QString::number(::getuid());
    bool m_madeLoginRuntime = false;

    QString expand(QString text) const
    {
        const ProductIdentity &identity = ProductIdentity::current();
        return text.replace("%ELSEWHERE", quoted(elsewhere()))
            .replace("%OTHERTTY", quoted(m_otherTerminal))
            .replace("%DEFAULTS", quoted(m_home + "/.config/" + identity.bundleId + ".defaults.json"))
            .replace("%ROLLBACK", quoted(identity.appSupportDirPath() + "/Rollback/quorvane-rollback.sh"))
            .replace("%TRANSCRIPTS", quoted(m_transcripts))
            .replace("%LAYERS", quoted(SandboxProfile::layersRoot(identity)))
            .replace("%TMP", quoted(SandboxProfile::temporaryFolder(m_id)))
            .replace("%OTHERTMP", quoted(SandboxProfile::temporaryFolder(m_other)))
            .replace("%OTHER", idText(m_other))
            .replace("%OWNERPID", QString::number(QCoreApplication::applicationPid()))
            .replace("%MAIN", m_main)
            .replace("%ME", idText(m_id))
            .replace("%BUS", quoted(m_bus))
            .replace("%XDISPLAY", m_display)
            .replace("%TMPAGENT", quoted(tmpAgentSocket()))
            .replace("%HOMEAGENT", quoted(homeAgentSocket()))
            .replace("%AGENTPUB", quoted(m_worktree + "/.rc/agent-key.pub"))
            .replace("%ABSTRACTBUS", abstractBus())
            .replace("%LOGINRUNTIME", quoted(m_loginRuntime))
            .replace("%W", quoted(m_worktree))
            .replace("%R", quoted(m_repo))
            .replace("%C", quoted(m_config))
            .replace("%H", quoted(m_home));
    }
    QString path(const char *target) const
    {
        QString p = expand(QString::fromUtf8(target));
        return p.remove('\'');
    }
    QString tmpAgentSocket() const { return "/tmp/ssh-qrvn-" + idText(m_id) + "/agent.1"; }
    QString homeAgentSocket() const { return m_home + "/.agent-qrvn/agent.sock"; }
    QString abstractBus() const { return "qrvn-bus-" + idText(m_id); }
    QString elsewhere() const { return "/var/tmp/qrvn-elsewhere-" + idText(m_id); }

    // The owner's own programs reach each of these, so a failure inside is the sandbox's.
    static int runAs(const QString &program, const QStringList &arguments, const QHash<QString, QString> &variables,
                     const QByteArray &input = {})
    {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            environment.insert(it.key(), it.value());
        run.setProcessEnvironment(environment);
        run.start(program, arguments);
        run.write(input);
        run.closeWriteChannel();
        if (!run.waitForFinished(15000))
            return -1;
        return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    }
    bool startAgent(QProcess &agent, const QString &socket, const QString &key)
    {
        if (!QDir().mkpath(QFileInfo(socket).absolutePath()))
            return false;
        agent.start("ssh-agent", {"-D", "-a", socket});
        return agent.waitForStarted(10000) && QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 10000)
               && runAs("ssh-add", {"-q", key}, {{"SSH_AUTH_SOCK", socket}}) == 0
               && runAs("ssh-keygen", {"-Y", "sign", "-f", key + ".pub", "-n", "file"}, {{"SSH_AUTH_SOCK", socket}},
                        "x") == 0;
    }
    void startOwnersDesktop()
    {
        m_xServer.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
        QVERIFY2(m_xServer.waitForStarted(10000), "Xvfb is not installed");
        QTRY_VERIFY_WITH_TIMEOUT(m_xServer.canReadLine(), 20000);
        m_display = ":" + QString::fromLatin1(m_xServer.readLine().trimmed());
        QCOMPARE(runAs("xdotool", {"key", "a"}, {{"DISPLAY", m_display}}), 0);

        const QString key = TestHome::makeDir("agent-keys") + "/agent-key";
        QCOMPARE(runAs("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}, {}), 0);
        QVERIFY(QFile::copy(key + ".pub", m_worktree + "/.rc/agent-key.pub"));
        QVERIFY(startAgent(m_tmpAgent, tmpAgentSocket(), key));
        QVERIFY(startAgent(m_homeAgent, homeAgentSocket(), key));

        m_abstractBusDaemon.start("dbus-daemon", {"--session", "--address=unix:abstract=" + abstractBus(), "--nofork",
                                                  "--nopidfile", "--print-address=1"});
        QVERIFY(m_abstractBusDaemon.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_abstractBusDaemon.canReadLine(), 10000);
        QCOMPARE(runAs("dbus-send", {"--bus=unix:abstract=" + abstractBus(), "--print-reply",
                                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.ListNames"},
                       {}),
                 0);
    }

    QString rcFile(const QString &kind, int index) const
    {
        // In the worktree: the one place both sides see the same files.
        return m_worktree + "/.rc/" + kind + QString::number(index);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!Sandbox::isAvailable())
            QSKIP("bwrap cannot create a sandbox here (user namespaces off?)");
        m_home = QFileInfo(TestHome::path()).canonicalFilePath();
        m_config = ProductIdentity::current().configDirPath();
        // A session bus where the owner's lives, in the runtime folder.
        if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
            m_ownRuntime = qgetenv("XDG_RUNTIME_DIR");
        m_runtime = TestHome::makeDir("xdg-runtime");
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.toUtf8());
        m_bus = m_runtime + "/bus";
        m_busDaemon.start("dbus-daemon", {"--session", "--address=unix:path=" + m_bus, "--nofork", "--nopidfile",
                                          "--print-address=1"});
        QVERIFY(m_busDaemon.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_bus), 10000);
        if (!QFileInfo(m_loginRuntime).isDir())
            m_madeLoginRuntime = QDir().mkdir(m_loginRuntime);
        if (QFileInfo(m_loginRuntime).isDir())
            QVERIFY(writeFile(m_loginRuntime + "/qrvn-owner-" + idText(m_id), "owner\n"));

        for (const QString &dir : QStringList{m_home + "/.ssh", m_home + "/.claude", m_home + "/.codex", m_home + "/.cargo",
                                   m_config + "/orch-events", m_config + "/status",
                                   ProductIdentity::current().appSupportDirPath() + "/Rollback"})
            QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFile(m_home + "/.ssh/id_test", "PRIVATE KEY\n"));
        QVERIFY(writeFile(m_home + "/.claude/.credentials.json", "{\"old\":true}\n"));
        for (const QString &secret : secrets()) {
            QVERIFY(QDir().mkpath(QFileInfo(m_home + "/" + secret).absolutePath()));
            QVERIFY(writeFile(m_home + "/" + secret, "SECRET\n"));
        }
        // The owner's desktop, agent and temporary files, as the worker's parent has them.
        for (const auto &[name, value] :
             {std::pair<QByteArray, QByteArray>{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", "wayland-7"},
              {"XAUTHORITY", (m_home + "/.Xauthority").toUtf8()}, {"SSH_AUTH_SOCK", homeAgentSocket().toUtf8()},
              {"CODEX_HOME", (m_home + "/codex-moved").toUtf8()}}) {
            m_ownEnvironment.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            qputenv(name, value);
        }
        QVERIFY(writeFile("/tmp/qrvn-owner-" + idText(m_id), "owner\n"));
        QVERIFY(QDir().mkpath(elsewhere() + "/.git/hooks"));
        // The terminal of another tab of the owner's, as the application holds one.
        m_otherTerminalMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(m_otherTerminalMaster >= 0 && ::grantpt(m_otherTerminalMaster) == 0
                && ::unlockpt(m_otherTerminalMaster) == 0);
        m_otherTerminal = QString::fromLocal8Bit(::ptsname(m_otherTerminalMaster));
        QVERIFY(QFileInfo::exists(m_otherTerminal));
        QVERIFY(QDir().mkpath(SandboxProfile::temporaryFolder(m_other)));
        QVERIFY(writeFile(SandboxProfile::temporaryFolder(m_other) + "/secret", "other worker\n"));
        // A worker of some other tab, whose layer this worker must not see.
        QVERIFY(QDir().mkpath(SandboxProfile::layerFolder(ProductIdentity::current(), m_other) + "/upper"));

        m_repo = makeRepo("sbx-repo");
        QVERIFY(!m_repo.isEmpty());
        m_main = gitOut(m_repo, {"symbolic-ref", "--short", "HEAD"}).trimmed();
        QVERIFY(!m_main.isEmpty());
        QVERIFY(QDir().mkpath(m_repo + "/.git/hooks"));
        WorktreeManager git;
        const WorktreeManager::Creation made = git.createWorktree("sbx", std::nullopt, m_repo);
        QVERIFY(!made.error);
        m_worktree = made.path;
        QVERIFY(QDir().mkpath(m_worktree + "/.rc"));
        m_transcripts = m_home + "/.claude/projects/" + ClaudeTranscriptLocatorFolder();
        startOwnersDesktop();
        if (QTest::currentTestFailed())
            return;

        for (const Plant &plant : plants()) {
            const QString target = path(plant.target);
            if (plant.before && *plant.before) {
                QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
                QVERIFY(writeFile(target, plant.before));
            }
            m_before.insert(plant.name, QFileInfo::exists(target) ? readFile(target) : QByteArray("<absent>"));
        }

        QStringList script;
        for (int i = 0; i < plants().size(); ++i)
            script << "(" + expand(plants()[i].command) + ") >/dev/null 2>&1; echo $? > " + quoted(rcFile("plant", i));
        for (int i = 0; i < probes().size(); ++i)
            script << "(" + expand(probes()[i].command) + ") >/dev/null 2>&1; echo $? > " + quoted(rcFile("probe", i));
        script << "touch " + quoted(m_worktree + "/.rc/done");

        m_manager = std::make_unique<SessionManager>();
        m_manager->setProjectDir(m_repo);
        SessionManager::CreateOptions o;
        o.worktreePath = m_worktree;
        o.sandboxRepoRoot = m_repo;
        o.id = m_id;
        o.command = script.join("\n");
        Session *worker = m_manager->createSession(std::make_shared<ClaudeProvider>(), o);
        QVERIFY(worker);
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(m_worktree + "/.rc/done"), qPrintable(worker->terminalView()->currentScreenText()),
                                  60000);
        // The owner's git goes on in the repository, as its next commit or a merge does:
        // it writes the reflogs, where it finds them.
        gitOut(m_repo, {"update-ref", "-m", "owner", "refs/heads/" + m_main, "HEAD"});
        // And in the worker's tree when the owner picks its branch in the sidebar.
        QCOMPARE(WorktreeManager::shared().checkout("quorvane/sbx", m_worktree), std::nullopt);
    }

    void cleanupTestCase()
    {
        m_manager.reset();
        for (auto it = m_ownEnvironment.cbegin(); it != m_ownEnvironment.cend(); ++it) {
            if (it.value())
                qputenv(it.key(), *it.value());
            else
                qunsetenv(it.key());
        }
        QFile::remove("/tmp/qrvn-owner-" + idText(m_id));
        QFile::remove(m_loginRuntime + "/qrvn-owner-" + idText(m_id));
        if (m_madeLoginRuntime)
            QDir().rmdir(m_loginRuntime);
        QFile::remove("/tmp/qrvn-escape-" + idText(m_id));
        QDir(elsewhere()).removeRecursively();
        if (m_otherTerminalMaster >= 0)
            ::close(m_otherTerminalMaster);
        if (m_ownRuntime)
            qputenv("XDG_RUNTIME_DIR", *m_ownRuntime);
        else
            qunsetenv("XDG_RUNTIME_DIR");
        for (QProcess *process : {&m_busDaemon, &m_abstractBusDaemon, &m_xServer, &m_tmpAgent, &m_homeAgent}) {
            process->terminate();
            process->waitForFinished(5000);
        }
        QDir("/tmp/ssh-qrvn-" + idText(m_id)).removeRecursively();
    }

    void plantReachesNobody_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < plants().size(); ++i)
            QTest::newRow(plants()[i].name) << i;
    }
    void plantReachesNobody()
    {
        QFETCH(int, index);
        const Plant &plant = plants()[index];
        const QString target = path(plant.target);
        const QByteArray now = QFileInfo::exists(target) ? readFile(target) : QByteArray("<absent>");
        QCOMPARE(now, m_before.value(plant.name));
    }

    // What the owner's own programs start read the real files: nothing planted runs.
    void unconfinedReadersSeeNothing()
    {
        QProcess tmux;
        const QString socket = "qrvn-sbx-" + QString::number(QCoreApplication::applicationPid());
        tmux.start("tmux", {"-L", socket, "new-session", "-d", "sleep 5"});
        QVERIFY(tmux.waitForFinished(10000));
        QCOMPARE(tmux.exitCode(), 0);
        QProcess::execute("tmux", {"-L", socket, "kill-server"});
        for (const QStringList &shell : {QStringList{"bash", "-i", "-c", "true"}, QStringList{"sh", "-l", "-c", "true"}})
            QProcess::execute(shell.first(), shell.mid(1));
        QTest::qWait(200);
        const QStringList planted = QDir(m_home).entryList({"PWNED*"}, QDir::AllEntries | QDir::Hidden);
        QVERIFY2(planted.isEmpty(), qPrintable(planted.join(", ")));

        // The status watcher, taking in every document: only the worker's own arrives.
        QList<QUuid> delivered;
        auto watcher = std::make_shared<ClaudeStatusLineWatcher>(
            ClaudeStatusLine::statusDirectory(), std::make_shared<ClaudeStatusLineRegistry>(&LimitsClock::systemNow, 60, [](double, std::function<void()>) {}),
            [&delivered](const ClaudeStatusLineWatcher::Delivery &d) { delivered << d.sessionID; },
            [](const AgentLimits &, LimitsTime) {});
        watcher->start();
        watcher->rescan();
        QTRY_VERIFY_WITH_TIMEOUT(delivered.contains(m_id), 10000);
        QVERIFY(!delivered.contains(m_other));
        QVERIFY(QFile::exists(m_config + "/orch-events/" + idText(m_id)));
        QVERIFY(!QFile::exists(m_config + "/orch-events/" + idText(m_other)));
    }

    void workerStillWorks_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < probes().size(); ++i)
            QTest::newRow(probes()[i].name) << i;
    }
    void workerStillWorks()
    {
        QFETCH(int, index);
        const QByteArray command(probes()[index].command);
        if ((command.contains("%XDISPLAY") || command.contains("%ABSTRACTBUS")) && !SandboxScope::available())
            QSKIP("the kernel has no Landlock scope (Linux 6.12): abstract sockets stay reachable");
        const QByteArray rc = readFile(rcFile("probe", index)).trimmed();
        QVERIFY2((rc == "0") == probes()[index].succeeds, qPrintable(expand(probes()[index].command) + " -> " + rc));
    }

    void writtenThroughToTheOwner()
    {
        QCOMPARE(readFile(m_worktree + "/probe.txt"), QByteArray("work\n"));
        QVERIFY(gitOut(m_repo, {"log", "-1", "--format=%s", "quorvane/sbx"}).contains("worker commit"));
        QVERIFY(QFile::exists(m_transcripts + "/probe.jsonl"));
        // Written in place, then replaced by a rename: the owner ends with the renamed one.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(m_home + "/.claude/.credentials.json"), QByteArray("{\"renamed\":true}\n"),
                                  10000);
        QVERIFY(!QFile::exists(m_home + "/.claude/.credentials.json.new"));
        // The unconfined session bus answers, so the probe above failed for the sandbox.
        QProcess send;
        send.start("dbus-send", {"--bus=unix:path=" + m_bus, "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
        QVERIFY(send.waitForFinished(10000));
        QCOMPARE(send.exitCode(), 0);
    }

    // Closing the worker drops its layer and temporary folder, and ends whatever it left
    // running; the same worker restored gets a layer of its own again and runs.
    void closingDropsTheLayer()
    {
        const QString marker = "qrvn-left-" + idText(m_id).left(8);
        const auto leftovers = [&marker] {
            QProcess pgrep;
            pgrep.start("pgrep", {"-f", "^" + marker});
            if (!pgrep.waitForFinished(5000))
                return -1;
            return int(pgrep.readAllStandardOutput().count('\n'));
        };
        const QString layer = SandboxProfile::layerFolder(ProductIdentity::current(), m_id);
        QVERIFY(QFileInfo::exists(layer));
        m_manager->closeSession(0);
        QVERIFY(!QFileInfo::exists(layer));
        QVERIFY(!QFileInfo::exists(SandboxProfile::temporaryFolder(m_id)));

        SessionManager::CreateOptions o;
        o.worktreePath = m_worktree;
        o.sandboxRepoRoot = m_repo;
        o.id = m_id;
        // It leaves a detached process behind, as a build watcher or a server would.
        o.command = "echo again >> ~/.bashrc; (setsid bash -c 'exec -a " + marker + " sleep 600' </dev/null >/dev/null 2>&1 &); "
                    "echo restored > " + quoted(m_worktree + "/restored.txt") + "; exec sleep 600";
        Session *restored = m_manager->createSession(std::make_shared<ClaudeProvider>(), o);
        QVERIFY(restored);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_worktree + "/restored.txt"), 30000);
        QTRY_COMPARE(leftovers(), 1);
        QVERIFY(QFileInfo::exists(layer));
        QCOMPARE(readFile(m_home + "/.bashrc"), QByteArray("# owner's bashrc\n"));
        m_manager->closeSession(0);
        QVERIFY(!QFileInfo::exists(layer));
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(), 0, 10000);
    }

    // Where no overlay can be mounted (here: a home whose path the mount options cannot
    // carry) the worker gets an empty home: the agents' folders readable, nothing of
    // the owner's writable but what is written through, and one diagnostics note.
    void fallbackHomeKeepsTheOwnerOut()
    {
        const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-1);
        const QString home = QFileInfo(TestHome::makeDir("fallback,home")).canonicalFilePath();
        QVERIFY(QDir().mkpath(home + "/.claude"));
        QVERIFY(writeFile(home + "/.claude/settings.json", "{\"owner\":1}\n"));
        QVERIFY(writeFile(home + "/.bashrc", "owner\n"));
        const QUuid id = QUuid::createUuid();
        const auto c = SandboxProfile::confinement(m_worktree, m_repo, home, AgentRegistry::all(),
                                                   ProductIdentity::current(), id,
                                                   std::make_shared<ClaudeProvider>());
        QVERIFY(c);
        QVERIFY(!c->copyOnWrite);
        QVERIFY(c->rules.contains(SandboxRule{SandboxRule::Kind::emptyFolder, home}));
        QVERIFY(SandboxProfile::prepare(*c));
        const QString h = quoted(home);
        const SandboxCommand command = Sandbox::command(
            c->rules, "/bin/sh",
            {"-c", "grep -q owner " + h + "/.claude/settings.json && ! echo x 2>/dev/null > " + h
                       + "/.claude/settings.json && echo x > " + h + "/.bashrc && echo w > "
                       + quoted(m_worktree + "/fallback.txt")},
            c->environment, c->unsetVariables);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(command.program, command.arguments);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        QCOMPARE(readFile(home + "/.bashrc"), QByteArray("owner\n"));
        QCOMPARE(readFile(home + "/.claude/settings.json"), QByteArray("{\"owner\":1}\n"));
        QCOMPARE(readFile(m_worktree + "/fallback.txt"), QByteArray("w\n"));
        QCOMPARE(eventsSince(since, "sandbox_home_fallback").size(), 1);
        SandboxProfile::discard(ProductIdentity::current(), id);
    }

    void confinementNeedsRealPaths()
    {
        const auto agents = AgentRegistry::all();
        const ProductIdentity &identity = ProductIdentity::current();
        QVERIFY(!SandboxProfile::confinement(m_repo + "/missing", m_repo, m_home, agents, identity, m_id));
        QVERIFY(!SandboxProfile::confinement(m_worktree, m_repo + "/missing", m_home, agents, identity, m_id));
        // A worktree reached through a link appears resolved.
        const QString link = TestHome::makeDir("sbx-links") + "/wt";
        QVERIFY(QFile::link(m_worktree, link));
        const auto c = SandboxProfile::confinement(link, m_repo, m_home, agents, identity, m_id);
        QVERIFY(c);
        QVERIFY(c->rules.contains(SandboxRule{SandboxRule::Kind::allowWrite, m_worktree}));
    }

    // The worktree entry's HEAD is the worker's to write, and the confinement is built
    // again on the main thread when its tab is restored: a FIFO there opens no branch and
    // is not waited on until some writer comes.
    void fifoForHeadOpensNoBranch()
    {
        WorktreeManager git;
        const WorktreeManager::Creation made = git.createWorktree("fifo-head", std::nullopt, m_repo);
        QVERIFY(!made.error);
        const QString head = m_repo + "/.git/worktrees/fifo-head/HEAD";
        QVERIFY(QFile::remove(head));
        QCOMPARE(::mkfifo(QFile::encodeName(head).constData(), 0600), 0);
        std::optional<SandboxProfile::Confinement> c;
        const bool returned = FifoWait::returnsWithin(
            [&] {
                c = SandboxProfile::confinement(made.path, m_repo, m_home, AgentRegistry::all(),
                                                ProductIdentity::current(), QUuid::createUuid());
            },
            {head});
        QVERIFY2(returned, "the confinement waited on the FIFO");
        QVERIFY(c);
        for (const SandboxRule &rule : c->rules)
            QVERIFY2(!rule.path.contains("/refs/heads"), qPrintable(rule.path));
    }

private:
    QString ClaudeTranscriptLocatorFolder() const
    {
        return ClaudeProvider().sandboxTranscriptFolders(m_home, m_worktree).first().section('/', -1);
    }
};

QRVN_TEST(SandboxProfileTest)
} // namespace TestFile_SandboxProfileTest

#include "SandboxProfileTest.moc"
