#include "Agent/Terminal/CodexStateMonitor.h"
#include "CodexRolloutFixture.h"
#include "TestRegistry.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::optional<SessionState>)

namespace {
using F = CodexRolloutFixture;

struct Harness
{
    CodexRolloutFixture files;
    QList<SessionState> reported;
    std::unique_ptr<CodexStateMonitor> monitor;

    void start()
    {
        CodexStateMonitor::Options options;
        options.resolvePeriodMs = 100;
        options.sessionsRoot = files.root;
        monitor = std::make_unique<CodexStateMonitor>(options);
        monitor->setOnStateChange([this](SessionState s) { reported << s; });
        monitor->start(files.workingDirectory);
    }
};
}

class CodexStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mappedState_data()
    {
        using S = std::optional<SessionState>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<S>("state");
        const QList<std::pair<QString, SessionState>> table{
            {"task_started", SessionState::generating},         {"agent_reasoning", SessionState::thinking},
            {"agent_message", SessionState::generating},        {"exec_command_end", SessionState::generating},
            {"patch_apply_end", SessionState::generating},      {"web_search_end", SessionState::generating},
            {"mcp_tool_call_end", SessionState::generating},    {"exec_approval_request", SessionState::needsAttention},
            {"apply_patch_approval_request", SessionState::needsAttention},
            {"task_complete", SessionState::userInput},         {"turn_aborted", SessionState::idle},
        };
        for (const auto &[type, state] : table)
            QTest::newRow(qPrintable(type)) << F::event(type) << S(state);
        QTest::newRow("token count") << F::event("token_count") << S();
        QTest::newRow("upper case") << F::event("Task_Complete") << S();
        QTest::newRow("turn_context") << F::compact({{"type", "turn_context"}, {"payload", QJsonObject{{"type", "task_complete"}}}})
                                      << S();
        QTest::newRow("payload not an object") << R"({"type":"event_msg","payload":"task_complete"})" << S();
        QTest::newRow("payload type not text") << R"({"type":"event_msg","payload":{"type":7}})" << S();
        QTest::newRow("not JSON") << "task_complete" << S();
    }
    void mappedState()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<SessionState>, state);
        QCOMPARE(CodexStateMonitor::mappedState(line), state);
    }

    void batchesReportWhereTheyEnd()
    {
        Harness h;
        h.start();
        // Written after start: found by the next look.
        const QString rollout = h.files.create(QStringLiteral("s-1"));
        F::append(rollout, {F::event("task_started"), F::event("agent_reasoning"), F::event("agent_message")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::generating}, 20000);
        // Already generating: a batch ending there reports nothing; the sentinel after it does.
        F::append(rollout, {F::event("exec_command_end")});
        F::append(rollout, {F::event("token_count"), F::event("exec_approval_request")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.size(), 2, 20000);
        QCOMPARE(h.reported.last(), SessionState::needsAttention);
        const QList<std::pair<QString, SessionState>> steps{{"exec_command_end", SessionState::generating},
                                                             {"task_complete", SessionState::userInput},
                                                             {"turn_aborted", SessionState::idle}};
        for (const auto &[type, state] : steps) {
            F::append(rollout, {F::event(type)});
            QTRY_COMPARE_WITH_TIMEOUT(h.reported.last(), state, 20000);
        }
        QCOMPARE(h.reported.size(), 5);
        // Terminal output plays no part; after stop nothing more is read.
        h.monitor->feed("\x1b[2J esc to interrupt");
        h.monitor->stop();
        F::append(rollout, {F::event("task_started")});
        QTest::qWait(1000);
        QCOMPARE(h.reported.size(), 5);
    }

    void finishedTurnFoundLateReportsUserInput()
    {
        Harness h;
        h.start();
        const QString rollout = h.files.create(QStringLiteral("s-2"));
        F::append(rollout, {F::event("task_started"), F::event("agent_message"), F::event("task_complete")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::userInput}, 20000);
    }

    void rolloutWrittenBeforeStartWaitsForANewWrite()
    {
        Harness h;
        const QString rollout = h.files.create(QStringLiteral("s-3"));
        F::append(rollout, {F::event("task_complete")});
        QFile file(rollout);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-30), QFileDevice::FileModificationTime));
        file.close();
        h.start();
        QTest::qWait(500);
        QVERIFY(h.reported.isEmpty());
        F::append(rollout, {F::event("task_started")});
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, QList<SessionState>{SessionState::generating}, 20000);
    }
};

QRVN_TEST(CodexStateMonitorTest)
#include "CodexStateMonitorTest.moc"
