/*
 * Runs the real Claude Code once in print mode against a scripted model server while a chat view
 * follows the transcript file it writes. The session, its transcript path and the view are set up
 * before the process starts, and the same uuid names both the expected file and the tool's
 * session. When the process has ended, the view's rows are reduced to short strings and compared
 * with the expected conversation. Last, the tool group is opened and a screenshot taken.
 */
#include "AgentToolHome.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "MessagesApiServer.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QtTest>

// A conversation the real Claude Code writes (a prompt, a shell call and its result, an
// answer with a fenced block), followed live by a crown's chat view: under X, so the
// chat can be looked at in crown-chat.png.
class CrownChatClaudeXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("CrownChatClaudeXTest"); }

    void claudeConversationShowsAsChat()
    {
        QRVN_ONLY_UNDER_X();
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        // The first model request is answered with this tool call, and the request that brings
        // back its result with the text below. The two replies therefore make one turn.
        server.addReply(ModelReply::callTool(QStringLiteral("Bash"),
                                             QJsonObject{{"command", "ls -1"}, {"description", "List the files"}}));
        server.addReply(ModelReply::say(QStringLiteral(
            "There are **two** files, `a.txt` and `b.txt`. To list them again:\n\n```sh\nls -1\n```\n\nSee "
            "[the manual](https://example.com/ls) for ~~more~~ all options.")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("chat-project")), server.baseUrl());
        // Gives the real "ls -1" the two names that the scripted answer speaks of.
        for (const char *name : {"a.txt", "b.txt"}) {
            QFile f(launch.projectDir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        // The crown's transcript is known before the agent writes it: the view follows
        // the file from its creation on.
        const QString folder = launch.home + QStringLiteral("/.claude/projects/")
                               + AgentToolHome::claudeProjectFolderName(launch.projectDir);
        // Chosen here rather than by the tool, so that the transcript's path can be worked out
        // before the file exists.
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Session crown(QStringLiteral("crown"), launch.projectDir, AgentRegistry::provider(QStringLiteral("claude")));
        crown.setAgentTranscriptPath(folder + QLatin1Char('/') + uuid + QStringLiteral(".jsonl"));
        CrownChatView view(&crown, {});
        view.setWindowTitle(QStringLiteral("Crown chat"));
        view.resize(760, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QProcess claude;
        claude.setProcessEnvironment(launch.environment);
        claude.setWorkingDirectory(launch.projectDir);
        // The --session-id value must be the uuid used in the path above, or the view would wait
        // on a file that is never written. Allowing "ls" beforehand matters because nobody can
        // answer a permission question in print mode.
        claude.start(tools.claude, {QStringLiteral("-p"), QStringLiteral("Please list the files"),
                                    QStringLiteral("--session-id"), uuid, QStringLiteral("--allowedTools"),
                                    QStringLiteral("Bash(ls:*)")});
        // Ends standard input at once, so the tool does not wait for more prompt text from the
        // pipe.
        claude.closeWriteChannel();
        // Waiting this way keeps the event loop turning, so the view can follow the file while the
        // tool is still writing it.
        QVERIFY(QTest::qWaitFor([&] { return claude.state() == QProcess::NotRunning; }, 180000));
        QVERIFY2(claude.exitCode() == 0, claude.readAllStandardError().constData());

        // Sums up each row as one string, in the order shown. It reads the rows anew at each call,
        // as the retried comparison below needs.
        const auto kinds = [&] {
            QStringList out;
            for (QWidget *row : view.rows()) {
                if (dynamic_cast<ChatOwnerRowView *>(row))
                    out << QStringLiteral("owner:") + static_cast<ChatOwnerRowView *>(row)->bodyText();
                else if (auto *group = dynamic_cast<ChatToolGroupRowView *>(row))
                    out << QStringLiteral("group:") + group->title().section(QStringLiteral(" \u00B7"), 0, 0);
                else if (dynamic_cast<ChatTurnFooterRowView *>(row))
                    out << QStringLiteral("footer");
                else if (row->objectName() == QLatin1String("chatCrownRow"))
                    out << QStringLiteral("crown:%1 code box")
                               .arg(row->findChildren<QWidget *>(QStringLiteral("chatCodeBlock")).size());
                else
                    out << QStringLiteral("other");
            }
            return out;
        };
        const QStringList expected{"owner:Please list the files", "group:1 tool call", "crown:1 code box", "footer"};
        QTRY_COMPARE_WITH_TIMEOUT(kinds(), expected, 15000);
        QTRY_VERIFY(view.followsBottom());
        // Open the tool group, as the owner would, so the picture shows the call too.
        auto *group = dynamic_cast<ChatToolGroupRowView *>(view.rows().at(1));
        // Row 1 is the tool group: the comparison above has just matched "group:1 tool call" at
        // that place.
        group->toggle();
        QCOMPARE(group->callRows().size(), 1);
        // Gives the opened group time to be laid out and painted before the picture is taken.
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("crown-chat")));
    }
};

QRVN_TEST(CrownChatClaudeXTest)
#include "CrownChatClaudeXTest.moc"
