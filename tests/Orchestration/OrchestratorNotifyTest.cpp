/*
 * Checks the wording of notices about sub-agents, without starting any process. Three table-driven
 * tests feed events into the functions under test: one for the text sent to the crown, one for the
 * notice shown to the owner when the crown cannot relay, and one for the notice of a crown's own
 * death. A last test maps provider ids to agent kinds. Expected texts are built from one shared
 * session id, and an empty expected text stands for no message at all.
 */
#include "Orchestration/OrchestratorNotify.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_OrchestratorNotifyTest {
using OrchestratorNotify::CrownGap;
using OrchestratorNotify::Event;
using Reason = AgentStallDetector::Reason;


namespace {
// The same id is passed to the functions and spliced into the expected texts, so a text that
// changed its letter case or shortened it would fail.
const QString kId = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// Builds the expected auth text from the parts that differ per agent: the cause and the login
// command. With login "codex login" the middle reads "ask the owner to run codex login, then
// revive it with say(session_id: …". The rest must be identical for each agent, so a change to the
// shared wording is made here once.
QString authLine(const QString &name, const QString &cause, const QString &login)
{
    return QStringLiteral("[quorvane] sub-agent \"") + name + QStringLiteral("\" is stalled on auth \u2014 ") + cause
           + QStringLiteral(", so its turn ended without finishing and no turn-finish notice is coming. The session is "
                            "still alive and its worktree may hold uncommitted work. Anything you send it now fails the "
                            "same way: ask the owner to run ")
           + login + QStringLiteral(", then revive it with say(session_id: \"") + kId
           + QStringLiteral("\", \u2026) \u2014 asking it to commit its work-in-progress first. Do not close or respawn "
                            "it.");
}

// Here only the tool name varies between agents. The session id appears inside the result(...)
// call that the text warns against waiting on, not in a say(...) call as in the auth text.
QString neverStartedLine(const QString &name, const QString &tool)
{
    return QStringLiteral("[quorvane] sub-agent \"") + name + QStringLiteral("\" never started \u2014 ") + tool
           + QStringLiteral(" came up without a session (its CLI reported the failure and fell back to its welcome "
                            "screen), so no turn ran, no turn-finish notice is coming, and result(session_id: \"")
           + kId
           + QStringLiteral("\") will stay empty however long you wait. Do NOT read the empty result as work finished "
                            "with no output, and do not keep prodding it: anything you send lands on a welcome screen. "
                            "Tell the owner this worker needs its tab restarted (and its own home directory writable) "
                            "before it can take any work.");
}
}

// The texts are the crown's and the owner's only report of a worker; they are compared
// byte for byte, dashes, ellipsis and emoji included.
class OrchestratorNotifyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownTexts_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<bool>("hasParent");
        QTest::addColumn<QString>("name");
        // Qt Test requires streamed values to have exactly the column's type, which is why the
        // rows pass std::optional(StallAgent::claude) and not the bare enum value.
        QTest::addColumn<std::optional<StallAgent>>("agent");
        QTest::addColumn<QString>("expected"); // empty: no text
        // A typed empty optional; std::nullopt has a type of its own and would not match the
        // column.
        const std::optional<StallAgent> none;

        // The + operators bind tighter than <<, so the pieces around kId are joined into one
        // QString before being streamed into the "expected" column.
        QTest::newRow("turn finished") << Event::turnFinished() << true << "Brisk Otter" << none
                                       << "[quorvane] sub-agent \"Brisk Otter\" finished its turn \u2014 read "
                                          "result(session_id: \"" + kId + "\")";
        QTest::newRow("exited with 0") << Event::exited(0) << true << "w" << none
                                       << "[quorvane] sub-agent \"w\" exited (code 0) \u2014 read result(session_id: \""
                                              + kId + "\") for its final output";
        // -1 is reported as an ordinary code. Only an absent status, as in the next row, becomes
        // "unknown", so the two must not be folded together.
        QTest::newRow("exited with -1") << Event::exited(-1) << true << "w" << none
                                        << "[quorvane] sub-agent \"w\" exited (code -1) \u2014 read result(session_id: "
                                           "\"" + kId + "\") for its final output";
        QTest::newRow("exited without a status")
            << Event::exited(std::nullopt) << true << "w" << none
            << "[quorvane] sub-agent \"w\" exited (code unknown) \u2014 read result(session_id: \"" + kId
                   + "\") for its final output";
        // The name is inserted as it is: say "hi" comes out inside the surrounding quotes with its
        // own quotes untouched.
        QTest::newRow("name with a double quote, not escaped")
            << Event::turnFinished() << true << "say \"hi\"" << none
            << "[quorvane] sub-agent \"say \"hi\"\" finished its turn \u2014 read result(session_id: \"" + kId + "\")";
        QTest::newRow("auth stall, claude") << Event::stalled(Reason::auth) << true << "w"
                                            << std::optional(StallAgent::claude)
                                            << authLine("w", "Claude Code asked it to run /login mid-task", "/login");
        QTest::newRow("auth stall, codex")
            << Event::stalled(Reason::auth) << true << "w" << std::optional(StallAgent::codex)
            << authLine("w", "Codex could not refresh its access token mid-task", "codex login");
        // The tool is called "Grok" in this cause but "Grok Build" in the never-started text, so
        // the two wordings cannot share one display name.
        QTest::newRow("auth stall, grok")
            << Event::stalled(Reason::auth) << true << "w" << std::optional(StallAgent::grok)
            << authLine("w", "Grok ended the turn with an authentication failure", "grok login");
        QTest::newRow("auth stall, no agent kind uses the Claude wording")
            << Event::stalled(Reason::auth) << true << "w" << none
            << authLine("w", "Claude Code asked it to run /login mid-task", "/login");
        QTest::newRow("never started, claude") << Event::stalled(Reason::sessionStart) << true << "w"
                                               << std::optional(StallAgent::claude) << neverStartedLine("w", "Claude Code");
        QTest::newRow("never started, codex") << Event::stalled(Reason::sessionStart) << true << "w"
                                              << std::optional(StallAgent::codex) << neverStartedLine("w", "Codex");
        QTest::newRow("never started, grok") << Event::stalled(Reason::sessionStart) << true << "w"
                                             << std::optional(StallAgent::grok) << neverStartedLine("w", "Grok Build");
        // Without an agent kind this text falls back to the neutral "The agent", unlike the auth
        // stall, which falls back to Claude's cause and login command.
        QTest::newRow("never started, no agent kind")
            << Event::stalled(Reason::sessionStart) << true << "w" << none << neverStartedLine("w", "The agent");
        QTest::newRow("waiting for its owner, claude")
            << Event::waitingForOwner() << true << "w" << std::optional(StallAgent::claude)
            << "[quorvane] sub-agent \"w\" waits for its owner \u2014 Claude Code stopped at a confirmation of its "
               "own before its first prompt, so its task is not delivered yet; the owner was asked to answer it on "
               "the worker's tab, and the task goes in once they do. Send it nothing meanwhile: a typed text would "
               "answer that confirmation.";
        // Without a parent there is no crown to address, so each of the four event kinds must give
        // no message. The rows repeat events that do produce a text when hasParent is true.
        QTest::newRow("no parent: waiting for its owner") << Event::waitingForOwner() << false << "w" << none << QString();
        QTest::newRow("no parent: turn finished") << Event::turnFinished() << false << "w" << none << QString();
        QTest::newRow("no parent: exited") << Event::exited(1) << false << "w" << none << QString();
        QTest::newRow("no parent: stalled") << Event::stalled(Reason::auth) << false << "w"
                                            << std::optional(StallAgent::codex) << QString();
    }

    void crownTexts()
    {
        QFETCH(Event, event);
        QFETCH(bool, hasParent);
        QFETCH(QString, name);
        QFETCH(std::optional<StallAgent>, agent);
        QFETCH(QString, expected);
        const std::optional<QString> text = OrchestratorNotify::message(event, hasParent, name, kId, agent);
        // Settles first whether a text should exist at all: a missing optional must pair with an
        // empty expected text. An optional holding an empty string would fail here, because it has
        // a value.
        QCOMPARE(text.has_value(), !expected.isEmpty());
        if (text) {
            QCOMPARE(*text, expected);
            // Guards the form as well as the words: the message must end without a line break,
            // even if an expected text were edited to include one.
            QVERIFY(!text->endsWith(QLatin1Char('\n')));
        }
    }

    void ownerTexts_data()
    {
        QTest::addColumn<Event>("event");
        // The gap says why the crown could not relay the event. In the exit rows it selects a
        // phrase: gone gives "its crown is gone", notCrowned gives "is no longer crowned" and
        // exited gives "its crown died".
        QTest::addColumn<CrownGap>("gap");
        QTest::addColumn<QString>("title"); // empty: silent
        QTest::addColumn<QString>("body");

        QTest::newRow("exited, crown gone")
            << Event::exited(3) << CrownGap::gone << "Sub-agent exited unattended"
            << "Otter exited (code 3) and its crown is gone, so nothing reported it. Its final output is on its tab.";
        QTest::newRow("exited without status, crown no longer crowned")
            << Event::exited(std::nullopt) << CrownGap::notCrowned << "Sub-agent exited unattended"
            << "Otter exited (code unknown) and its crown is no longer crowned, so nothing reported it. Its final "
               "output is on its tab.";
        QTest::newRow("exited -1, crown died")
            << Event::exited(-1) << CrownGap::exited << "Sub-agent exited unattended"
            << "Otter exited (code -1) and its crown died, so nothing reported it. Its final output is on its tab.";
        // A finished turn has a title and closing advice of its own. The worker has not exited
        // here, so the body says no report is coming instead of giving an exit code.
        QTest::newRow("turn finished, crown died")
            << Event::turnFinished() << CrownGap::exited << "Sub-agent finished \u2014 nobody relayed it"
            << "Otter finished its turn and its crown died, so no report is coming. Open its tab to read what it did.";
        // This row and the next differ only in the gap and expect the same text, which pins down
        // that the gap has no influence on this event.
        QTest::newRow("never started, crown gone: the gap is not mentioned")
            << Event::stalled(Reason::sessionStart) << CrownGap::gone << "Sub-agent never started"
            << "Otter launched without a session \u2014 its CLI could not create one and fell back to its welcome "
               "screen, so it will never take a turn. Open its tab to see what the CLI reported.";
        QTest::newRow("never started, crown exited: same body")
            << Event::stalled(Reason::sessionStart) << CrownGap::exited << "Sub-agent never started"
            << "Otter launched without a session \u2014 its CLI could not create one and fell back to its welcome "
               "screen, so it will never take a turn. Open its tab to see what the CLI reported.";
        // The owner has to act personally in this case, so the title speaks to them directly and
        // the body says what happens after they answer.
        QTest::newRow("waiting for its owner, crown died")
            << Event::waitingForOwner() << CrownGap::exited << "Sub-agent waits for you"
            << "Otter stopped at a confirmation before its first prompt and its crown died. Answer it on its tab; its "
               "task goes in once you do.";
        // A null title marks silence. The same stall does produce a crown text in the table above,
        // so silence belongs to the owner's side only.
        QTest::newRow("auth stall is silent") << Event::stalled(Reason::auth) << CrownGap::exited << QString()
                                              << QString();
    }

    void ownerTexts()
    {
        QFETCH(Event, event);
        QFETCH(CrownGap, gap);
        QFETCH(QString, title);
        QFETCH(QString, body);
        const OrchestratorNotify::OwnerDelivery delivery =
            OrchestratorNotify::ownerDelivery(event, gap, QStringLiteral("Otter"), kId);
        // Silence and the presence of a title must agree before the notice is looked at. If a row
        // expects a title but no notice arrives, this line is meant to catch it, since the
        // comparisons below are skipped without a notice.
        QCOMPARE(delivery.isSilent(), title.isEmpty());
        if (delivery.notice) {
            QCOMPARE(delivery.notice->title, title);
            QCOMPARE(delivery.notice->body, body);
        }
    }

    void crownDeath_data()
    {
        QTest::addColumn<std::optional<qint32>>("code");
        // The rows write qint64(0) and so on because a plain int literal would not match this
        // column's type.
        QTest::addColumn<qint64>("orphans");
        QTest::addColumn<QString>("body");

        // An absent status leaves out the parenthesis entirely, where the worker texts would say
        // "(code unknown)". With no orphans, the warning about unsupervised work is replaced by a
        // plain statement.
        QTest::newRow("no workers, no status")
            << std::optional<qint32>() << qint64(0) << "\U0001F451 Lead exited. No sub-agents were running under it.";
        // A count of 1 takes the singular in three places: "1 sub-agent", "is" and "its result".
        // The row below with 3 needs "sub-agents", "are" and "their results".
        QTest::newRow("one worker, code 0")
            << std::optional<qint32>(0) << qint64(1)
            << "\U0001F451 Lead exited (code 0). 1 sub-agent is now running unsupervised \u2014 nothing will relay its "
               "result.";
        QTest::newRow("three workers, code -1")
            << std::optional<qint32>(-1) << qint64(3)
            << "\U0001F451 Lead exited (code -1). 3 sub-agents are now running unsupervised \u2014 nothing will relay "
               "their results.";
    }

    void crownDeath()
    {
        QFETCH(std::optional<qint32>, code);
        QFETCH(qint64, orphans);
        QFETCH(QString, body);
        const OrchestratorNotify::OwnerNotice notice =
            OrchestratorNotify::crownDeathNotice(QStringLiteral("Lead"), code, orphans);
        // The title is the same for each row; only the body depends on the exit code and the
        // number of orphans.
        QCOMPARE(notice.title, QStringLiteral("Crown died"));
        QCOMPARE(notice.body, body);
    }

    void stallAgentFromProviderId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<std::optional<StallAgent>>("agent");
        QTest::newRow("claude") << "claude" << std::optional(StallAgent::claude);
        QTest::newRow("codex") << "codex" << std::optional(StallAgent::codex);
        QTest::newRow("grok") << "grok" << std::optional(StallAgent::grok);
        // An id that names no known agent gives an empty optional, the value for which the crown
        // texts above define fallback wording.
        QTest::newRow("shell") << "shell" << std::optional<StallAgent>();
        // Matching is case sensitive, so "Claude" is as unknown as "shell".
        QTest::newRow("other case") << "Claude" << std::optional<StallAgent>();
    }

    void stallAgentFromProviderId()
    {
        QFETCH(QString, id);
        QFETCH(std::optional<StallAgent>, agent);
        QCOMPARE(stallAgentFromRawValue(id), agent);
    }
};

QRVN_TEST(OrchestratorNotifyTest)
} // namespace TestFile_OrchestratorNotifyTest

#include "OrchestratorNotifyTest.moc"
