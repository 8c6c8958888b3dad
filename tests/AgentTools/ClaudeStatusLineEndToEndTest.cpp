/*
 * Checks the path from Claude Code's status line to the application: the tool runs the relay
 * command named in its settings, the relay leaves a document for the session, and the watcher
 * turns it into a delivery. The watcher is started before the tool, because the relay has to be in
 * place by then. After one scripted turn, the delivery is matched against two independent sources,
 * the transcript's file name for the conversation and the server's recorded request for the model.
 */
#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/ClaudeLaunchSettings.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "ShellQuote.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QtTest>

namespace TestFile_ClaudeStatusLineEndToEndTest {
// The real Claude Code in a pseudo-terminal, launched with the settings document and the
// environment every Claude tab gets: its status line runs the installed relay, whose
// document the watcher hands on with that run's model and conversation.
class ClaudeStatusLineEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Two identifiers are at work here: the session ID made up by the test, which selects the
    // document, and the conversation ID chosen by Claude Code, which is found inside it. A
    // delivery counts only when both agree.
    void replyLeavesADocumentTheWatcherDelivers()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Status reply 51b0")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("statusline-project")), server.baseUrl());

        QList<ClaudeStatusLineWatcher::Delivery> deliveries;
        // The last argument takes a function and drops it, so work the registry hands over to be
        // run later does not run in this test.
        auto registry = std::make_shared<ClaudeStatusLineRegistry>(&LimitsClock::systemNow, 60,
                                                                   [](double, std::function<void()>) {});
        // The callback appends to a local list that the waits below poll. Limits reported through
        // the second callback are ignored.
        auto watcher = std::make_shared<ClaudeStatusLineWatcher>(
            ClaudeStatusLine::statusDirectory(), registry,
            [&deliveries](const ClaudeStatusLineWatcher::Delivery &d) { deliveries << d; },
            [](const AgentLimits &, LimitsTime) {});
        watcher->start();
        QVERIFY(QFileInfo(ClaudeStatusLine::relayPath()).isExecutable());

        const QUuid sessionID = QUuid::createUuid();
        QProcessEnvironment env = launch.environment;
        const QMap<QString, QString> status = ClaudeStatusLine::launchEnvironment(sessionID);
        // insert replaces a variable of the same name, so the status line's values win over those
        // of the prepared environment.
        for (auto it = status.begin(); it != status.end(); ++it)
            env.insert(it.key(), it.value());
        // The path becomes part of a shell command, so it is quoted; a space in it would otherwise
        // split it into two words.
        const QString settings =
            ClaudeLaunchSettings::json(true, std::nullopt, ShellQuote::word(ClaudeStatusLine::relayPath()));

        auto owned = std::make_unique<AgentTerminalView>(160, 50);
        AgentTerminalView *view = owned.get();
        QVERIFY(!view->startProcess(tools.claude, {QStringLiteral("--settings"), settings}, env.toStringList(),
                                    launch.projectDir));
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QChar(0x276F)),
                                  qPrintable(view->currentScreenText()), 90000);
        // The status line may or may not have run before the first prompt, so an empty list is
        // fine, but a delivery must belong to this session.
        QVERIFY(deliveries.isEmpty() || deliveries.last().sessionID == sessionID);

        // Marks where the deliveries after the prompt begin. With 2 so far and 5 later, mid(2)
        // examines the last three; while there are still 2 it is empty and the wait goes on.
        const qsizetype before = deliveries.size();
        const QString prompt = QStringLiteral("Report your status, please");
        view->sendText(prompt);
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(prompt), qPrintable(view->currentScreenText()),
                                  30000);
        view->sendViewInput("\r");
        QTRY_VERIFY_WITH_TIMEOUT(server.scriptedRequests().size() == 1, 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Status reply 51b0")),
                                  qPrintable(view->currentScreenText()), 60000);

        const QString projects = launch.home + QStringLiteral("/.claude/projects");
        // Waiting for exactly one transcript also makes first() valid below. Its name without the
        // suffix is the conversation ID: "abc.jsonl" gives "abc".
        QTRY_VERIFY_WITH_TIMEOUT(ToolFiles::find(projects, QStringLiteral("*.jsonl")).size() == 1, 30000);
        const QString conversation =
            QFileInfo(ToolFiles::find(projects, QStringLiteral("*.jsonl")).first()).completeBaseName();
        // Taken from the request the server recorded, so the test does not depend on which model
        // the tool picks by default.
        const QString model = server.scriptedRequests().first().json.value(QStringLiteral("model")).toString();

        // A tick after the reply carries the run's conversation; the document is whole.
        const auto delivered = [&] {
            for (const ClaudeStatusLineWatcher::Delivery &d : deliveries.mid(before)) {
                if (d.sessionID == sessionID && d.snapshot.sessionID == conversation)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(delivered(), qPrintable(view->currentScreenText()), 60000);
        const QString document = ClaudeStatusLine::statusFilePath(sessionID);
        QVERIFY(QFile::exists(document));
        // Parses the file separately from the watcher, which shows that the document on disk is
        // complete by itself.
        const std::optional<ClaudeStatusLineSnapshot> onDisk =
            ClaudeStatusLineSnapshot::parse(ToolFiles::readAll(document).toUtf8());
        QVERIFY(onDisk);
        // A copy, since further ticks may append to the list. It may be newer than the delivery
        // that ended the wait, so its fields are checked again.
        const ClaudeStatusLineWatcher::Delivery last = deliveries.last();
        QCOMPARE(last.sessionID, sessionID);
        // Has to come before the next line, which dereferences the optional.
        QVERIFY2(last.snapshot.modelID, "the document names no model");
        // Both sides are shortened first, so two spellings of an ID that shorten to the same name
        // count as equal.
        QCOMPARE(shortModelName(*last.snapshot.modelID), shortModelName(model));
        QCOMPARE(last.snapshot.sessionID, std::optional<QString>(conversation));
        // Only the session's document: the relay leaves no temporary file behind. Claude
        // keeps running it on its ticks, so one run's file may be seen mid-write; a file
        // left behind stays.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(ClaudeStatusLine::statusDirectory()).entryList(QDir::Files | QDir::Hidden),
                                  QStringList{QFileInfo(document).fileName()}, 10000);
    }
};

QRVN_TEST(ClaudeStatusLineEndToEndTest)
} // namespace TestFile_ClaudeStatusLineEndToEndTest

#include "ClaudeStatusLineEndToEndTest.moc"
