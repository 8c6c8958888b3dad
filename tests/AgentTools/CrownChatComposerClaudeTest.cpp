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
        MessagesApiServer model;
        QVERIFY(model.start());
        model.addReply(ModelReply::say(QStringLiteral("Composer reply 5b2e")));
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("chat-composer-claude"), model.baseUrl(), tools.claude));
        SessionManager manager;
        managed.configure(manager);
        Session *crown = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), {});
        QVERIFY(crown);
        crown->setRole(SessionRole::orchestrator);
        AgentTerminalView *terminal = crown->terminalView();
        auto stop = qScopeGuard([terminal] {
            terminal->setOnProcessTerminated({});
            terminal->terminateProcess();
        });
        QTRY_VERIFY2_WITH_TIMEOUT(crown->state() == SessionState::userInput, qPrintable(terminal->currentScreenText()),
                                  90000);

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
        const QString folder = managed.launch.home + QStringLiteral("/.claude/projects/")
                               + AgentToolHome::claudeProjectFolderName(managed.launch.projectDir);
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
};

QRVN_TEST(CrownChatComposerClaudeTest)
} // namespace TestFile_CrownChatComposerClaudeTest

#include "CrownChatComposerClaudeTest.moc"
