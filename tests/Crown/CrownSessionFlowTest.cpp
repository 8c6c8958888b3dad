/*
 * Checks the step between asking for a crown and showing its picker, with real transcript files
 * under the test home. Each test calls presentHistoryIfAny and spins the event loop until the
 * completion has run or been released. The answer is a nested optional: the outer one tells
 * whether the completion ran at all, the inner one holds the choice, whose resume is empty for a
 * new conversation. One overload takes a callback in place of the picker, the other a
 * SessionManager and an overlay.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownHistoryFixture.h"
#include "CrownSessionFlow.h"
#include "CrownSessionPickerOverlay.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CrownSessionFlowTest {
using namespace CrownHistoryFixture;

class CrownSessionFlowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The history is built off the main thread from the user's transcripts and the journal,
    // and handed to the picker; without past conversations the answer is a new one.
    void historyReachesThePicker()
    {
        const QString project = TestHome::makeDir("flow-project");
        const QString dir = folder(ClaudeTranscriptLocator::projectsRoot(), project);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The crown tool named in the reply is what makes this transcript a past crown, as nothing
        // is journaled for the folder here.
        write(dir, "crown.jsonl",
              userLine("crown-conv", "Lead") + assistantLine("crown-conv", "ok", "mcp__quorvane__list"), now);
        const auto claude = AgentRegistry::provider("claude");

        std::optional<QList<CrownSessionEntry>> shown;
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        CrownSessionFlow::presentHistoryIfAny(
            *claude, project, [&](auto c) { choice = c; },
            [&](const QList<CrownSessionEntry> &entries, CrownSessionFlow::Completion completion) {
                shown = entries;
                // Answers at once with the first entry, so choice is set from inside the picker
                // callback.
                completion(CrownSessionPickerChoice{entries.first()});
            });
        // Nothing may have been shown when the call returns: the result arrives only once the
        // event loop spins, in the wait below.
        QVERIFY(!shown);
        QTRY_VERIFY_WITH_TIMEOUT(choice.has_value(), 30000);
        QCOMPARE(shown->size(), 1);
        QCOMPARE(shown->first().title, QString("Lead"));
        // A failed QVERIFY returns from the test, so the next line dereferences resume only when
        // there is one.
        QVERIFY(choice->has_value() && (*choice)->resume);
        QCOMPARE((*choice)->resume->sessionID, QString("crown-conv"));

        bool pickerAsked = false;
        // Without this reset the wait below would end at once on the answer of the first call.
        choice.reset();
        CrownSessionFlow::presentHistoryIfAny(
            *claude, TestHome::makeDir("flow-empty"), [&](auto c) { choice = c; },
            [&](const QList<CrownSessionEntry> &, CrownSessionFlow::Completion) { pickerAsked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(choice.has_value(), 30000);
        QVERIFY(choice->has_value() && !(*choice)->resume);
        QVERIFY(!pickerAsked);
    }

    // Agents that keep no crown history, and a folder without past crowns, crown fresh at
    // once: the window's picker never shows.
    void withoutHistoryTheCrownStartsFresh_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("withTranscript");
        QTest::newRow("Codex, though the folder has a crown transcript") << "codex" << true;
        QTest::newRow("Grok, though the folder has a crown transcript") << "grok" << true;
        QTest::newRow("Claude Code, folder without past crowns") << "claude" << false;
    }
    void withoutHistoryTheCrownStartsFresh()
    {
        QFETCH(QString, agent);
        QFETCH(bool, withTranscript);
        // Named after the agent, so the transcript written for one row does not turn up in the
        // claude row, which needs a folder without any.
        const QString project = TestHome::makeDir(QStringLiteral("fresh-") + agent);
        if (withTranscript)
            write(folder(ClaudeTranscriptLocator::projectsRoot(), project), "crown.jsonl",
                  userLine("crown-fresh", "Lead") + assistantLine("crown-fresh", "ok", "mcp__quorvane__list"),
                  QDateTime::currentDateTimeUtc());
        SessionManager manager;
        QWidget window;
        // Declared after its parent so that it is destroyed first; in the other order the window
        // would delete a child that lives on the stack.
        CrownSessionPickerOverlay picker(&window);
        // A child of a hidden window is never visible, so without this the last check would pass
        // whatever the flow did.
        window.show();
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        CrownSessionFlow::presentHistoryIfAny(*AgentRegistry::provider(agent), project, manager, picker,
                                              [&](auto c) { choice = c; });
        // Even with nothing to offer, the completion is not called from within presentHistoryIfAny
        // itself; callers get their answer later in each case.
        QVERIFY(!choice);
        QTRY_VERIFY_WITH_TIMEOUT(choice.has_value(), 30000);
        QVERIFY(choice->has_value() && !(*choice)->resume);
        QVERIFY(!picker.isVisible());
    }

    // The picker is the continuation's context: a window closed during the build drops the
    // result, and the completion (with whatever the caller's guard holds) is released.
    void aClosedWindowDropsTheResult()
    {
        const QString project = TestHome::makeDir(QStringLiteral("flow-closed"));
        write(folder(ClaudeTranscriptLocator::projectsRoot(), project), "crown.jsonl",
              userLine("crown-closed", "Lead") + assistantLine("crown-closed", "ok", "mcp__quorvane__list"),
              QDateTime::currentDateTimeUtc());
        SessionManager manager;
        // On the heap and without a parent, so that the test can delete it while the build is
        // still under way.
        auto *picker = new CrownSessionPickerOverlay;
        auto inFlight = std::make_shared<int>(1);
        std::weak_ptr<int> guard = inFlight;
        bool called = false;
        CrownSessionFlow::presentHistoryIfAny(*AgentRegistry::provider(QStringLiteral("claude")), project, manager,
                                              *picker, [&called, inFlight](auto) { called = true; });
        // The completion's copy is now the only owner, so guard expires exactly when the
        // completion is destroyed.
        inFlight.reset();
        delete picker;
        // Wait for the release first: once the completion is gone it can no longer run, which
        // makes the check of called final.
        QTRY_VERIFY_WITH_TIMEOUT(guard.expired(), 30000);
        QVERIFY(!called);
    }
};

QRVN_TEST(CrownSessionFlowTest)
} // namespace TestFile_CrownSessionFlowTest

#include "CrownSessionFlowTest.moc"
