#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownHistoryFixture.h"
#include "CrownSessionFlow.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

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
        write(dir, "crown.jsonl",
              userLine("crown-conv", "Lead") + assistantLine("crown-conv", "ok", "mcp__quorvane__list"), now);
        const auto claude = AgentRegistry::provider("claude");

        std::optional<QList<CrownSessionEntry>> shown;
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        CrownSessionFlow::presentHistoryIfAny(
            *claude, project, [&](auto c) { choice = c; },
            [&](const QList<CrownSessionEntry> &entries, CrownSessionFlow::Completion completion) {
                shown = entries;
                completion(CrownSessionPickerChoice{entries.first()});
            });
        QVERIFY(!shown);
        QTRY_VERIFY_WITH_TIMEOUT(choice.has_value(), 30000);
        QCOMPARE(shown->size(), 1);
        QCOMPARE(shown->first().title, QString("Lead"));
        QVERIFY(choice->has_value() && (*choice)->resume);
        QCOMPARE((*choice)->resume->sessionID, QString("crown-conv"));

        bool pickerAsked = false;
        choice.reset();
        CrownSessionFlow::presentHistoryIfAny(
            *claude, TestHome::makeDir("flow-empty"), [&](auto c) { choice = c; },
            [&](const QList<CrownSessionEntry> &, CrownSessionFlow::Completion) { pickerAsked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(choice.has_value(), 30000);
        QVERIFY(choice->has_value() && !(*choice)->resume);
        QVERIFY(!pickerAsked);
    }
};

QRVN_TEST(CrownSessionFlowTest)
#include "CrownSessionFlowTest.moc"
