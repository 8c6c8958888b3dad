/*
 * Checks how ClaudeUsageCLIProbe runs the claude tool, reads limits from the usage screen it
 * prints, and reports failures as diagnostic events. The probe takes its clock, tool lookup and
 * run command as functions, so most tests script them through FakeRun, while others start a
 * fixture script or the installed tool as a real child. Events gather in one shared store, so a
 * test that checks them lists those present before its fetch and compares only what came after.
 */
#include "Agent/Limits/ClaudeUsageCLIProbe.h"
#include "AgentToolHome.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "LimitsTestService.h"
#include "MessagesApiServer.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QStandardPaths>
#include <QtTest>

namespace TestFile_ClaudeUsageCLIProbeTest {
namespace {
const QString kFakeClaude = QStringLiteral(QRVN_TEST_FIXTURES "/fake-claude-usage.sh");
// Box characters surround the text as on the tool's framed screen; the parser has to find 14 and
// 45.5 between them.
const QString kScreen = QString::fromUtf8("│ Current session 14% used │\n│ Current week (all models) 45.5% used │");

// "kind:detail" of the probe's events, oldest first.
QStringList allProbeEvents()
{
    // Flushed first, so that events still waiting to be written are in the store when it is read.
    Diag::store().flush();
    QStringList found;
    // The upper bound lies 5 s ahead so that an event recorded just now falls inside the range.
    for (const DiagEvent &e : Diag::store().events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5))) {
        if (e.kind() == "limits_cli_timeout")
            found << "timeout:" + e.details().value("timeout_s");
        else if (e.kind() == "limits_cli_failed")
            found << "failed:" + e.details().value("exit_code");
    }
    return found;
}

// The events recorded after the `before` list was taken.
QStringList probeEventsSince(const QStringList &before)
{
    // Skipping by count works because the list is oldest first and new events are appended: with 2
    // events before and 3 now, the third is returned.
    return allProbeEvents().mid(before.size());
}

// A scripted tool run: the result the test sets, counting runs.
struct FakeRun
{
    ProcessRunner::Result result;
    int runs = 0;
    QStringList lastArguments;
    ClaudeUsageCLIProbe::RunCommand command()
    {
        // The lambda holds a pointer to this FakeRun, which must therefore outlive the probe using
        // it. The result is read at call time, so a test may set it after building the command.
        return [this](const QString &, const QStringList &arguments, const std::optional<QString> &, double) {
            ++runs;
            lastArguments = arguments;
            return result;
        };
    }
};
}

class ClaudeUsageCLIProbeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void arguments()
    {
        QCOMPARE(ClaudeUsageCLIProbe::arguments(),
                 QStringList({"-p", "/usage", "--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}"}));
    }

    void rateLimit_data()
    {
        QTest::addColumn<bool>("toolFound");
        QTest::addColumn<double>("gap");
        QTest::addColumn<int>("runs");
        QTest::newRow("10 s apart: second refused") << true << 10.0 << 1;
        // A failed lookup uses up the interval too: the second fetch is refused before it looks
        // for the tool again.
        QTest::newRow("10 s apart without a tool: still refused") << false << 10.0 << 0;
        QTest::newRow("300 s apart: runs again") << true << 300.0 << 2;
        QTest::newRow("clock went back: due") << true << -60.0 << 2;
    }
    void rateLimit()
    {
        QFETCH(bool, toolFound);
        QFETCH(double, gap);
        QFETCH(int, runs);
        QDateTime now = QDateTime::currentDateTimeUtc();
        int resolves = 0;
        FakeRun fake;
        fake.result.exitCode = 0;
        fake.result.stdOut = kScreen;
        // The clock lambda refers to the local variable, so moving that variable below moves the
        // probe's time without waiting.
        ClaudeUsageCLIProbe probe(
            300, 25, [&now] { return now; },
            [&] {
                ++resolves;
                return toolFound ? std::optional<QString>("/x/claude") : std::nullopt;
            },
            fake.command());
        QCOMPARE(bool(probe.fetch()), toolFound);
        now = now.addMSecs(qint64(gap * 1000));
        // Exactly 300 s is already due, and so is a negative gap; otherwise a clock set back would
        // block the probe until it caught up.
        const bool due = gap >= 300 || gap < 0;
        QCOMPARE(bool(probe.fetch()), due && toolFound);
        // Counting lookups shows where a refusal happens: a call that comes too early does not
        // even resolve the tool.
        QCOMPARE(resolves, due ? 2 : 1);
        QCOMPARE(fake.runs, runs);
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QString>("stdOut");
        QTest::addColumn<QString>("stdErr");
        QTest::addColumn<QString>("limits");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("screen on stdout") << 0 << false << kScreen << "" << "5h=14 week=45.5" << QStringList();
        QTest::newRow("screen on stderr only") << 0 << false << "" << kScreen << "5h=14 week=45.5" << QStringList();
        // The streams are joined without a separator, so "1" and "4% used" must read as 14%.
        QTest::newRow("stdout directly followed by stderr")
            << 0 << false << "Current session 1" << "4% used" << "5h=14" << QStringList();
        // A non-zero exit discards the output even when the screen in it could be parsed.
        QTest::newRow("exit 1 with a whole screen") << 1 << false << kScreen << "" << "none" << QStringList{"failed:1"};
        QTest::newRow("not started") << -1 << false << "" << "No such file" << "none" << QStringList{"failed:-1"};
        // The timeout wins over exit code 0 and a readable screen; the event carries the limit
        // given to the probe, 25 s.
        QTest::newRow("timed out with part of a screen") << 0 << true << kScreen << "" << "none" << QStringList{"timeout:25"};
        // The tool exits normally but prints no percentages: no limits, and no event either.
        QTest::newRow("load failure") << 0 << false << "Failed to load usage data" << "" << "none" << QStringList();
    }
    void outcomes()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, timedOut);
        QFETCH(QString, stdOut);
        QFETCH(QString, stdErr);
        QFETCH(QString, limits);
        QFETCH(QStringList, events);
        const QStringList since = allProbeEvents();
        FakeRun fake;
        fake.result.exitCode = exitCode;
        fake.result.timedOut = timedOut;
        fake.result.stdOut = stdOut;
        fake.result.stdErr = stdErr;
        // A fresh probe for each row, fetched once, so the 300 s interval never refuses the call.
        ClaudeUsageCLIProbe probe(300, 25, {}, [] { return std::optional<QString>("/x/claude"); }, fake.command());
        const auto got = probe.fetch();
        QCOMPARE(got ? describeLimits(got) : QString("none"), limits);
        QCOMPARE(probeEventsSince(since), events);
    }

    void bareNameIsNoTool()
    {
        const QStringList since = allProbeEvents();
        FakeRun fake;
        // The lookup finds nothing, which is an ordinary absence: nothing is run and no failure is
        // recorded.
        ClaudeUsageCLIProbe probe(300, 25, {}, [] { return std::optional<QString>(); }, fake.command());
        QVERIFY(!probe.fetch());
        QCOMPARE(fake.runs, 0);
        QCOMPARE(probeEventsSince(since), QStringList());
    }

    // The fake tool as a real child: arguments, working folder, escapes and frames.
    void fakeToolRuns_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<QString>("limits");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("framed screen") << QByteArray("screen") << 25.0 << "5h=14 week=45.5 opus=0" << QStringList();
        QTest::newRow("stderr only") << QByteArray("stderr") << 25.0 << "5h=14 week=45.5 opus=0" << QStringList();
        QTest::newRow("load failure") << QByteArray("failed") << 25.0 << "none" << QStringList();
        QTest::newRow("exit status 3") << QByteArray("exit") << 25.0 << "none" << QStringList{"failed:3"};
        QTest::newRow("sleeps past the limit") << QByteArray("sleep") << 1.0 << "none" << QStringList{"timeout:1"};
    }
    void fakeToolRuns()
    {
        QFETCH(QByteArray, mode);
        QFETCH(double, timeout);
        QFETCH(QString, limits);
        QFETCH(QStringList, events);
        const QString record = TestHome::makeDir("probe-" + QString::fromLatin1(mode)) + "/record.txt";
        // Set in this process before the fetch, because the script takes its mode and record path
        // from the environment it inherits.
        qputenv("FAKE_CLAUDE_MODE", mode);
        qputenv("FAKE_CLAUDE_EXIT", "3");
        qputenv("FAKE_CLAUDE_RECORD", record.toUtf8());
        const QStringList since = allProbeEvents();
        // No run command is passed, so the probe's own one starts the script.
        ClaudeUsageCLIProbe probe(300, timeout, {}, [] { return std::optional<QString>(kFakeClaude); });
        const auto got = probe.fetch();
        // Cleared before the comparisons, since a failing QCOMPARE returns at once and would leave
        // the variables set for later tests.
        qunsetenv("FAKE_CLAUDE_MODE");
        qunsetenv("FAKE_CLAUDE_RECORD");
        QCOMPARE(got ? describeLimits(got) : QString("none"), limits);
        QCOMPARE(probeEventsSince(since), events);
        // Read for every row, the timed-out one included, so the script has to write its record
        // before it sleeps.
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList expected{"cwd=" + ProductIdentity::current().appSupportDirPath() + "/usage-probe"};
        for (const QString &arg : ClaudeUsageCLIProbe::arguments())
            expected << "arg=" + arg;
        QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), expected);
    }

    void findsTheToolInClaudesLocalFolder()
    {
        // PATH is searched before the local folder, so a claude found there would hide the copy
        // made below.
        if (!QStandardPaths::findExecutable("claude").isEmpty())
            QSKIP("a claude on PATH would be found first");
        const QString local = QDir::homePath() + "/.claude/local/claude";
        QDir().mkpath(QFileInfo(local).absolutePath());
        // QFile::copy does not overwrite, so a file left at this path would make it fail.
        QFile::remove(local);
        QVERIFY(QFile::copy(kFakeClaude, local));
        QFile::setPermissions(local, QFile::permissions(local) | QFileDevice::ExeOwner);
        QCOMPARE(ClaudeUsageCLIProbe::resolveClaudeBinary(), std::optional<QString>(local));
    }

    void realClaudeOutputWithoutSubscriptionIsAbsent()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable("real claude unavailable: " + tools.skipReason));
        MessagesApiServer server;
        const QString project = TestHome::makeDir("probe-real-project");
        const AgentToolHome::Launch launch = AgentToolHome::prepareClaude(project, server.baseUrl());
        ProcessRunner::Result seen;
        // A run command of its own lets the test pass the prepared environment and keep the raw
        // result, which fetch() does not return.
        ClaudeUsageCLIProbe probe(
            300, 60, {}, [&] { return std::optional<QString>(tools.claude); },
            [&](const QString &exe, const QStringList &args, const std::optional<QString> &dir, double limit) {
                ProcessRunner::Environment env;
                for (const QString &key : launch.environment.keys())
                    env.insert(key, launch.environment.value(key));
                seen = ProcessRunner::runAndWait(exe, args, dir, env, limit);
                return seen;
            });
        QVERIFY(!probe.fetch());
        // An absent result could also come from a timeout or refused arguments; these two checks
        // rule out both causes.
        QVERIFY2(!seen.timedOut, qPrintable(seen.stdOut + seen.stdErr));
        // The tool accepted the arguments: no usage error about unknown options.
        QVERIFY2(!QString(seen.stdOut + seen.stdErr).contains("unknown option", Qt::CaseInsensitive),
                 qPrintable(seen.stdOut + seen.stdErr));
    }
};

QRVN_TEST(ClaudeUsageCLIProbeTest)
} // namespace TestFile_ClaudeUsageCLIProbeTest

#include "ClaudeUsageCLIProbeTest.moc"
