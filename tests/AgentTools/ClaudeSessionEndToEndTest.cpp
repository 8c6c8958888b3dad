#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_ClaudeSessionEndToEndTest {
namespace {

QString describe(const QList<RecordedRequest> &requests)
{
    QStringList out;
    for (const RecordedRequest &request : requests)
        out << QStringLiteral("[%1]").arg(MessagesApiServer::lastUserText(request));
    return out.join(QLatin1Char(' '));
}

} // namespace

// The whole creation path with the real Claude Code: the manager's login-shell command
// line starts the tool in a headless terminal, the send queue types prompts into its
// input box and submits them, and the session follows the agent from waiting to busy and
// back from its screen.
class ClaudeSessionEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sentTextsReachTheModelOnceAndTheRepliesShow()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        // Each reply starts and pauses, so the agent is seen at work.
        server.addReply(ModelReply::say(QStringLiteral("Scripted reply b41e")).delayed(4000));
        server.addReply(ModelReply::say(QStringLiteral("Scripted reply c92d")).delayed(4000));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("e2e-project"), server.baseUrl(), tools.claude));
        auto manager = std::make_unique<SessionManager>();
        claude.configure(*manager);

        QList<SessionState> states;
        Session *session = nullptr;
        QObject observerContext;
        NotificationCenter::defaultCenter().addObserver(
            Session::sessionStateDidChange, nullptr, &observerContext, [&](const Notification &) {
                if (session)
                    states.append(session->state());
            });

        session = manager->createSession(AgentRegistry::provider(QStringLiteral("claude")), {});
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QVERIFY(view);
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput, qPrintable(view->currentScreenText()),
                                  90000);

        struct Case
        {
            QString sent;     // what the owner sends
            QString expected; // the one user message the model must receive
            QString reply;
        };
        const QList<Case> cases{
            {QStringLiteral("What does the scripted model say about the e2e path?"),
             QStringLiteral("What does the scripted model say about the e2e path?"),
             QStringLiteral("Scripted reply b41e")},
            // A carriage return must not submit the first line on its own.
            {QStringLiteral("First line of a two line prompt\r\nsecond line, sent together"),
             QStringLiteral("First line of a two line prompt\nsecond line, sent together"),
             QStringLiteral("Scripted reply c92d")},
        };

        for (qsizetype i = 0; i < cases.size(); ++i) {
            const Case &c = cases.at(i);
            states.clear();
            QList<qint64> failed;
            QObject failureContext;
            NotificationCenter::defaultCenter().addObserver(
                Session::sessionSendDidFail, nullptr, &failureContext, [&](const Notification &n) {
                    failed << n.userInfo.value(QString(Session::ticketKey)).toLongLong();
                });

            const Session::SendReceipt receipt = session->sendText(c.sent, true);
            QVERIFY(!receipt.held || receipt.ticket > 0);

            QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == i + 1,
                                      qPrintable(describe(server.scriptedRequests()) + QLatin1Char('\n')
                                                 + view->currentScreenText()),
                                      60000);
            const QString userText = MessagesApiServer::lastUserText(server.scriptedRequests().at(i));
            QVERIFY2(userText.contains(c.expected), qPrintable(userText));

            QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::generating)
                                          || states.contains(SessionState::thinking),
                                      qPrintable(view->currentScreenText()), 30000);
            QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(c.reply),
                                      qPrintable(view->currentScreenText()), 60000);
            QTRY_VERIFY2_WITH_TIMEOUT(!states.isEmpty() && states.last() == SessionState::userInput
                                          && session->state() == SessionState::userInput,
                                      qPrintable(view->currentScreenText()), 30000);
            QVERIFY(failed.isEmpty());
        }

        // Exactly once: no extra submit (a split line, a retyped copy) reached the model.
        QTest::qWait(2000);
        QCOMPARE(server.scriptedRequests().size(), cases.size());
        QVERIFY(server.unknownPaths().isEmpty());
    }
};

QRVN_TEST(ClaudeSessionEndToEndTest)
} // namespace TestFile_ClaudeSessionEndToEndTest

#include "ClaudeSessionEndToEndTest.moc"
