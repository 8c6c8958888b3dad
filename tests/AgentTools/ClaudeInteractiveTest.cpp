#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The real Claude Code in a pseudo-terminal that tmux provides, read back as text.
class TmuxPane
{
public:
    TmuxPane(const QString &socket, const QProcessEnvironment &env)
        : m_socket(socket), m_env(env)
    {
    }
    ~TmuxPane() { run({QStringLiteral("kill-server")}); }

    bool start(const QString &workDir, const QStringList &command)
    {
        return run(QStringList{QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"),
                               QStringLiteral("200"), QStringLiteral("-y"), QStringLiteral("50"),
                               QStringLiteral("-c"), workDir}
                   + command);
    }
    bool type(const QString &text) { return run({QStringLiteral("send-keys"), QStringLiteral("-l"), text}); }
    bool press(const QString &key) { return run({QStringLiteral("send-keys"), key}); }
    QString screen()
    {
        QString out;
        run({QStringLiteral("capture-pane"), QStringLiteral("-p")}, &out);
        return out;
    }

private:
    bool run(const QStringList &args, QString *out = nullptr)
    {
        QProcess tmux;
        tmux.setProcessEnvironment(m_env);
        tmux.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-f"), QStringLiteral("/dev/null"),
                                                       QStringLiteral("-S"), m_socket}
                                               + args);
        tmux.closeWriteChannel();
        if (!tmux.waitForFinished(20000))
            return false;
        if (out)
            *out = QString::fromUtf8(tmux.readAllStandardOutput());
        return tmux.exitCode() == 0;
    }

    QString m_socket;
    QProcessEnvironment m_env;
};

bool isRule(const QString &line)
{
    const QString t = line.trimmed();
    return t.size() >= 20 && t.count(QChar(0x2500)) == t.size();
}

// The input box: a "─" rule, the prompt line, and a closing rule.
bool showsInputBox(const QString &screen)
{
    const QStringList lines = screen.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i + 2 < lines.size(); ++i) {
        if (isRule(lines[i]) && lines[i + 1].trimmed().startsWith(QChar(0x276F)) && isRule(lines[i + 2]))
            return true;
    }
    return false;
}

QString transcriptMentioning(const QString &folder, const QString &text)
{
    QDirIterator it(folder, {QStringLiteral("*.jsonl")}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return file.fileName();
    }
    return {};
}

} // namespace

// The real, interactive Claude Code in a real terminal: its input box, a prompt typed and
// submitted, the scripted reply on screen, and the transcript it writes.
class ClaudeInteractiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void promptReachesTheModelAndTheReplyShows()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");

        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Scripted reply 7f3a")));

        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("claude-project")), server.baseUrl());
        TmuxPane pane(TestHome::makeDir(QStringLiteral("tmux")) + QStringLiteral("/sock"), launch.environment);
        QVERIFY(pane.start(launch.projectDir, {tools.claude}));
        QTRY_VERIFY2_WITH_TIMEOUT(showsInputBox(pane.screen()), qPrintable(pane.screen()), 60000);

        const QString prompt = QStringLiteral("What does the scripted model say?");
        QVERIFY(pane.type(prompt));
        // The typed text lands in the input box before it is submitted.
        QTRY_VERIFY2_WITH_TIMEOUT(pane.screen().contains(prompt), qPrintable(pane.screen()), 30000);
        QVERIFY(pane.press(QStringLiteral("Enter")));

        QTRY_VERIFY_WITH_TIMEOUT(server.scriptedRequests().size() == 1, 60000);
        QVERIFY(server.scriptedRequests().first().mentions(prompt));
        QTRY_VERIFY2_WITH_TIMEOUT(pane.screen().contains(QStringLiteral("Scripted reply 7f3a")),
                                  qPrintable(pane.screen()), 60000);

        const QString projects = launch.home + QStringLiteral("/.claude/projects/")
                                 + AgentToolHome::claudeProjectFolderName(launch.projectDir);
        QTRY_VERIFY_WITH_TIMEOUT(!transcriptMentioning(projects, QStringLiteral("Scripted reply 7f3a")).isEmpty(), 30000);
        QVERIFY(server.unknownPaths().isEmpty());
    }
};

QRVN_TEST(ClaudeInteractiveTest)
#include "ClaudeInteractiveTest.moc"
