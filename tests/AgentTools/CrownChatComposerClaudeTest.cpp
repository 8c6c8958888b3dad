#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QGraphicsEffect>
#include <QtTest>

namespace TestFile_CrownChatComposerClaudeTest {
namespace {

// A real Claude Code crown on the scripted model, waiting at its input box.
struct ClaudeCrown
{
    MessagesApiServer model;
    ManagedClaude managed;
    SessionManager manager;
    Session *crown = nullptr;
    AgentTerminalView *terminal = nullptr;

    ~ClaudeCrown()
    {
        if (terminal) {
            terminal->setOnProcessTerminated({});
            terminal->terminateProcess();
        }
    }

    // Empty once the crown waits for input, else what went wrong.
    QString start(const QString &project, const QStringList &replies, const QString &claude)
    {
        if (!model.start())
            return QStringLiteral("the model server did not start");
        for (const QString &reply : replies)
            model.addReply(ModelReply::say(reply));
        if (!managed.prepare(project, model.baseUrl(), claude))
            return QStringLiteral("the tool's settings were not written");
        managed.configure(manager);
        crown = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), {});
        if (!crown)
            return QStringLiteral("no session");
        crown->setRole(SessionRole::orchestrator);
        terminal = crown->terminalView();
        if (!QTest::qWaitFor([this] { return crown->state() == SessionState::userInput; }, 90000))
            return terminal->currentScreenText();
        return {};
    }

    // Where the tool keeps this project's transcripts, in its own test home.
    QString transcriptFolder() const
    {
        return managed.launch.home + QStringLiteral("/.claude/projects/")
               + AgentToolHome::claudeProjectFolderName(managed.launch.projectDir);
    }
};

} // namespace

// The real Claude Code as a crown, its chat's composer in front of it: a message typed
// and sent there reaches the model, shows faint until the transcript echoes it, and then
// stands as the transcript's own row above the answer.
class CrownChatComposerClaudeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void composerMessageIsEchoed()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ClaudeCrown claude;
        const QString failure =
            claude.start(QStringLiteral("chat-composer-claude"), {QStringLiteral("Composer reply 5b2e")}, tools.claude);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        MessagesApiServer &model = claude.model;
        Session *crown = claude.crown;
        AgentTerminalView *terminal = claude.terminal;

        CrownChatView view(crown, {});
        view.resize(800, 600);
        const QString text = QStringLiteral("Hello from the composer 3d9f");
        view.inputView()->setPlainText(text);
        QTest::keyClick(view.inputView(), Qt::Key_Return);
        QCOMPARE(view.pendingRows().size(), 1);
        QVERIFY(view.pendingRows().first()->graphicsEffect());
        QVERIFY(view.inputView()->toPlainText().isEmpty());

        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() == 1, qPrintable(terminal->currentScreenText()),
                                  90000);
        QVERIFY(model.scriptedRequests().first().mentions(text));
        // The tool keeps its transcripts in its own test home, where the session's watcher
        // does not look: tell the session, as the watcher would, which file it writes.
        const QString folder = claude.transcriptFolder();
        const auto transcript = [&folder, &text] {
            for (const QString &path : ToolFiles::find(folder, QStringLiteral("*.jsonl"))) {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
                    return path;
            }
            return QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!transcript().isEmpty(), 60000);
        if (crown->agentTranscriptPath() != transcript()) {
            crown->setAgentTranscriptPath(transcript());
            crown->postChange(Session::sessionUsageDidChange);
        }
        // The transcript's echo settles the pending row: it goes, and the owner row the
        // transcript brings stands at full opacity, followed by the answer.
        const auto shown = [&view] {
            QStringList out;
            for (QWidget *row : view.rows()) {
                if (auto *owner = dynamic_cast<ChatOwnerRowView *>(row))
                    out << QStringLiteral("owner:") + owner->bodyText()
                               + (owner->graphicsEffect() ? QStringLiteral(" (pending)") : QString());
                else if (row->objectName() == QLatin1String("chatCrownRow"))
                    out << QStringLiteral("crown");
            }
            return out;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(view.pendingRows().isEmpty() && shown().contains(QStringLiteral("crown")),
                                  qPrintable(shown().join(QLatin1Char('|'))), 60000);
        QCOMPARE(shown(), (QStringList{QStringLiteral("owner:") + text, QStringLiteral("crown")}));
        QVERIFY(view.pendingEcho().entries.isEmpty());
    }

    // Messages the agent writes back otherwise than they were typed: code with tabs over
    // many lines (kept between paste tags, each tab four blanks) and accents typed as a
    // letter and a combining mark (composed). Each meets its echo: no pending row is left
    // to turn "Not delivered" and offer to send it again, and the owner row shows the text
    // without the agent's tags.
    void rewrittenMessagesMeetTheirEcho()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        QString code = QStringLiteral("int main()\r\n{\r\n");
        for (int i = 0; i < 40; ++i)
            code += QStringLiteral("\tif (x == %1)\r\n\t\treturn %1;\r\n").arg(i);
        code += QStringLiteral("}");
        // The first message makes the transcript, which the chat then follows; a feed that
        // starts over forgets what was pending.
        const QStringList texts{QStringLiteral("First message 0e4"), code,
                                QStringLiteral("Cre\u0300me bru\u0302le\u0301e 7c1")};
        QStringList replies;
        for (qsizetype i = 0; i < texts.size(); ++i)
            replies << QStringLiteral("Rewritten reply %1").arg(i);
        ClaudeCrown claude;
        const QString failure = claude.start(QStringLiteral("chat-composer-rewritten"), replies, tools.claude);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        CrownChatView view(claude.crown, {});
        view.resize(800, 600);
        const QString folder = claude.transcriptFolder();
        const auto ownerRows = [&view] {
            QStringList out;
            for (QWidget *row : view.rows()) {
                if (auto *owner = dynamic_cast<ChatOwnerRowView *>(row); owner && !owner->graphicsEffect())
                    out << owner->bodyText();
            }
            return out;
        };
        for (qsizetype i = 0; i < texts.size(); ++i) {
            view.inputView()->setPlainText(texts[i]);
            QTest::keyClick(view.inputView(), Qt::Key_Return);
            QCOMPARE(view.pendingRows().size(), 1);
            QTRY_VERIFY2_WITH_TIMEOUT(claude.model.scriptedRequests().size() == i + 1,
                                      qPrintable(claude.terminal->currentScreenText()), 90000);
            if (i == 0) {
                // As the session's watcher would, tell it which file the tool writes.
                QTRY_VERIFY_WITH_TIMEOUT(!ToolFiles::find(folder, QStringLiteral("*.jsonl")).isEmpty(), 60000);
                claude.crown->setAgentTranscriptPath(ToolFiles::find(folder, QStringLiteral("*.jsonl")).first());
                claude.crown->postChange(Session::sessionUsageDidChange);
            }
            QTRY_VERIFY2_WITH_TIMEOUT(ownerRows().size() == i + 1, qPrintable(ownerRows().join(QLatin1Char('|'))),
                                      60000);
            if (i > 0)
                QVERIFY2(view.pendingRows().isEmpty(), qPrintable(view.pendingEcho().entries.value(0).text));
            QTRY_VERIFY_WITH_TIMEOUT(claude.crown->state() == SessionState::userInput, 60000);
        }
        const QString echoedCode = QString(code).replace(QLatin1String("\r\n"), QLatin1String("\n"))
                                       .replace(u'\t', QLatin1String("    "));
        QCOMPARE(ownerRows(), (QStringList{texts[0], echoedCode, texts[2].normalized(QString::NormalizationForm_C)}));
    }
};

QRVN_TEST(CrownChatComposerClaudeTest)
} // namespace TestFile_CrownChatComposerClaudeTest

#include "CrownChatComposerClaudeTest.moc"
