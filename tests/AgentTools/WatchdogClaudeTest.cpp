/*
 * Puts a WatchdogManager with two stored rules beside one live Claude session, while a scripted
 * server plays the model. The first scripted reply asks for a Bash command, whose menu the first
 * rule has to answer; the second reply ends the turn, which the second rule has to report. The
 * result is then read from the file the command wrote, the watchdog log, the requests the server
 * recorded and the titles given to the notifier. Rules and notifier are in place before the
 * manager and the session are made.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Session.h"
#include "TestRegistry.h"
#include "WatchdogManager.h"
#include "WatchdogStore.h"

#include <QtTest>

namespace TestFile_WatchdogClaudeTest {
namespace {
// A fresh id keeps two rules of one list apart; fields not set here keep the defaults of Watchdog.
Watchdog rule(const QString &name, WatchdogTrigger::Kind trigger, WatchdogResponse::Kind response)
{
    Watchdog w;
    w.id = QUuid::createUuid();
    w.name = name;
    w.trigger = {trigger, 0};
    w.response = {response, {}};
    return w;
}

// Keeps the order of the requests, one text for each, so a stray "1" sent as a message can be
// looked up.
QStringList userTexts(const QList<RecordedRequest> &requests)
{
    QStringList out;
    for (const RecordedRequest &request : requests)
        out << MessagesApiServer::lastUserText(request);
    return out;
}
}

// The watchdog rules against the real Claude Code: its permission menu for a tool call is
// answered once by the auto-accept rule, and the end of the turn is told once.
class WatchdogClaudeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void autoAcceptAnswersThePermissionMenuOnce()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("watchdog-project"), server.baseUrl(), tools.claude));
        const QString marker = claude.launch.projectDir + QStringLiteral("/accepted-marker");
        // The line break is escaped for each layer: C++ turns the four backslashes into two, the
        // shell's double quotes turn those into one, and Python reads the remaining \n as a
        // newline. The file is opened for appending, so a command run twice would leave two lines
        // and fail the exact comparison below.
        server.addReply(ModelReply::callTool(
            QStringLiteral("Bash"),
            QJsonObject{{"command", QString("python3 -c \"open('" + marker + "', 'a').write('ACCEPTED-7f3\\\\n')\"")},
                        {"description", "Write the marker"}}));
        server.addReply(ModelReply::say(QStringLiteral("Marker written 91c")).delayed(2000));

        QVERIFY(WatchdogStore::save({rule(QStringLiteral("Auto-accept tools"), WatchdogTrigger::Kind::needsAttention,
                                          WatchdogResponse::Kind::autoAccept),
                                     rule(QStringLiteral("Notify on finish"), WatchdogTrigger::Kind::idleAfterWork,
                                          WatchdogResponse::Kind::notify)},
                                    WatchdogStore::globalPath()));
        QStringList notices;
        WatchdogManager::setUserNotifier(
            [&notices](const QString &title, const QString &, const QString &) { notices << title; });
        // The notifier holds a reference to the local list, so it has to be unset before that list
        // goes away; being declared later, this guard runs earlier.
        auto unset = qScopeGuard([] { WatchdogManager::setUserNotifier({}); });

        SessionManager manager;
        claude.configure(manager);
        WatchdogManager watchdogs(&manager);
        // The classic mode, whose numbered menu asks before each command; the model server
        // here cannot answer the check that the newer automatic mode makes.
        SessionManager::CreateOptions options;
        options.launchArgs = {QStringLiteral("--permission-mode"), QStringLiteral("default")};
        Session *session = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        auto stop = qScopeGuard([&manager] { ManagedTabs::stopAll(manager); });
        // An empty string means the prompt went through; otherwise the text is the failure
        // message.
        const QString asked = ManagedTabs::converse(server, session, QStringLiteral("Write the marker file"));
        QVERIFY2(asked.isEmpty(), qPrintable(asked));

        const auto lines = [&watchdogs] {
            QStringList all;
            for (const WatchdogManager::LogLine &line : watchdogs.watchdogLog())
                all << line.text;
            return all.join(QLatin1Char('\n'));
        };
        // Waits by hand instead of with QTRY_VERIFY, so that a timeout can print screen, state and
        // log together before the test fails. The text alone is not enough: the session must also
        // be back at waiting for the user.
        const bool finished = QTest::qWaitFor(
            [&] {
                return view->currentScreenText().contains(QStringLiteral("Marker written 91c"))
                    && session->state() == SessionState::userInput;
            },
            120000);
        if (!finished)
            qInfo().noquote() << view->currentScreenText() << "\nstate" << sessionStateRawValue(session->state()) << "\n"
                              << lines();
        QVERIFY(finished);
        QFile written(marker);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("ACCEPTED-7f3\n"));
        // Nothing more reaches the model: a second "1" and Enter would be a message of its own.
        QTest::qWait(3000);
        QStringList accepted;
        for (const WatchdogManager::LogLine &line : watchdogs.watchdogLog())
            if (line.text.contains(QStringLiteral("auto-accepting")))
                accepted << line.text;
        QVERIFY2(accepted.size() == 1, qPrintable(lines()));
        QVERIFY2(!userTexts(server.requests()).contains(QStringLiteral("1")),
                 qPrintable(userTexts(server.requests()).join(QLatin1Char('|'))));
        // One request brought the tool call and one the closing words; a third would mean the
        // model was asked something more.
        QCOMPARE(server.scriptedRequests().size(), 2);
        // Comparing the whole list shows both that the finish was told once and that
        // auto-accepting raised no notice.
        QCOMPARE(notices, QStringList{QStringLiteral("Watchdog: Notify on finish")});
    }
};

QRVN_TEST(WatchdogClaudeTest)
} // namespace TestFile_WatchdogClaudeTest

#include "WatchdogClaudeTest.moc"
