#include "ChatFeedRecorder.h"
#include "ScriptedHostClient.h"
#include "TestRegistry.h"

#include "Agent/Providers/AgentRegistry.h"
#include "Host/HostBase64.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostTranscriptFeed.h"
#include "Session.h"

#include <QtTest>

#include <deque>

namespace {

using Request = QPair<qint64, qint64>; // offset, max
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 KiB = 1024;

// An owner's message "message <n>", the line padded by `padding` bytes.
QByteArray ownerLine(int n, qsizetype padding = 0)
{
    return QByteArrayLiteral(R"({"type":"user","uuid":"u-)") + QByteArray::number(n) + QByteArrayLiteral(R"(","pad":")")
           + QByteArray(padding, 'p')
           + QByteArrayLiteral(R"(","timestamp":"2025-01-31T09:15:02.123Z","message":{"content":"message )")
           + QByteArray::number(n) + QByteArrayLiteral("\"}}\n");
}

QStringList messages(const QList<int> &numbers)
{
    QStringList out;
    for (int n : numbers)
        out << QStringLiteral("m:message ") + QString::number(n);
    return out;
}

// A transcript of numbered owner lines, each `lineBytes` long or so, up to `size` bytes;
// the last line is cut where the size ends.
struct Transcript
{
    QByteArray bytes;
    QList<qint64> starts; // where each line begins; line n has the number n + 1

    static Transcript make(qint64 size, qsizetype padding)
    {
        Transcript t;
        int n = 0;
        while (t.bytes.size() < size) {
            t.starts << t.bytes.size();
            t.bytes += ownerLine(++n, padding + (n % 7)); // uneven, so no chunk lands on a line end by plan
        }
        t.bytes.truncate(size);
        return t;
    }
    // The numbers of the whole lines that begin after `from` (the line holding `from` is
    // dropped, even when `from` is its first byte) or, with `from` 0, every whole line.
    QList<int> numbersAfter(qint64 from) const
    {
        QList<int> numbers;
        for (qsizetype i = 0; i < starts.size(); ++i) {
            const qint64 end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
            const bool whole = bytes.at(end - 1) == '\n';
            if (whole && (from == 0 || starts[i] > from))
                numbers << int(i + 1);
        }
        return numbers;
    }
};

// The host's side of "session.transcript" over an in-memory file, answering when the
// test says so, as the host does a turn later.
struct FakeHost
{
    std::optional<QString> path = QStringLiteral("/host/.claude/projects/p/conv.jsonl");
    QByteArray bytes;
    bool withEof = true;
    std::optional<HostClient::RequestError> failure;
    QList<Request> asked;
    std::deque<std::pair<Request, HostClient::Completion>> pending;

    HostTranscriptFeed::Fetch fetch()
    {
        return [this](qint64 offset, qint64 max, HostClient::Completion completion) {
            asked << Request{offset, max};
            pending.emplace_back(Request{offset, max}, std::move(completion));
        };
    }
    QJsonObject slice(qint64 offset, qint64 max) const
    {
        if (!path)
            return QJsonObject{{"path", QJsonValue::Null}, {"size", 0}, {"offset", 0}, {"data", ""}, {"eof", true}};
        const qint64 size = bytes.size();
        const qint64 start = qBound<qint64>(0, offset, size);
        const QByteArray data = max > 0 ? bytes.mid(start, max) : QByteArray();
        QJsonObject reply{{"path", *path}, {"size", size}, {"offset", start}, {"data", HostBase64::encode(data)}};
        if (withEof)
            reply.insert("eof", start + data.size() >= size);
        return reply;
    }
    // Answers the oldest request; false when none is waiting.
    bool answerOne()
    {
        if (pending.empty())
            return false;
        auto [request, completion] = std::move(pending.front());
        pending.pop_front();
        if (failure)
            completion(HostClient::Reply{std::nullopt, failure});
        else
            completion(HostClient::Reply{QJsonValue(slice(request.first, request.second)), std::nullopt});
        return true;
    }
    void answerAll()
    {
        while (answerOne()) {
        }
        QCoreApplication::processEvents(); // the feed hands events and resets on in a later turn
    }
};

struct Fixture
{
    FakeHost host;
    HostTranscriptFeed feed{host.fetch()};
    ChatFeedRecorder recorder;
    explicit Fixture(qint64 tail = HostTranscriptFeed::kInitialTail, qint64 chunk = HostTranscriptFeed::kChunk)
    {
        feed.initialTail = tail;
        feed.chunk = chunk;
        feed.pollInterval = 0; // the test pulls
        recorder.wire(feed);
    }
};

} // namespace

// The host transcript feed over a scripted fetch: where reading starts, how chunks and
// lines meet, when it starts over, and how follow, pull and stop share one request.
class HostTranscriptFeedTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reading_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("tail");
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<bool>("withEof");
        QTest::addColumn<QList<Request>>("asked");
        QTest::addColumn<QList<int>>("shown");

        const Transcript big = Transcript::make(10 * MiB, 900);
        const qint64 start = 10 * MiB - 2 * MiB;
        QTest::newRow("10 MiB: probe, tail from 2 MiB before the end, four chunks")
            << big.bytes << HostTranscriptFeed::kInitialTail << HostTranscriptFeed::kChunk << true
            << QList<Request>{{0, 0}, {start, 512 * KiB}, {start + 512 * KiB, 512 * KiB},
                              {start + MiB, 512 * KiB}, {start + 1536 * KiB, 512 * KiB}}
            << big.numbersAfter(start);

        const Transcript exact = Transcript::make(2 * MiB, 900);
        QTest::newRow("exactly 2 MiB: from 0, nothing dropped")
            << exact.bytes << HostTranscriptFeed::kInitialTail << HostTranscriptFeed::kChunk << true
            << QList<Request>{{0, 0}, {0, 512 * KiB}, {512 * KiB, 512 * KiB}, {MiB, 512 * KiB},
                              {1536 * KiB, 512 * KiB}}
            << exact.numbersAfter(0);

        const Transcript small = Transcript::make(3000, 20);
        QTest::newRow("small: one read")
            << small.bytes << HostTranscriptFeed::kInitialTail << HostTranscriptFeed::kChunk << true
            << QList<Request>{{0, 0}, {0, 512 * KiB}} << small.numbersAfter(0);

        // Lines of about 130 bytes over chunks of 100: most lines end in a later chunk.
        const QByteArray straddling = ownerLine(1, 20) + ownerLine(2, 20) + ownerLine(3, 20);
        QList<Request> hundreds{{0, 0}};
        for (qint64 at = 0; at < straddling.size(); at += 100)
            hundreds << Request{at, 100};
        QTest::newRow("chunks ending inside lines: each line once")
            << straddling << HostTranscriptFeed::kInitialTail << qint64(100) << true << hundreds << QList<int>{1, 2, 3};

        // Reading starts inside a line of 600 bytes: the next chunk holds no newline and is
        // dropped whole, the one after is dropped up to its first newline.
        const QByteArray longLine = ownerLine(1) + ownerLine(2, 600) + ownerLine(3) + ownerLine(4);
        const qint64 inside = ownerLine(1).size() + 50;
        QList<Request> skipping{{0, 0}};
        for (qint64 at = inside; at < longLine.size(); at += 200)
            skipping << Request{at, 200};
        QTest::newRow("skipping across a chunk without a newline")
            << longLine << qint64(longLine.size() - inside) << qint64(200) << true << skipping << QList<int>{3, 4};

        // The feed cannot see the byte before its start: a line that begins right there
        // counts as the partial one.
        const QByteArray boundary = ownerLine(1) + ownerLine(2) + ownerLine(3);
        QTest::newRow("reading starts on a line's first byte: that line dropped")
            << boundary << qint64(ownerLine(2).size() + ownerLine(3).size()) << HostTranscriptFeed::kChunk << true
            << QList<Request>{{0, 0}, {ownerLine(1).size(), 512 * KiB}} << QList<int>{3};

        QTest::newRow("eof missing: caught up after one read")
            << small.bytes << HostTranscriptFeed::kInitialTail << qint64(1000) << false
            << QList<Request>{{0, 0}, {0, 1000}} << Transcript::make(1000, 20).numbersAfter(0);
    }
    void reading()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, tail);
        QFETCH(qint64, chunk);
        QFETCH(bool, withEof);
        Fixture f(tail, chunk);
        f.host.bytes = bytes;
        f.host.withEof = withEof;
        f.feed.followAgentSession(QStringLiteral("conv"));
        // Each reply that is not the end brings the next request at once: one at a time.
        while (!f.host.pending.empty()) {
            QCOMPARE(f.host.pending.size(), size_t(1));
            f.host.answerOne();
        }
        QCoreApplication::processEvents();
        QTEST(f.host.asked, "asked");
        QFETCH(QList<int>, shown);
        QCOMPARE(f.recorder.log, messages(shown));
        QVERIFY(!f.recorder.log.contains("reset"));
    }

    // An unfinished line that grows past the limit over the replies is dropped up to its
    // end, and the lines after it are read; one within the limit spread over replies is
    // kept. A host that sends no newline at all would otherwise have its bytes kept here
    // without end.
    void overlongLineDropped()
    {
        Fixture f(HostTranscriptFeed::kInitialTail, 300);
        f.feed.maxLineBytes = 2000;
        f.host.bytes = ownerLine(1) + ownerLine(2, 5000) + ownerLine(3) + ownerLine(4, 1500);
        f.feed.followAgentSession(QStringLiteral("conv"));
        while (!f.host.pending.empty())
            f.host.answerOne();
        QCoreApplication::processEvents();
        QCOMPARE(f.recorder.log, messages({1, 3, 4}));
        QCOMPARE(f.feed.offset(), std::optional<qint64>(f.host.bytes.size()));
    }

    // A host that says more is waiting but sends nothing (a transcript it cannot read
    // past a point, a host that lies) is asked again at the next tick; the feed asked at
    // once after every such reply, for as long as the host kept saying so.
    void moreWaitingWithNothingSent()
    {
        Fixture f;
        f.host.bytes = ownerLine(1);
        f.feed.followAgentSession(QStringLiteral("conv"));
        QVERIFY(f.host.answerOne()); // the probe
        QCOMPARE(f.host.pending.size(), size_t(1));
        auto [request, completion] = std::move(f.host.pending.front());
        f.host.pending.pop_front();
        completion(HostClient::Reply{QJsonValue(QJsonObject{{"path", *f.host.path},
                                                            {"size", 4096},
                                                            {"offset", request.first},
                                                            {"data", ""},
                                                            {"eof", false}}),
                                     std::nullopt});
        QVERIFY(f.host.pending.empty());
        QCOMPARE(f.feed.offset(), std::optional<qint64>(0));
        // The next pull (the timer's) asks from the same place, and reads what is there.
        f.feed.pull();
        QCOMPARE(f.host.pending.size(), size_t(1));
        f.host.answerAll();
        QCOMPARE(f.recorder.log, messages({1}));
    }

    // A size no host could mean (beyond 2^53, negative, a fraction) reads as none: the
    // feed asks from the start, never from an offset that overflowed near 9.2e18.
    void absurdSizeReadsAsNone_data()
    {
        QTest::addColumn<double>("size");
        QTest::newRow("1e300") << 1e300;
        QTest::newRow("-1e300") << -1e300;
        QTest::newRow("9.3e18") << 9.3e18;
        QTest::newRow("fraction") << 1.5;
    }
    void absurdSizeReadsAsNone()
    {
        QFETCH(double, size);
        Fixture f;
        f.feed.followAgentSession(QStringLiteral("conv"));
        QCOMPARE(f.host.pending.size(), size_t(1));
        auto [request, completion] = std::move(f.host.pending.front());
        f.host.pending.pop_front();
        completion(HostClient::Reply{
            QJsonValue(QJsonObject{{"path", *f.host.path}, {"size", size}, {"offset", 0}, {"data", ""}, {"eof", true}}),
            std::nullopt});
        QCoreApplication::processEvents();
        QCOMPARE(f.host.asked.size(), 2);
        QCOMPARE(f.host.asked.last().first, qint64(0));
    }

    // A replaced transcript (another path) or one below the offset (shrunk, rewritten):
    // the view is reset and the new tail read from scratch with a fresh parser.
    void startingOver_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("another path") << "path";
        QTest::newRow("shrunk below the offset") << "shrink";
    }
    void startingOver()
    {
        QFETCH(QString, change);
        Fixture f;
        f.host.bytes = ownerLine(1) + ownerLine(2) + ownerLine(3);
        f.feed.followAgentSession(QStringLiteral("conv"));
        f.host.answerAll();
        QCOMPARE(f.recorder.log, messages({1, 2, 3}));
        const qint64 end = f.host.bytes.size();
        QCOMPARE(f.feed.offset(), std::optional<qint64>(end));

        if (change == "path") {
            f.host.path = QStringLiteral("/host/.claude/projects/p/other.jsonl");
            f.host.bytes += ownerLine(4);
        } else {
            f.host.bytes = ownerLine(1) + ownerLine(5);
        }
        f.host.asked.clear();
        f.feed.pull();
        f.host.answerAll();
        QCOMPARE(f.host.asked.first(), Request(end, HostTranscriptFeed::kChunk));
        QCOMPARE(f.host.asked.mid(1), (QList<Request>{{0, 0}, {0, HostTranscriptFeed::kChunk}}));
        const QStringList again = change == "path" ? messages({1, 2, 3, 4}) : messages({1, 5});
        QCOMPARE(f.recorder.log, messages({1, 2, 3}) + QStringList{"reset"} + again);
        QCOMPARE(f.feed.path(), f.host.path);
    }

    // The first follow starts without a reset; the same agent session pulls at once and
    // goes on; another one resets and reads the new transcript's tail.
    void following_data()
    {
        QTest::addColumn<std::optional<QString>>("first");
        QTest::addColumn<std::optional<QString>>("second");
        QTest::addColumn<bool>("startsOver");
        QTest::newRow("same id") << std::optional<QString>("a") << std::optional<QString>("a") << false;
        QTest::newRow("both absent") << std::optional<QString>() << std::optional<QString>() << false;
        QTest::newRow("another id") << std::optional<QString>("a") << std::optional<QString>("b") << true;
        QTest::newRow("an id after none") << std::optional<QString>() << std::optional<QString>("b") << true;
    }
    void following()
    {
        QFETCH(std::optional<QString>, first);
        QFETCH(std::optional<QString>, second);
        QFETCH(bool, startsOver);
        Fixture f;
        f.host.bytes = ownerLine(1);
        f.feed.followAgentSession(first);
        f.host.answerAll();
        QCOMPARE(f.recorder.log, messages({1}));
        f.host.bytes += ownerLine(2);
        f.host.asked.clear();
        f.feed.followAgentSession(second);
        f.host.answerAll();
        const qint64 kept = ownerLine(1).size();
        if (startsOver) {
            QCOMPARE(f.host.asked, (QList<Request>{{0, 0}, {0, HostTranscriptFeed::kChunk}}));
            QCOMPARE(f.recorder.log, messages({1}) + QStringList{"reset"} + messages({1, 2}));
        } else {
            QCOMPARE(f.host.asked, (QList<Request>{{kept, HostTranscriptFeed::kChunk}}));
            QCOMPARE(f.recorder.log, messages({1, 2}));
        }
    }

    // Pulls while a request is out add exactly one request after its reply.
    void pullDuringFetchAsksOnceMore()
    {
        Fixture f;
        f.host.bytes = ownerLine(1);
        f.feed.followAgentSession(QStringLiteral("conv"));
        f.host.answerAll();
        f.host.asked.clear();
        f.feed.pull();
        f.feed.pull();
        f.feed.pull();
        QCOMPARE(f.host.pending.size(), size_t(1));
        f.host.answerOne();
        QCOMPARE(f.host.pending.size(), size_t(1));
        f.host.answerOne();
        QVERIFY(f.host.pending.empty());
        QCOMPARE(f.host.asked.size(), 2);
    }

    // A reply that comes after stop changes nothing; a later follow of the same agent
    // session goes on from the kept offset and polls again.
    void stopDuringFetch()
    {
        Fixture f;
        f.feed.pollInterval = 0.05;
        f.host.bytes = ownerLine(1);
        f.feed.followAgentSession(QStringLiteral("conv"));
        f.host.answerAll();
        QVERIFY(f.feed.isPolling());
        const std::optional<qint64> kept = f.feed.offset();
        f.host.bytes += ownerLine(2);
        f.feed.pull();
        f.feed.stop();
        QVERIFY(!f.feed.isPolling());
        f.host.answerAll();
        QCOMPARE(f.feed.offset(), kept);
        QCOMPARE(f.recorder.log, messages({1}));
        QTest::qWait(150);
        QVERIFY(f.host.pending.empty()); // no timer any more

        f.host.asked.clear();
        f.feed.followAgentSession(QStringLiteral("conv"));
        QVERIFY(f.feed.isPolling());
        QCOMPARE(f.host.asked, (QList<Request>{{*kept, HostTranscriptFeed::kChunk}}));
        f.host.answerAll();
        QCOMPARE(f.recorder.log, messages({1, 2}));
    }

    // Failures and a session without a transcript show nothing; the timer keeps asking,
    // and once the host answers the transcript is read.
    void failuresKeepPolling_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("offline") << "offline";
        QTest::newRow("host error") << "host";
        QTest::newRow("no transcript yet") << "no path";
    }
    void failuresKeepPolling()
    {
        QFETCH(QString, trouble);
        Fixture f;
        f.feed.pollInterval = 0.05;
        f.host.bytes = ownerLine(1);
        if (trouble == "no path")
            f.host.path.reset();
        else
            f.host.failure = HostClient::RequestError{trouble == "host" ? HostClient::RequestError::Kind::host
                                                                        : HostClient::RequestError::Kind::offline,
                                                      QStringLiteral("no")};
        f.feed.followAgentSession(QStringLiteral("conv"));
        f.host.answerAll();
        QVERIFY(QTest::qWaitFor([&] { return !f.host.pending.empty(); }, 2000));
        f.host.answerAll();
        QCOMPARE(f.recorder.log, QStringList{});
        QCOMPARE(f.feed.offset(), std::nullopt);
        for (const Request &request : f.host.asked)
            QCOMPARE(request, Request(0, 0));

        f.host.failure.reset();
        f.host.path = QStringLiteral("/host/t.jsonl");
        QVERIFY(QTest::qWaitFor([&] { return !f.host.pending.empty(); }, 2000));
        f.host.answerAll();
        QCOMPARE(f.recorder.log, messages({1}));
        f.feed.stop();
    }

    // Through a session's host binding: the request names the session in upper case and
    // the range; without a link every fetch fails offline at once.
    void sessionFetch()
    {
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        const QUuid id = QUuid::fromString(QStringLiteral("5a1b2c3d-0000-4000-8000-00000000abcd"));
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")), id);
        session.setHostBinding(HostSessionBinding{&link, id});
        session.setAgentSessionID(QStringLiteral("conv"));
        const qint64 size = ownerLine(1).size();
        client.replies.push_back(ScriptedHostClient::ok(
            {{"path", "/h/t.jsonl"}, {"size", size}, {"offset", 0}, {"data", ""}, {"eof", true}}));
        client.replies.push_back(ScriptedHostClient::ok({{"path", "/h/t.jsonl"},
                                                         {"size", size},
                                                         {"offset", 0},
                                                         {"data", HostBase64::encode(ownerLine(1))},
                                                         {"eof", true}}));
        HostTranscriptFeed feed(&session);
        feed.pollInterval = 0;
        ChatFeedRecorder recorder;
        recorder.wire(feed);
        feed.follow(&session);
        QTRY_COMPARE(recorder.log, messages({1}));
        QCOMPARE(client.sent.size(), 2);
        QCOMPARE(client.sent[0].method, QStringLiteral("session.transcript"));
        QCOMPARE(client.sent[0].params,
                 (QJsonObject{{"session", "5A1B2C3D-0000-4000-8000-00000000ABCD"}, {"offset", 0}, {"max", 0}}));
        QCOMPARE(client.sent[1].params,
                 (QJsonObject{{"session", "5A1B2C3D-0000-4000-8000-00000000ABCD"}, {"offset", 0}, {"max", 512 * KiB}}));

        // The binding's link or the binding gone: the fetch fails offline within the
        // call and nothing is sent.
        const HostTranscriptFeed::Fetch fetch = HostTranscriptFeed::sessionFetch(&session);
        auto *gone = new HostProjectLink;
        gone->setClient(&client);
        session.setHostBinding(HostSessionBinding{gone, id});
        delete gone;
        for (int round = 0; round < 2; ++round) {
            std::optional<HostClient::Reply> reply;
            fetch(0, 0, [&reply](const HostClient::Reply &r) { reply = r; });
            QVERIFY(reply && reply->error);
            QCOMPARE(reply->error->kind, HostClient::RequestError::Kind::offline);
            session.setHostBinding(std::nullopt);
        }
        QCOMPARE(client.sent.size(), 2);
    }
};

QRVN_TEST(HostTranscriptFeedTest)
#include "HostTranscriptFeedTest.moc"
