/*
 * Checks how a saved session id turns into a launch plan, which attaches to a running session,
 * resumes from a transcript or adds no arguments, and how the live Claude sessions are found.
 * AgentSessionResume receives its log roots and its probe from outside, so the plan tests pass a
 * lambda that counts calls and starts no process. The last test runs the real probe against a
 * shell script posing as the Claude binary. Its clock, cache, binary override and PATH are
 * process-wide, so it puts them back before its final check.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "Agent/Providers/ClaudeLiveSessionProbe.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Providers/CodexProvider.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentSessionResumeTest {
using namespace AgentFixtures;

class AgentSessionResumeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudePlan_data()
    {
        QTest::addColumn<QString>("sessionID");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("hasLog");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<int>("probes");
        const QString id = "0123456789abcdef";
        // The banner shows only the first eight characters of the id: 0123456789abcdef becomes
        // 01234567.
        QTest::newRow("running elsewhere beats a resumable log")
            << id << true << true << QStringList{"agents"}
            << QString::fromUtf8("Session 01234567 is still running in the background \u2014 pick it below to attach.")
            << 1;
        QTest::newRow("resumable") << id << false << true << QStringList{"--resume", id} << QString() << 1;
        QTest::newRow("lost") << id << false << false << QStringList{} << QString() << 1;
        // Here and in the two rows below, the session is live and has a log, yet no probe is
        // expected: the id is turned down before either is considered.
        QTest::newRow("empty id") << "" << true << true << QStringList{} << QString() << 0;
        // A saved id is outside input: one shaped as an option or a path never reaches
        // the probe, the transcript lookup or the command line.
        QTest::newRow("option-shaped id (saved tab)")
            << "--dangerously-skip-permissions" << true << true << QStringList{} << QString() << 0;
        QTest::newRow("path-shaped id") << "../escape" << true << true << QStringList{} << QString() << 0;
    }
    void claudePlan()
    {
        QFETCH(QString, sessionID);
        QFETCH(bool, live);
        QFETCH(bool, hasLog);
        QFETCH(QStringList, arguments);
        QFETCH(QString, banner);
        QFETCH(int, probes);
        const QString root = TestHome::makeDir("resume-projects");
        const QString cwd = "/w/app";
        // The transcript is written for refused ids too. For "../escape" the path resolves to
        // escape.jsonl directly under root, so a lookup that used the id unchecked would find a
        // file and the row would fail.
        if (hasLog)
            writeFile(root + "/" + ClaudeTranscriptLocator::folderName(cwd) + "/" + sessionID + ".jsonl",
                      "{\"type\":\"user\"}\n");
        int probed = 0;
        // Both branches are real answers. The empty set means that nothing is running, which
        // differs from nullopt, the probe's word for "unknown".
        AgentSessionResume resume({{"claude", root}}, [&](const AgentProvider &) {
            ++probed;
            return live ? std::optional(QSet<QString>{sessionID}) : std::optional(QSet<QString>{});
        });
        const AgentSessionResume::LaunchPlan plan =
            resume.launchPlan(ClaudeProvider(), sessionID, std::nullopt, cwd);
        QCOMPARE(plan.arguments, arguments);
        // A null string in the table stands for "no banner". Testing isNull and not isEmpty keeps
        // an empty banner distinct from none.
        QCOMPARE(plan.banner, banner.isNull() ? std::nullopt : std::optional(banner));
        QCOMPARE(probed, probes);
    }

    void providerWithoutAttachNeverProbes()
    {
        const QString root = TestHome::makeDir("resume-codex");
        writeFile(root + "/2025/01/02/rollout-x-abc.jsonl", "{}\n");
        int probed = 0;
        // The lambda would report "abc" as live, but Codex has no attach arguments, so the answer
        // could not change the plan and must not be asked for.
        AgentSessionResume resume({{"codex", root}}, [&](const AgentProvider &) {
            ++probed;
            return std::optional(QSet<QString>{"abc"});
        });
        QCOMPARE(resume.launchPlan(CodexProvider(), QString("abc"), std::nullopt, "/w").arguments,
                 (QStringList{"resume", "abc"}));
        QCOMPARE(probed, 0);
    }

    void parseLiveSessions_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QStringList>("ids");
        // "present" separates a readable answer that names no sessions from one that cannot be
        // read; only the second gives nullopt.
        QTest::newRow("empty list") << "[]" << true << QStringList{};
        QTest::newRow("object with empty agents") << "{\"agents\":[]}" << true << QStringList{};
        // An entry with an empty or missing sessionId is skipped without spoiling the others, so
        // three entries give one id. A list whose entry is not an object, as below, is rejected as
        // a whole.
        QTest::newRow("list of three")
            << "[{\"sessionId\":\"abc\"},{\"sessionId\":\"\"},{\"name\":\"x\"}]" << true << QStringList{"abc"};
        QTest::newRow("object without agents") << "{\"x\":[]}" << false << QStringList{};
        QTest::newRow("list of strings") << "[\"abc\"]" << false << QStringList{};
        QTest::newRow("not json") << "oops" << false << QStringList{};
    }
    void parseLiveSessions()
    {
        QFETCH(QString, json);
        QFETCH(bool, present);
        QFETCH(QStringList, ids);
        const auto parsed = ClaudeLiveSessionProbe::parseSessionIDs(json);
        QCOMPARE(parsed.has_value(), present);
        if (present)
            QCOMPARE(*parsed, QSet<QString>(ids.cbegin(), ids.cend()));
    }

    // The real probe runs the executable that resolution finds; its answers are kept 5 s.
    void probeRunsClaudeOncePerWindow()
    {
        const QString dir = awkwardDir("fake-claude");
        const QString count = dir + "/count";
        const QString claude = dir + "/claude";
        // The script adds a line to a file beside it on each run, which is how runs are counted.
        // It exits with 3 unless called with "agents --json", so a good answer also proves the
        // command line.
        QVERIFY(writeFile(claude,
                          "#!/bin/sh\n"
                          "echo run >> \"$(dirname \"$0\")/count\"\n"
                          "[ \"$1 $2\" = \"agents --json\" ] || exit 3\n"
                          "echo '{\"agents\":[{\"sessionId\":\"live-1\"}]}'\n",
                          0755));
        AgentBinaryOverride::set(claude, "claude");
        qint64 clock = 1000000;
        // The cache ages by this clock in milliseconds, so the test can pass the window without
        // waiting. The lambda refers to a local variable and has to be removed before the function
        // returns.
        ClaudeLiveSessionProbe::setClockForTesting([&clock] { return clock; });
        ClaudeLiveSessionProbe::resetCacheForTesting();
        const auto runs = [&] { return contents(count).count('\n'); };

        QCOMPARE(ClaudeProvider().liveSessionIDs(), std::optional(QSet<QString>{"live-1"}));
        // Still inside the window at 4900 ms, so the kept answer serves and the count stays at 1.
        // The further 100 ms make exactly 5000, at which point the answer has expired and the
        // script runs again.
        clock += 4900;
        QCOMPARE(ClaudeProvider().liveSessionIDs(), std::optional(QSet<QString>{"live-1"}));
        QCOMPARE(runs(), 1);
        clock += 100;
        QVERIFY(ClaudeProvider().liveSessionIDs());
        QCOMPARE(runs(), 2);

        // A failing tool gives "unknown", also when it printed valid JSON.
        QVERIFY(writeFile(claude, "#!/bin/sh\necho '[]'\nexit 1\n", 0755));
        // Moves past the window, so the earlier good answer cannot hide the failing run.
        clock += 5000;
        QVERIFY(!ClaudeProvider().liveSessionIDs());

        // Nothing installed: no process, unknown.
        AgentBinaryOverride::set(std::nullopt, "claude");
        QFile::remove(claude);
        clock += 5000;
        const QByteArray pathBefore = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        // Only stored here and checked at the very end: a failing QVERIFY returns at once and
        // would leave PATH and the test clock changed for later tests.
        const auto missing = ClaudeLiveSessionProbe::liveSessionIDs(2.0);
        qputenv("PATH", pathBefore);
        ClaudeLiveSessionProbe::setClockForTesting({});
        ClaudeLiveSessionProbe::resetCacheForTesting();
        QVERIFY(!missing);
    }
};

QRVN_TEST(AgentSessionResumeTest)
} // namespace TestFile_AgentSessionResumeTest

#include "AgentSessionResumeTest.moc"
