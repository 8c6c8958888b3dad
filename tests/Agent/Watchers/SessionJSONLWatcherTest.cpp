#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Watchers/SessionJSONLWatcher.h"
#include "FakeLimitsService.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_SessionJSONLWatcherTest {

namespace {

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString reply(const QString &model, qint64 in, qint64 out, qint64 cacheCreation = 0, qint64 cacheRead = 0,
              bool sidechain = false)
{
    return compact({{"type", "assistant"},
                    {"isSidechain", sidechain},
                    {"sessionId", "conv-1"},
                    {"message", QJsonObject{{"model", model},
                                            {"usage", QJsonObject{{"input_tokens", in},
                                                                  {"output_tokens", out},
                                                                  {"cache_creation_input_tokens", cacheCreation},
                                                                  {"cache_read_input_tokens", cacheRead}}}}}});
}

QString userLine(const QString &sessionID, const QString &text = QStringLiteral("hello"))
{
    return compact({{"type", "user"}, {"sessionId", sessionID}, {"message", QJsonObject{{"content", text}}}});
}

QString stallLine(const QString &uuid, const QDateTime &at)
{
    return compact({{"type", "assistant"},
                    {"isApiErrorMessage", true},
                    {"error", "authentication_failed"},
                    {"uuid", uuid},
                    {"timestamp", at.toString(Qt::ISODateWithMs)},
                    {"message", QJsonObject{{"model", "<synthetic>"},
                                            {"content", QJsonArray{QJsonObject{{"type", "text"},
                                                                               {"text", "Invalid API key"}}}}}}});
}

void append(const QString &path, const QStringList &lines)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    for (const QString &line : lines)
        file.write(line.toUtf8() + '\n');
}

void setModified(const QString &path, const QDateTime &at)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(at, QFileDevice::FileModificationTime));
}

// One watcher over a private projects folder, with what it reported on the main thread.
struct Harness
{
    QString projectsRoot = TestHome::makeDir(QStringLiteral("claude-projects"));
    QString workingDirectory = QStringLiteral("/Users/ann/my.app");
    QList<UsageSnapshot> snapshots;
    QList<AgentStallDetector::Stall> stalls;
    int alive = 0;
    QList<std::optional<QDateTime>> localCommands;
    FakeLimitsService limits;
    std::unique_ptr<SessionJSONLWatcher> watcher;

    QString folder() const { return projectsRoot + QStringLiteral("/-Users-ann-my-app"); }
    QString transcript(const QString &name) const
    {
        QDir().mkpath(folder());
        return folder() + QLatin1Char('/') + name;
    }
    void start(const std::optional<QString> &knownID = std::nullopt,
               const std::optional<QString> &knownPath = std::nullopt)
    {
        SessionJSONLWatcher::Options options;
        options.resolveIntervalMs = 100;
        options.projectsRoot = projectsRoot;
        watcher = std::make_unique<SessionJSONLWatcher>(
            workingDirectory, knownID, knownPath, &limits,
            [this](const UsageSnapshot &s) { snapshots << s; }, options);
        watcher->setOnStall([this](const AgentStallDetector::Stall &s) { stalls << s; });
        watcher->setOnAlive([this] { ++alive; });
        watcher->setOnLocalCommandOutput([this](std::optional<QDateTime> at) { localCommands << at; });
    }
    qint64 tokensIn() const { return snapshots.isEmpty() ? -1 : snapshots.last().tokensIn; }
};

}

class SessionJSONLWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsUsageFromReplies_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<qint64>("tokensIn");
        QTest::addColumn<qint64>("tokensOut");
        QTest::addColumn<QString>("model");
        QTest::newRow("input, output and both caches")
            << QStringList{reply("claude-opus-4-1", 10, 5, 100, 1000)} << qint64(1110) << qint64(5) << "opus";
        QTest::newRow("sums over replies") << QStringList{reply("claude-sonnet-4-5", 10, 5), reply("claude-sonnet-4-5", 1, 2)}
                                           << qint64(11) << qint64(7) << "sonnet";
        QTest::newRow("sub-agent counts, its model does not")
            << QStringList{reply("claude-opus-4-1", 1, 1), reply("claude-3-5-haiku", 20, 3, 0, 0, true)}
            << qint64(21) << qint64(4) << "opus";
        QTest::newRow("synthetic reply with usage") << QStringList{reply("claude-opus-4-1", 1, 1), reply("<synthetic>", 0, 0)}
                                                    << qint64(1) << qint64(1) << "<synthetic>";
        QTest::newRow("reply without usage, broken lines, user lines")
            << QStringList{reply("claude-opus-4-1", 3, 4),
                           compact({{"type", "assistant"}, {"message", QJsonObject{{"model", "claude-3-5-haiku"}}}}),
                           QStringLiteral("{\"type\":\"assistant\", broken"), userLine("conv-1"),
                           compact({{"type", "assistant"}, {"message", QJsonObject{{"usage", QJsonObject{{"input_tokens", "9"}}}}}})}
            << qint64(3) << qint64(4) << "opus";
    }
    void readsUsageFromReplies()
    {
        QFETCH(QStringList, lines);
        QFETCH(qint64, tokensIn);
        QFETCH(qint64, tokensOut);
        QFETCH(QString, model);
        Harness h;
        const QString path = h.transcript(QStringLiteral("conv-1.jsonl"));
        append(path, lines);
        h.start(QStringLiteral("conv-1"), path);
        QTRY_VERIFY_WITH_TIMEOUT(h.snapshots.size() == 2, 20000);
        // The known conversation goes out before any line is read.
        QCOMPARE(h.snapshots.first().tokensIn, 0);
        QCOMPARE(h.snapshots.first().sessionID, std::optional<QString>("conv-1"));
        QCOMPARE(h.snapshots.first().transcriptPath, std::optional<QString>(path));
        const UsageSnapshot last = h.snapshots.last();
        QCOMPARE(last.tokensIn, tokensIn);
        QCOMPARE(last.tokensOut, tokensOut);
        QCOMPARE(last.model, std::optional<QString>(model));
        QCOMPARE(last.contextPercent, std::nullopt);
    }

    // A transcript cut or rewritten under the watcher is read again from its start; its
    // replies were added to the sums already made, so a cut file showed more tokens than
    // it holds.
    void countsStartAgainWhenTheTranscriptIsRewritten_data()
    {
        QTest::addColumn<QStringList>("rewrite");
        QTest::addColumn<qint64>("tokensIn");
        QTest::addColumn<qint64>("tokensOut");
        QTest::newRow("cut to its first reply") << QStringList{reply("claude-opus-4-1", 10, 1)} << qint64(10) << qint64(1);
        QTest::newRow("rewritten past its old end")
            << QStringList{reply("claude-opus-4-1", 7, 2), reply("claude-opus-4-1", 7, 2), reply("claude-opus-4-1", 7, 2),
                           reply("claude-opus-4-1", 7, 2)}
            << qint64(28) << qint64(8);
        QTest::newRow("cut to nothing") << QStringList{} << qint64(0) << qint64(0);
    }
    void countsStartAgainWhenTheTranscriptIsRewritten()
    {
        QFETCH(QStringList, rewrite);
        QFETCH(qint64, tokensIn);
        QFETCH(qint64, tokensOut);
        Harness h;
        const QString path = h.transcript(QStringLiteral("conv-1.jsonl"));
        append(path, {reply("claude-opus-4-1", 10, 1), reply("claude-opus-4-1", 20, 2), reply("claude-opus-4-1", 30, 3)});
        h.start(QStringLiteral("conv-1"), path);
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 60, 20000);
        QVERIFY(QFile::resize(path, 0));
        append(path, rewrite);
        QTRY_VERIFY_WITH_TIMEOUT(h.tokensIn() == tokensIn && h.snapshots.last().tokensOut == tokensOut, 20000);
        // The sums stay what the file says, and go on from there.
        append(path, {reply("claude-opus-4-1", 1, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), tokensIn + 1, 20000);
        QCOMPARE(h.snapshots.last().tokensOut, tokensOut + 1);
    }

    // Batches of nothing new stay silent; the first sight of the conversation id speaks.
    void snapshotsOnlyForChanges()
    {
        Harness h;
        const QString path = h.transcript(QStringLiteral("a.jsonl"));
        append(path, {compact({{"type", "summary"}})});
        h.start();
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 0, 20000);
        append(path, {userLine("conv-9")});
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 1, 20000);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("conv-9"));
        QCOMPARE(h.snapshots.last().tokensIn, 0);
        // Nothing of interest, then a reply: exactly one more snapshot, the reply's.
        append(path, {userLine("conv-9", "again"), compact({{"type", "system"}})});
        append(path, {reply("claude-sonnet-4-5", 4, 2)});
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 4, 20000);
        QCOMPARE(h.snapshots.size(), 2);
    }

    void followsTheNewestTranscriptOfTheFolder()
    {
        Harness h;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString tooOld = h.transcript(QStringLiteral("old.jsonl"));
        append(tooOld, {userLine("old"), reply("claude-opus-4-1", 500, 500)});
        setModified(tooOld, now.addSecs(-11));
        const QString recent = h.transcript(QStringLiteral("recent.jsonl"));
        append(recent, {userLine("recent"), reply("claude-opus-4-1", 7, 1)});
        setModified(recent, now.addSecs(-9));
        const QString notATranscript = h.transcript(QStringLiteral("notes.json"));
        append(notATranscript, {reply("claude-opus-4-1", 900, 900)});

        h.start();
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 7, 20000);
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(recent));
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("recent"));

        // A new conversation in the same folder takes over; its counts start from its file.
        const QString newer = h.transcript(QStringLiteral("newer.jsonl"));
        append(newer, {userLine("newer"), reply("claude-3-5-haiku", 2, 3)});
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.last().transcriptPath, std::optional<QString>(newer), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 2, 20000);
        QCOMPARE(h.snapshots.last().tokensOut, 3);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("newer"));
        QCOMPARE(h.snapshots.last().model, std::optional<QString>("haiku"));

        // And back when the first one is written again.
        append(recent, {reply("claude-opus-4-1", 1, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.last().transcriptPath, std::optional<QString>(recent), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 8, 20000);
    }

    void knownTranscriptIsWaitedForAndNeverReplaced()
    {
        Harness h;
        const QString known = h.transcript(QStringLiteral("known.jsonl"));
        h.start(QStringLiteral("conv-k"), known);
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 1, 20000);
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(known));
        // A newer file in the folder is not taken; the known one is read once it exists.
        append(h.transcript(QStringLiteral("other.jsonl")), {userLine("other"), reply("claude-opus-4-1", 50, 50)});
        append(known, {reply("claude-opus-4-1", 6, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 6, 20000);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("conv-k"));
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(known));
    }

    // A session started on a conversation id of its choosing follows that conversation's
    // file only, however new another tab's transcript in the folder is, and adopts the id
    // once the agent has written it.
    void chosenConversationIsTheOnlyOneFollowed()
    {
        Harness h;
        const QString id = QStringLiteral("3f0c2a9e-5b7d-4e21-9c8a-1d2e3f4a5b6c");
        h.start(id);
        QTest::qWait(300);
        QVERIFY(h.snapshots.isEmpty());
        append(h.transcript(QStringLiteral("other-tab.jsonl")), {userLine("other-tab"), reply("claude-opus-4-1", 50, 50)});
        const QString own = h.transcript(id + QStringLiteral(".jsonl"));
        append(own, {userLine(id), reply("claude-3-5-haiku", 6, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 6, 20000);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>(id));
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(own));
        append(h.transcript(QStringLiteral("other-tab.jsonl")), {reply("claude-opus-4-1", 50, 50)});
        QTest::qWait(400);
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(own));
        QCOMPARE(h.tokensIn(), 6);
    }

    // An agent that cannot be told its id: the newest transcript of the folder, but never
    // one another live watcher follows.
    void transcriptOfAnotherTabIsNeverAdopted()
    {
        Harness first;
        const QString firstTranscript = first.transcript(QStringLiteral("first.jsonl"));
        append(firstTranscript, {userLine("first"), reply("claude-opus-4-1", 5, 1)});
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(first.tokensIn(), 5, 20000);

        Harness second;
        second.projectsRoot = first.projectsRoot;
        second.start();
        // The first tab writes on; its transcript stays the newest of the folder.
        append(firstTranscript, {reply("claude-opus-4-1", 1, 1)});
        QTest::qWait(500);
        QVERIFY(second.snapshots.isEmpty());
        const QString secondTranscript = second.transcript(QStringLiteral("second.jsonl"));
        append(secondTranscript, {userLine("second"), reply("claude-opus-4-1", 9, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(second.tokensIn(), 9, 20000);
        QCOMPARE(second.snapshots.last().sessionID, std::optional<QString>("second"));

        // Once the first tab's watcher is gone, its transcript may be taken again.
        first.watcher.reset();
        second.watcher.reset();
        Harness third;
        third.projectsRoot = first.projectsRoot;
        append(firstTranscript, {reply("claude-opus-4-1", 1, 1)});
        third.start();
        QTRY_COMPARE_WITH_TIMEOUT(third.snapshots.isEmpty() ? QString() : third.snapshots.last().sessionID.value_or(QString()),
                                  QStringLiteral("first"), 20000);
    }

    // A FIFO named like a transcript, put in the folder by a worker: the newest entry of
    // the folder, or the file of the conversation chosen for the session. Reading it held
    // the watch queue for good (and closing the tab then froze the window, which waits for
    // that queue); the real transcript is followed instead.
    void fifoNamedLikeATranscriptIsPassedOver_data()
    {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("newest entry of the folder") << false;
        QTest::newRow("file of the chosen conversation") << true;
    }
    void fifoNamedLikeATranscriptIsPassedOver()
    {
        QFETCH(bool, chosen);
        const QString id = QStringLiteral("3f0c2a9e-5b7d-4e21-9c8a-1d2e3f4a5b6c");
        Harness h;
        // A watcher whose queue is stuck for good cannot be destroyed: left behind when
        // the test fails, so that the failure is reported instead of hanging.
        auto leaveStuckWatcher = qScopeGuard([&h] {
            if (QTest::currentTestFailed())
                (void)h.watcher.release();
        });
        const QString real = h.transcript(chosen ? QStringLiteral("real.jsonl") : id + QStringLiteral(".jsonl"));
        const QString trap = h.transcript(chosen ? id + QStringLiteral(".jsonl") : QStringLiteral("trap.jsonl"));
        if (!chosen) {
            append(real, {userLine(id), reply("claude-opus-4-1", 10, 5)});
            setModified(real, QDateTime::currentDateTimeUtc().addSecs(-2));
        }
        QVERIFY(::mkfifo(QFile::encodeName(trap).constData(), 0600) == 0);
        if (chosen) {
            h.start(id);
            // The watcher meets the FIFO first.
            QTest::qWait(600);
            QVERIFY(h.snapshots.isEmpty());
            // The agent writes its conversation where the FIFO was.
            QVERIFY(QFile::remove(trap));
            append(trap, {userLine(id), reply("claude-opus-4-1", 10, 5)});
        } else {
            h.start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 10, 20000);
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(chosen ? trap : real));
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>(id));
    }

    void localCommandLines_data()
    {
        using T = std::optional<QDateTime>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<T>("recordedAt");
        const QString stdoutText = QStringLiteral("<local-command-stdout>Set model to opus</local-command-stdout>");
        const auto user = [&](const QString &timestamp) {
            return compact({{"type", "user"}, {"timestamp", timestamp}, {"message", QJsonObject{{"content", stdoutText}}}});
        };
        const QDateTime at(QDate(2025, 5, 1), QTime(10, 20, 30, 123), Qt::UTC);
        QTest::newRow("user line, time with fraction") << user("2025-05-01T10:20:30.123Z") << true << T(at);
        QTest::newRow("time without fraction: no time") << user("2025-05-01T10:20:30Z") << true << T();
        QTest::newRow("unreadable time") << user("soon") << true << T();
        QTest::newRow("no timestamp") << compact({{"type", "user"}, {"message", QJsonObject{{"content", stdoutText}}}})
                                      << true << T();
        QTest::newRow("inside a reply")
            << compact({{"type", "assistant"}, {"message", QJsonObject{{"content", stdoutText}}}}) << false << T();
        QTest::newRow("quoted inside a reply's user part")
            << compact({{"type", "assistant"}, {"message", QJsonObject{{"content", user("x")}}}}) << false << T();
        QTest::newRow("sub-agent")
            << compact({{"type", "user"}, {"isSidechain", true}, {"message", QJsonObject{{"content", stdoutText}}}})
            << false << T();
        QTest::newRow("user line without the marker") << userLine("conv-1") << false << T();
        QTest::newRow("type written with a blank") << QStringLiteral("{\"type\": \"user\", \"x\": \"") + stdoutText
                                                           + QStringLiteral("\"}")
                                                   << false << T();
    }
    void localCommandLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, matches);
        QFETCH(std::optional<QDateTime>, recordedAt);
        const auto local = SessionJSONLWatcher::localCommandLine(line);
        QCOMPARE(local.has_value(), matches);
        if (local)
            QCOMPARE(local->recordedAt, recordedAt);
    }

    void reportsStallsAliveAndLocalCommands()
    {
        qputenv("QRVN_ORCH_TRACE", (TestHome::makeDir(QStringLiteral("orch-trace")) + "/trace.log").toUtf8());
        auto unsetTrace = qScopeGuard([] { qunsetenv("QRVN_ORCH_TRACE"); });
        Harness h;
        const QString path = h.transcript(QStringLiteral("conv-1.jsonl"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Written before the watcher existed (less its margin): history, never reported.
        append(path, {stallLine("old", now.addSecs(-60))});
        h.start(QStringLiteral("conv-1"), path);
        append(path, {stallLine("s1", now), stallLine("s2", now.addSecs(1))});
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 1, 20000);
        QCOMPARE(h.stalls.first().uuid, QStringLiteral("s1"));
        QCOMPARE(h.stalls.first().text, QStringLiteral("Invalid API key"));

        // The owner re-arms: the next new failure gets through, the last one never again.
        h.watcher->rearmStallGate();
        append(path, {stallLine("s1", now.addSecs(2)), stallLine("s3", now.addSecs(3))});
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 2, 20000);
        QCOMPARE(h.stalls.last().uuid, QStringLiteral("s3"));

        // A real reply re-arms and is reported as alive.
        append(path, {reply("claude-opus-4-1", 1, 1), stallLine("s4", now.addSecs(4))});
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 3, 20000);
        QCOMPARE(h.alive, 1);

        append(path, {compact({{"type", "user"},
                               {"timestamp", "2025-05-01T10:20:30.123Z"},
                               {"message", QJsonObject{{"content", "<local-command-stdout>ok</local-command-stdout>"}}}})});
        QTRY_COMPARE_WITH_TIMEOUT(h.localCommands.size(), 1, 20000);
        QCOMPARE(h.localCommands.first(),
                 std::optional<QDateTime>(QDateTime(QDate(2025, 5, 1), QTime(10, 20, 30, 123), Qt::UTC)));

        QFile trace(qEnvironmentVariable("QRVN_ORCH_TRACE"));
        QVERIFY(trace.open(QIODevice::ReadOnly));
        const QString traced = QString::fromUtf8(trace.readAll());
        QVERIFY2(traced.contains(QStringLiteral("stall (auth) in ") + path + QStringLiteral(": Invalid API key")),
                 qPrintable(traced));
        QCOMPARE(traced.count(QStringLiteral("stall (auth)")), 3);
    }

    // The interactive tool's retry line stays on the screen, its countdown ticking, until
    // the next attempt. A revival re-arms the gate while it is still shown: that sighting
    // is no second refusal (the crown and the owner heard of it once); the next attempt's
    // refusal is. After a real reply, a retry line is news again.
    void screenRetryLineIsOneRefusalPerAttempt()
    {
        Harness h;
        const QString path = h.transcript(QStringLiteral("conv-1.jsonl"));
        append(path, {});
        h.start(QStringLiteral("conv-1"), path);
        const auto screen = [](int seconds, int attempt) {
            return QStringLiteral("\u273B 401 invalid x-api-key \u00B7 retrying in %1s \u00B7 attempt %2/10\n")
                .arg(seconds)
                .arg(attempt);
        };
        h.watcher->observeScreen(screen(4, 3));
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 1, 20000);
        h.watcher->observeScreen(screen(3, 3));

        h.watcher->rearmStallGate();
        h.watcher->observeScreen(screen(2, 3));
        h.watcher->observeScreen(screen(1, 3));
        h.watcher->observeScreen(screen(8, 4));
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 2, 20000);
        QVERIFY2(h.stalls.last().text.contains(QStringLiteral("attempt 4/10")), qPrintable(h.stalls.last().text));

        append(path, {reply("claude-opus-4-1", 1, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(h.alive, 1, 20000);
        h.watcher->observeScreen(screen(8, 4));
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 3, 20000);
        QVERIFY(h.stalls.first().text.contains(QStringLiteral("attempt 3/10")));

        // What is drawn before the status code changes (the spinner turns, a count goes
        // up): the same attempt still.
        h.watcher->rearmStallGate();
        h.watcher->observeScreen(QStringLiteral("\u2736 1401 tokens ") + screen(7, 4).mid(2));
        h.watcher->observeScreen(screen(8, 5));
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls.size(), 4, 20000);
        QVERIFY2(h.stalls.last().text.contains(QStringLiteral("attempt 5/10")), qPrintable(h.stalls.last().text));
    }

    void mergesLimitsUntilStopped()
    {
        Harness h;
        AgentLimits limits;
        limits.fiveHour = LimitWindow{42.0, std::nullopt};
        // Limits before any transcript exists still give a snapshot, with no tokens.
        h.start();
        QTRY_COMPARE_WITH_TIMEOUT(h.limits.subscriberCount(), 1, 20000);
        h.limits.broadcast(limits);
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 1, 20000);
        QCOMPARE(h.snapshots.last().limits, std::optional<AgentLimits>(limits));
        QCOMPARE(h.snapshots.last().tokensIn, 0);
        QCOMPARE(h.snapshots.last().transcriptPath, std::nullopt);

        // Empty limits are no limits.
        AgentLimits staleOnly;
        staleOnly.stale = true;
        h.limits.broadcast(staleOnly);
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 2, 20000);
        QCOMPARE(h.snapshots.last().limits, std::nullopt);

        // The limits ride along with the file's snapshots.
        h.limits.broadcast(limits);
        append(h.transcript(QStringLiteral("c.jsonl")), {reply("claude-opus-4-1", 3, 3)});
        QTRY_COMPARE_WITH_TIMEOUT(h.tokensIn(), 3, 20000);
        QCOMPARE(h.snapshots.last().limits, std::optional<AgentLimits>(limits));

        h.watcher->stop();
        QCOMPARE(h.limits.unsubscribed().size(), 1);
        const qsizetype before = h.snapshots.size();
        h.limits.broadcast(limits);
        append(h.transcript(QStringLiteral("c.jsonl")), {reply("claude-opus-4-1", 3, 3)});
        // A new transcript would be found within a few resolve periods; none is followed now.
        append(h.transcript(QStringLiteral("d.jsonl")), {reply("claude-opus-4-1", 9, 9)});
        QTest::qWait(1000);
        QCOMPARE(h.snapshots.size(), before);
    }

    // Snapshots queued for the main thread are dropped with the watcher.
    void nothingArrivesAfterTheWatcherIsGone()
    {
        Harness h;
        const QString path = h.transcript(QStringLiteral("gone.jsonl"));
        append(path, {reply("claude-opus-4-1", 1, 1)});
        h.start(QStringLiteral("gone"), path);
        // Wait until the queue has read the file, then drop the watcher before the main
        // thread runs what it posted.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).exists(), 1000);
        QThread::msleep(200);
        h.watcher.reset();
        QCoreApplication::processEvents();
        QCOMPARE(h.snapshots.size(), 0);
    }
};

QRVN_TEST(SessionJSONLWatcherTest)
} // namespace TestFile_SessionJSONLWatcherTest

#include "SessionJSONLWatcherTest.moc"
