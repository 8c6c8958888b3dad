#include "GitRepoFixture.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/CrownScratch.h"
#include "Orchestration/SandboxProfile.h"
#include "Platform/Sandbox.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"

#include <QProcess>
#include <QtTest>

using namespace GitRepoFixture;

namespace {
QString quoted(QString path)
{
    return "'" + path.replace("'", "'\\''") + "'";
}
}

// A shell in a worker's sandbox, as bwrap runs it from the rule list: what the worker may
// write, what stays read-only because it runs later outside the sandbox, and what it
// cannot see at all.
class SandboxProfileTest : public QObject
{
    Q_OBJECT

    QString m_home, m_repo, m_worktree, m_config, m_runtime;
    QUuid m_id = QUuid::createUuid();
    QUuid m_other = QUuid::createUuid();
    SandboxRules m_rules;

    QString expand(QString command) const
    {
        const QString events = m_config + "/orch-events";
        return command.replace("%ME", quoted(events + "/" + m_id.toString(QUuid::WithoutBraces).toUpper()))
            .replace("%DEFAULTS", quoted(m_home + "/.config/" + ProductIdentity::current().bundleId + ".defaults.json"))
            .replace("%RELAY", quoted(m_config + "/" + QFileInfo(ClaudeStatusLine::relayPath()).fileName()))
            .replace("%GROK", quoted(CrownScratch::path("grok-state", m_id, "log")))
            .replace("%OTHER", quoted(CrownScratch::path("mcp", m_other, "json")))
            .replace("%RT", quoted(m_runtime))
            .replace("%W", quoted(m_worktree))
            .replace("%R", quoted(m_repo))
            .replace("%C", quoted(m_config))
            .replace("%H", quoted(m_home));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!Sandbox::isAvailable())
            QSKIP("bwrap cannot create a sandbox here (user namespaces off?)");
        m_home = QFileInfo(TestHome::makeDir("sbx-home")).canonicalFilePath();
        m_config = m_home + "/.config/" + ProductIdentity::current().configDirName;
        for (const QString &dir : QStringList{m_home + "/.ssh", m_home + "/.claude", m_home + "/.cargo", m_home + "/.local/share",
                                   m_home + "/.local/state", m_config + "/orch-events", m_config + "/status"})
            QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFile(m_home + "/.ssh/id_test", "PRIVATE KEY\n"));
        QVERIFY(writeFile(m_home + "/.claude.json", "{}\n"));
        QVERIFY(writeFile(m_config + "/orch-token", "token-7f3a\n"));
        QVERIFY(writeFile(m_config + "/host-token", "host-token\n"));
        QVERIFY(writeFile(m_config + "/" + QFileInfo(ClaudeStatusLine::relayPath()).fileName(),
                          "#!/bin/sh\necho relay-ran\n"));
        m_runtime = CrownScratch::folder();
        QVERIFY(CrownScratch::write("other session's token\n", CrownScratch::path("mcp", m_other, "json"), false));
        QVERIFY(CrownScratch::write("", CrownScratch::path("grok-state", m_id, "log"), false));

        m_repo = makeRepo("sbx-repo");
        QVERIFY(!m_repo.isEmpty());
        QVERIFY(QDir().mkpath(m_repo + "/.git/hooks"));
        WorktreeManager git;
        const WorktreeManager::Creation made = git.createWorktree("sbx", std::nullopt, m_repo);
        QVERIFY(!made.error);
        m_worktree = made.path;

        QVERIFY(!QFile::exists(m_home + "/.config/" + ProductIdentity::current().bundleId + ".defaults.json"));
        const auto rules = SandboxProfile::rules(m_worktree, m_repo, m_home, AgentRegistry::all(),
                                                 ProductIdentity::current(), m_id);
        QVERIFY(rules);
        m_rules = *rules;
    }

    void workerShell_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("home closed") << "touch %H/x" << false;
        QTest::newRow("shell start-up file closed") << "echo evil >> %H/.profile" << false;
        QTest::newRow("worktree writable") << "touch %W/new-file" << true;
        QTest::newRow("git database writable") << "touch %R/.git/objects/probe" << true;
        QTest::newRow("commit in the worktree")
            << "cd %W && echo change > f && git add f && git -c user.name=w -c user.email=w@x commit -qm work" << true;
        QTest::newRow("main checkout closed") << "touch %R/planted" << false;
        QTest::newRow("hook closed") << "printf '#!/bin/sh\\n' > %R/.git/hooks/post-merge" << false;
        QTest::newRow("repository config closed") << "git -C %W config core.hooksPath /tmp" << false;
        QTest::newRow("git user config closed") << "mkdir -p %H/.config/git && echo x > %H/.config/git/config" << false;
        QTest::newRow("systemd units closed") << "mkdir -p %H/.config/systemd/user && touch %H/.config/systemd/user/x.service" << false;
        QTest::newRow("autostart closed") << "mkdir -p %H/.config/autostart && touch %H/.config/autostart/x.desktop" << false;
        QTest::newRow("environment.d closed") << "mkdir -p %H/.config/environment.d && touch %H/.config/environment.d/x.conf" << false;
        QTest::newRow("fish closed") << "mkdir -p %H/.config/fish && touch %H/.config/fish/config.fish" << false;
        QTest::newRow("user units closed") << "mkdir -p %H/.local/share/systemd/user && touch %H/.local/share/systemd/user/x" << false;
        QTest::newRow("desktop entries closed") << "mkdir -p %H/.local/share/applications && touch %H/.local/share/applications/x.desktop" << false;
        QTest::newRow("cargo bin closed") << "mkdir -p %H/.cargo/bin && touch %H/.cargo/bin/cargo" << false;
        QTest::newRow("other tools' config open") << "mkdir -p %H/.config/sometool && touch %H/.config/sometool/x" << true;
        QTest::newRow("agent folder open") << "touch %H/.claude/x" << true;
        QTest::newRow("agent file open") << "echo '{\"a\":1}' > %H/.claude.json" << true;
        QTest::newRow("settings file closed") << "echo '{}' > %DEFAULTS" << false;
        QTest::newRow("settings file not replaceable") << "echo '{}' > %H/.config/new.json && mv %H/.config/new.json %DEFAULTS" << false;
        const QString state = "%H/.local/state/" + ProductIdentity::current().configDirName;
        QTest::newRow("state folder closed") << QString("mkdir -p " + state + " && touch " + state + "/x") << false;
        QTest::newRow("ssh key unreadable") << "cat %H/.ssh/id_test" << false;
        QTest::newRow("control token unreadable") << "cat %C/orch-token" << false;
        QTest::newRow("host token unreadable") << "cat %C/host-token" << false;
        QTest::newRow("runtime folder empty") << "test -z \"$(ls -A %RT)\" || ls -A %RT | grep -qv grok" << false;
        QTest::newRow("other session's scratch unreadable") << "cat %OTHER" << false;
        QTest::newRow("own marker can be touched") << "touch %ME" << true;
        QTest::newRow("status folder writable") << "touch %C/status/s.json" << true;
        QTest::newRow("relay runs") << "sh %RELAY | grep -q relay-ran" << true;
        QTest::newRow("relay closed") << "echo evil >> %RELAY" << false;
        QTest::newRow("configuration folder closed") << "touch %C/planted" << false;
        QTest::newRow("own grok state writable") << "echo line >> %GROK" << true;
    }
    void workerShell()
    {
        QFETCH(QString, command);
        QFETCH(bool, succeeds);
        QProcess shell;
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(Sandbox::executable(), Sandbox::wrap(m_rules, "/bin/sh", {"-c", expand(command)}));
        QVERIFY(shell.waitForFinished(60000));
        const QString output = QString::fromUtf8(shell.readAll());
        QVERIFY2((shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0) == succeeds,
                 qPrintable(expand(command) + "\n" + output));
    }

    // What the worker could not reach is still there for the application.
    void ownFilesUntouched()
    {
        QCOMPARE(readFile(m_config + "/orch-token"), QByteArray("token-7f3a\n"));
        QCOMPARE(readFile(m_home + "/.config/" + ProductIdentity::current().bundleId + ".defaults.json"), QByteArray("{}\n"));
        QCOMPARE(readFile(m_home + "/.ssh/id_test"), QByteArray("PRIVATE KEY\n"));
        QVERIFY(!QFile::exists(m_repo + "/.git/hooks/post-merge"));
    }

    void rulesNeedRealPaths()
    {
        const auto agents = AgentRegistry::all();
        const ProductIdentity &id = ProductIdentity::current();
        QVERIFY(!SandboxProfile::rules(m_repo + "/missing", m_repo, m_home, agents, id));
        QVERIFY(!SandboxProfile::rules(m_worktree, m_repo + "/missing", m_home, agents, id));
        // A worktree reached through a link appears resolved; a home that does not exist
        // is used as given.
        const QString link = TestHome::makeDir("sbx-links") + "/wt";
        QVERIFY(QFile::link(m_worktree, link));
        const auto rules = SandboxProfile::rules(link, m_repo, "/nonexistent-home", agents, id);
        QVERIFY(rules);
        QVERIFY(rules->contains(SandboxRule{SandboxRule::Kind::allowWrite, m_worktree}));
        QCOMPARE(rules->first(), (SandboxRule{SandboxRule::Kind::denyWrite, "/nonexistent-home"}));
        // Without a worker id no scratch entry is bound back.
        for (const SandboxRule &rule : *rules)
            QVERIFY2(!rule.path.contains("grok-state"), qPrintable(rule.path));
    }
};

QRVN_TEST(SandboxProfileTest)
#include "SandboxProfileTest.moc"
