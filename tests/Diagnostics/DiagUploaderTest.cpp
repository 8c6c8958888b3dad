#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"
#include "DiagProbe.h"
#include "DiagUploadSupport.h"
#include "FloodHttpServer.h"
#include "LoopbackHttpServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <mutex>
#include <sys/stat.h>

namespace TestFile_DiagUploaderTest {

namespace {
// A whole second in UTC, because the state file keeps whole seconds: a watermark of T reads back
// equal to T. Tests that need fractions add milliseconds to it.
const QDateTime T = QDateTime(QDate(2030, 1, 15), QTime(12, 0), Qt::UTC);

// Adds a build number and commit to the shared context, so the exact envelope text below shows
// both with values instead of null.
DiagUploadContext fixedContext()
{
    DiagUploadContext context = DiagUploadSupport::fixedContext();
    context.build = 42;
    context.buildCommit = QStringLiteral("c0ffee");
    return context;
}

// An empty proc leaves the key out altogether instead of storing an empty value, so the event goes
// out with "details":{}. The first test expects such an event to travel with the "app" mode.
DiagEvent makeEvent(const QDateTime &ts, DiagLevel level, const QString &kind, const QString &message,
                    const QString &proc)
{
    DiagDetails details;
    if (!proc.isEmpty())
        details.insert(QStringLiteral("proc"), proc);
    return DiagEvent(ts, level, kind, QStringLiteral("App"), message, details);
}

// Turns the variant into one line that QCOMPARE can compare and print. Sent with id 17 and 4
// events gives "sent 17 4"; without an id it gives "sent none 4". Failures keep their message
// after the seven characters of "failed ", which transportErrors cuts off again.
QString describe(const DiagUploader::Outcome &outcome)
{
    if (const auto *sent = std::get_if<DiagUploader::Sent>(&outcome))
        return QStringLiteral("sent %1 %2").arg(sent->id ? QString::number(*sent->id) : QStringLiteral("none")).arg(sent->events);
    if (const auto *failed = std::get_if<DiagUploader::Failed>(&outcome))
        return QStringLiteral("failed ") + failed->message;
    // std::get throws when the variant holds another alternative, so this relies on both checks
    // above having returned for Sent and Failed.
    switch (std::get<DiagUploader::Quiet>(outcome)) {
    case DiagUploader::Quiet::disabled: return QStringLiteral("disabled");
    case DiagUploader::Quiet::notDue: return QStringLiteral("not due");
    case DiagUploader::Quiet::busy: return QStringLiteral("busy");
    case DiagUploader::Quiet::nothingToSend: return QStringLiteral("nothing to send");
    }
    // Reached just for a value outside the enumerators; the empty text matches no outcome that a
    // test expects.
    return {};
}

// One uploader of one mode over a real store in its own folder, with a clock and switch
// the test sets.
struct UploadRig
{
    // What the uploader's callbacks read. It is held by shared_ptr and copied into each lambda
    // that needs it, so it lives as long as the last of them.
    struct Controls
    {
        // Guards both fields below, as the callbacks may read them on another thread while the
        // test changes them.
        std::mutex lock;
        QDateTime now = T;
        bool enabled = true;
    };
    std::shared_ptr<Controls> controls = std::make_shared<Controls>();
    // Stays empty when the test passes in a shared store; the pointer below is the one to use in
    // either case.
    std::unique_ptr<DiagStore> ownStore;
    DiagStore *store = nullptr;
    QString mode;
    // Declared last so that it is destroyed first: its callback holds a raw pointer to the store,
    // which must still exist while the uploader does.
    std::unique_ptr<DiagUploader> uploader;

    // An empty transport leaves the uploader to send by itself, which the tests with a loopback
    // server rely on. A shared store isn't owned and must outlive the rig; the folder is then
    // ignored.
    UploadRig(const QString &folder, const QString &mode, const QUrl &endpoint,
              DiagUploader::Transport transport = {}, DiagStore *shared = nullptr)
        : mode(mode)
    {
        if (shared) {
            store = shared;
        } else {
            ownStore = std::make_unique<DiagStore>(folder + QStringLiteral("/diag"), DiagStore::defaultDailyCapBytes, false);
            store = ownStore.get();
        }
        // The lambdas take copies of the pointer, the controls and the mode instead of capturing
        // this, so they don't depend on the rig object itself.
        DiagStore *s = store;
        auto c = controls;
        uploader = std::make_unique<DiagUploader>(
            [s]() -> DiagStore & { return *s; }, [mode] { return mode; },
            [c] {
                std::lock_guard guard(c->lock);
                return c->enabled;
            },
            [] { return fixedContext(); }, std::move(transport),
            [c] {
                std::lock_guard guard(c->lock);
                return c->now;
            },
            endpoint);
    }
    // Takes effect the next time the uploader asks for the time. The clock may also be set
    // backwards, which switchedOffAndSkipping does.
    void setNow(const QDateTime &now)
    {
        std::lock_guard guard(controls->lock);
        controls->now = now;
    }
    void setEnabled(bool enabled)
    {
        std::lock_guard guard(controls->lock);
        controls->enabled = enabled;
    }
    // Flushes after the event so that a run started next finds it, whatever the store's own
    // writing schedule. A test that adds many events can call store->append directly and let one
    // last call here flush them together.
    void append(const DiagEvent &event)
    {
        store->append(event);
        store->flush();
    }

    // Carries the outcome from the completion to the waiting test. Both sides share ownership, so
    // a completion that comes after wait has given up still writes to a living object.
    struct Pending
    {
        std::mutex lock;
        std::optional<DiagUploader::Outcome> outcome;
    };
    // Returns without waiting for the outcome, which lets a test act while an upload is under way;
    // pass the result to wait to collect it. A forced run goes ahead even when the day's upload is
    // already done or a back-off is still running.
    std::shared_ptr<Pending> start(bool force)
    {
        auto pending = std::make_shared<Pending>();
        uploader->run(force, [pending](DiagUploader::Outcome outcome) {
            std::lock_guard guard(pending->lock);
            pending->outcome = outcome;
        });
        return pending;
    }
    // Polls until the completion has stored an outcome, and keeps the event loop turning
    // meanwhile. After 70 seconds it returns "(no outcome)", a text describe never produces, so a
    // hung run shows up as a failed comparison.
    static QString wait(const std::shared_ptr<Pending> &pending)
    {
        // Locks anew for each poll and lets go in between; holding the lock throughout would keep
        // the completion from ever storing its outcome.
        const auto done = [&pending] {
            std::lock_guard guard(pending->lock);
            return pending->outcome.has_value();
        };
        if (!QTest::qWaitFor(done, 70000))
            return QStringLiteral("(no outcome)");
        std::lock_guard guard(pending->lock);
        return describe(*pending->outcome);
    }
    // Start and wait in one step, for tests that have nothing to do while the upload is under way.
    QString run(bool force) { return wait(start(force)); }

    // Depends on the mode, so two rigs over the same store have separate state files.
    QString statePath() const { return uploader->stateURL(mode); }
    // A missing or undecodable file reads as a default state, so this can't tell "never written"
    // from "fresh". Tests that care check that the file exists.
    DiagUploadState state() const { return DiagUploadState::load(statePath()).value_or(DiagUploadState()); }
    // Seeds the state before a run, creating the store's directory first in case nothing has been
    // written there yet. A failing QVERIFY leaves this helper alone: the test is marked as failed,
    // but its caller goes on.
    void writeState(const DiagUploadState &state) const
    {
        QDir().mkpath(store->directory());
        QFile file(statePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(state.encode());
    }
};

// A file that can't be opened gives the same empty result as an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A body that doesn't unzip or parse ends up as an empty object, so a broken upload fails the
// comparison of messages instead of stopping the test.
QJsonObject bodyOf(const LoopbackHttpServer::Request &request)
{
    return QJsonDocument::fromJson(DiagUploadSupport::gunzip(request.body)).object();
}

// Keeps the order of the envelope, so comparing the list checks the order of the events as well as
// which ones were sent.
QStringList messagesOf(const QJsonObject &envelope)
{
    QStringList messages;
    for (const QJsonValue &event : envelope.value(QStringLiteral("events")).toArray())
        messages << event.toObject().value(QStringLiteral("message")).toString();
    return messages;
}
}

// The uploader against a loopback web service, with real stores, locks and gzip.
class DiagUploaderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each mode sends its own processes' events; the body is the exact envelope.
    void firstUploadOfEachMode()
    {
        LoopbackHttpServer server;
        // One answer for each of the two uploads, taken in order: the app run gets an id, the host
        // run an empty body.
        server.script = {{200, "{\"id\":17}"}, {200, QByteArray()}};
        const QString folder = TestHome::makeDir(QStringLiteral("upload-first"));
        UploadRig app(folder, QStringLiteral("app"), server.url(QStringLiteral("/api/diagnostics/upload/")));
        // Eight events with the two modes interleaved. App, bridge, cli and the one without a proc
        // belong to "app", the three host ones to "host", and the last lies 5 seconds past the
        // period's end and belongs to neither upload.
        app.append(makeEvent(T.addSecs(-50), DiagLevel::info, "a_happened", "first /tmp/x", "app"));
        app.append(makeEvent(T.addSecs(-40), DiagLevel::warning, "b_happened", "second", "bridge"));
        app.append(makeEvent(T.addSecs(-35), DiagLevel::info, "d_happened", "host one", "host"));
        app.append(makeEvent(T.addSecs(-30), DiagLevel::error, "c_happened", "third", ""));
        app.append(makeEvent(T.addSecs(-25), DiagLevel::info, "e_happened", "host two", "host-attach"));
        app.append(makeEvent(T.addSecs(-20), DiagLevel::info, "g_happened", "fourth", "cli"));
        app.append(makeEvent(T.addSecs(-15), DiagLevel::info, "f_happened", "host three", "host-bridge"));
        app.append(makeEvent(T.addSecs(5), DiagLevel::info, "later", "after the period", "app"));

        QCOMPARE(app.run(false), QStringLiteral("sent 17 4"));
        QCOMPARE(server.requests.size(), 1);
        const LoopbackHttpServer::Request &request = server.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/api/diagnostics/upload/"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Encoding"), QByteArray("gzip"));
        QByteArray error;
        // Compares the whole text, so key order and number and date formats count too. The period
        // starts at the first event, T - 50 s = 11:59:10, and ends at T. The summary counts this
        // mode's four events and leaves out the host ones.
        QCOMPARE(QString::fromUtf8(DiagUploadSupport::gunzip(request.body, &error)),
                 QStringLiteral(
                     "{\"schema\":1,\"install_id\":\"INSTALL-1\",\"app\":\"Quorvane\",\"channel\":\"stable\","
                     "\"app_version\":\"1.2.3\",\"build\":42,\"build_commit\":\"c0ffee\",\"os_version\":\"6.1.0\","
                     "\"mode\":\"app\",\"period_start\":\"2030-01-15T11:59:10.000Z\",\"period_end\":\"2030-01-15T12:00:00.000Z\","
                     "\"summary\":{\"errors\":1,\"warnings\":1,\"crashes\":0,\"hangs\":0,\"by_kind\":{\"a_happened\":1,"
                     "\"b_happened\":1,\"c_happened\":1,\"g_happened\":1},\"truncated\":false},\"events\":["
                     "{\"ts\":\"2030-01-15T11:59:10.000Z\",\"level\":\"info\",\"kind\":\"a_happened\",\"subsystem\":\"App\","
                     "\"message\":\"first /tmp/x\",\"details\":{\"proc\":\"app\"}},"
                     "{\"ts\":\"2030-01-15T11:59:20.000Z\",\"level\":\"warning\",\"kind\":\"b_happened\",\"subsystem\":\"App\","
                     "\"message\":\"second\",\"details\":{\"proc\":\"bridge\"}},"
                     "{\"ts\":\"2030-01-15T11:59:30.000Z\",\"level\":\"error\",\"kind\":\"c_happened\",\"subsystem\":\"App\","
                     "\"message\":\"third\",\"details\":{}},"
                     "{\"ts\":\"2030-01-15T11:59:40.000Z\",\"level\":\"info\",\"kind\":\"g_happened\",\"subsystem\":\"App\","
                     "\"message\":\"fourth\",\"details\":{\"proc\":\"cli\"}}],\"attachments\":[]}"));
        // Needs the call above to have filled in the error text; gzip must have had nothing to say
        // about the stream.
        QVERIFY2(error.isEmpty(), error.constData());

        // The fields not set here must have their defaults, so the comparison also proves that no
        // failure, budget or next attempt was stored. The watermark is the end of the period, not
        // the time of the last event sent (T - 20 s).
        DiagUploadState sent;
        sent.watermark = T;
        sent.lastSuccess = T;
        sent.lastAttempt = T;
        sent.lastUploadID = 17;
        QCOMPARE(app.state(), sent);
        // Kept to show that the host upload leaves the app's state file untouched, byte for byte.
        const QByteArray appFile = readFile(app.statePath());

        // Reads the same store as the app rig, which is declared earlier and so is destroyed
        // later, as the shared store requires.
        UploadRig host(folder, QStringLiteral("host"), server.url(QStringLiteral("/api/diagnostics/upload/")), {},
                       app.store);
        // The app upload's watermark is already at T, yet the three older host events still go
        // out, as the host mode has a watermark of its own.
        QCOMPARE(host.run(false), QStringLiteral("sent none 3"));
        const QJsonObject hostBody = bodyOf(server.requests.at(1));
        QCOMPARE(hostBody.value(QStringLiteral("mode")).toString(), QStringLiteral("host"));
        QCOMPARE(messagesOf(hostBody), (QStringList {"host one", "host two", "host three"}));
        QVERIFY(host.statePath().endsWith(QStringLiteral("/upload-state-host.json")));
        QCOMPARE(readFile(app.statePath()), appFile);

        // The uploader records its own events in the process's log, not in the rig's store. The
        // last one belongs to the host run because that ran last.
        const QList<DiagEvent> logged = DiagProbe::eventsOfKind(QStringLiteral("diagnostics_uploaded"));
        QVERIFY(!logged.isEmpty());
        QCOMPARE(logged.last().details().value(QStringLiteral("events")), QStringLiteral("3"));
        // A missing key reads as an empty string, which is what an upload without an id should
        // give.
        QCOMPARE(logged.last().details().value(QStringLiteral("id")), QString());
        QCOMPARE(logged.last().details().value(QStringLiteral("mode")), QStringLiteral("host"));
    }

    // An id counts just when the body is an object with an integer under "id"; any other 2xx still
    // counts as sent, with no id. The failing rows expect 3, the id that the test puts in the
    // state beforehand.
    void answers_data()
    {
        QTest::addColumn<LoopbackHttpServer::Answer>("answer");
        QTest::addColumn<QString>("outcome"); // a trailing * matches any rest
        QTest::addColumn<qint64>("uploadID"); // -1: none in the state
        QTest::addColumn<qint64>("failures");
        QTest::newRow("2xx with an integer id") << LoopbackHttpServer::Answer {200, "{\"id\":5}"} << "sent 5 1" << qint64(5) << qint64(0);
        QTest::newRow("2xx that is no object") << LoopbackHttpServer::Answer {201, "[5]"} << "sent none 1" << qint64(-1) << qint64(0);
        QTest::newRow("2xx with a text id") << LoopbackHttpServer::Answer {200, "{\"id\":\"5\"}"} << "sent none 1" << qint64(-1) << qint64(0);
        // A fraction must not be cut down to 1 and stored as if it were the id.
        QTest::newRow("2xx with a fraction") << LoopbackHttpServer::Answer {200, "{\"id\":1.5}"} << "sent none 1" << qint64(-1) << qint64(0);
        QTest::newRow("2xx without a body") << LoopbackHttpServer::Answer {204, QByteArray()} << "sent none 1" << qint64(-1) << qint64(0);
        QTest::newRow("500") << LoopbackHttpServer::Answer {500, "oops"} << "failed HTTP 500" << qint64(3) << qint64(1);
        LoopbackHttpServer::Answer dropped;
        dropped.drop = true;
        QTest::newRow("connection dropped") << dropped << "failed *" << qint64(3) << qint64(1);
    }
    void answers()
    {
        QFETCH(LoopbackHttpServer::Answer, answer);
        QFETCH(QString, outcome);
        QFETCH(qint64, uploadID);
        QFETCH(qint64, failures);
        LoopbackHttpServer server;
        // The fallback answers any number of requests the same way, so the outcome doesn't depend
        // on how many are made.
        server.fallback = answer;
        // The row's name goes into the folder's, so one row doesn't start from the state another
        // row left.
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-answer-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-')),
                      QStringLiteral("app"), server.url(QStringLiteral("/api/diagnostics/upload/")));
        // An earlier id of 3 tells two cases apart that would look alike in a fresh state: a
        // success without a usable id clears it, while a failure leaves it as it was.
        DiagUploadState before;
        before.lastUploadID = 3;
        rig.writeState(before);
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        const QString got = rig.run(true);
        // Words for a dropped connection come from the network client and may vary, so "failed *"
        // checks just the "failed " in front and that no HTTP status is claimed.
        if (outcome.endsWith(QLatin1Char('*'))) {
            QVERIFY2(got.startsWith(outcome.chopped(1)) && !got.contains(QStringLiteral("HTTP")), qPrintable(got));
            // "failed *" has 8 characters, so the outcome needs at least two characters of
            // explanation after "failed ".
            QVERIFY(got.size() > outcome.size()); // the client's own words
        } else {
            QCOMPARE(got, outcome);
        }
        const DiagUploadState state = rig.state();
        QCOMPARE(state.lastUploadID, uploadID < 0 ? std::nullopt : std::optional<qint64>(uploadID));
        QCOMPARE(state.failures, failures);
        // The seeded state has no watermark, so one being there means that this run set it, which
        // only a success may do.
        QCOMPARE(state.watermark.has_value(), failures == 0);
        if (failures > 0)
            QCOMPARE(QStringLiteral("failed ") + *state.lastError, got);
    }

    // A service that takes the upload and pours back an endless answer: the upload counts
    // as sent (its id unknown), and the answer is cut off early, not held to its end.
    void floodedAnswerIsCutOff_data()
    {
        FloodHttpServer::addRows();
    }
    // The status alone makes the upload a success. An answer that is cut off yields no id, hence
    // "none" even though the event is counted.
    void floodedAnswerIsCutOff()
    {
        QFETCH(bool, announce);
        FloodHttpServer server(announce);
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-flood-%1").arg(announce)), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QCOMPARE(rig.run(true), QStringLiteral("sent none 1"));
        QVERIFY2(server.wasCutOffEarly(), qPrintable(QString::number(server.sent())));
    }

    // What the transport reports without an HTTP answer.
    void transportErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // empty: none
        QTest::addColumn<QString>("outcome");
        QTest::newRow("no status, no words") << 0 << "" << "failed no response";
        QTest::newRow("no status, the client's words") << 0 << "Host unreachable" << "failed Host unreachable";
        QTest::newRow("500 whatever the words") << 500 << "boom" << "failed HTTP 500";
    }
    void transportErrors()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, outcome);
        // Declared before the rig because the transport holds a reference to it and must not
        // outlive it.
        int calls = 0;
        // The transport below replaces the network, so nothing is sent to the URL. The folder name
        // takes the status and the length of the words, which differ between the rows: 0-0, 0-16
        // and 500-4.
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-transport-%1-%2").arg(status).arg(error.size())), QStringLiteral("app"),
                      QUrl(QStringLiteral("http://127.0.0.1:9/")),
                      [&calls, status, error](const DiagUploader::Request &, DiagUploader::TransportCompletion done) {
                          ++calls;
                          // Completes before the transport call has returned, so the uploader has
                          // to cope with an answer that comes at once.
                          done(status, std::nullopt, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
                      });
        QCOMPARE(rig.run(true), outcome);
        QCOMPARE(calls, 1);
        // mid(7) removes "failed " and leaves the bare message, which is what the state stores.
        QCOMPARE(rig.state().lastError, std::optional<QString>(outcome.mid(7)));
    }

    // Consecutive failures back off to six hours; consecutive 413s shrink the budget to
    // its floor; one success clears both.
    void failureLadders_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<qint64>>("budgets"); // after each failure; 0: none
        QTest::newRow("500") << 500 << QList<qint64>(7, 0);
        // Each 413 halves the budget until the floor stops it: half of 327680 would be 163840, so
        // 262144 is used and then stays. The list's length also sets how many failures the test
        // causes.
        QTest::newRow("413") << 413 << QList<qint64> {2621440, 1310720, 655360, 327680, 262144, 262144, 262144};
    }
    void failureLadders()
    {
        QFETCH(int, status);
        QFETCH(QList<qint64>, budgets);
        LoopbackHttpServer server;
        server.fallback = {status, QByteArray("no")};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-ladder-%1").arg(status)), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QList<qint64> delays;
        QList<qint64> seenBudgets;
        // The clock stays at T throughout, so each delay is measured from the same moment. The
        // runs are forced because the back-off would otherwise hold back the second one.
        for (int i = 0; i < budgets.size(); ++i) {
            QCOMPARE(rig.run(true), QStringLiteral("failed HTTP %1").arg(status));
            const DiagUploadState state = rig.state();
            QCOMPARE(state.failures, i + 1);
            QCOMPARE(state.lastAttempt, std::optional<QDateTime>(T));
            delays << T.secsTo(*state.nextAttempt);
            seenBudgets << state.budgetBytes.value_or(0);
            // Without a watermark the same event stays unsent and is offered again by the next
            // run.
            QVERIFY(!state.watermark);
            // The budget bounds the compressed body that goes out.
            QVERIFY(server.requests.last().body.size() <= (i == 0 ? DiagUploader::maxBodyBytes : budgets.at(i - 1) ? budgets.at(i - 1) : DiagUploader::maxBodyBytes));
        }
        // The delay doubles from 900 seconds: the sixth would be 28800 and is held at 21600, six
        // hours. Both statuses share this ladder; just the budgets differ.
        QCOMPARE(delays, (QList<qint64> {900, 1800, 3600, 7200, 14400, 21600, 21600}));
        QCOMPARE(seenBudgets, budgets);
        // The last logged failure is the seventh of this row. The check for an empty list comes
        // first because last() may not be called on one.
        const QList<DiagEvent> logged = DiagProbe::eventsOfKind(QStringLiteral("diagnostics_upload_failed"));
        QVERIFY(!logged.isEmpty());
        QCOMPARE(logged.last().message(), QStringLiteral("daily diagnostics upload failed: HTTP %1").arg(status));
        QCOMPARE(logged.last().details().value(QStringLiteral("failures")), QStringLiteral("7"));

        server.fallback = {200, QByteArray()};
        // T + 60 s lies well before the next attempt at T + 21600 s, so this also shows that a
        // forced run doesn't wait for the back-off to end.
        rig.setNow(T.addSecs(60));
        QCOMPARE(rig.run(true), QStringLiteral("sent none 1"));
        const DiagUploadState cleared = rig.state();
        QCOMPARE(cleared.failures, 0);
        QVERIFY(!cleared.budgetBytes && !cleared.nextAttempt && !cleared.lastError);
    }

    // While an answer is pending the lock stays held: a second run is busy. An event
    // recorded meanwhile lies after the period and goes with the next upload.
    void secondRunWhileAnAnswerIsPending()
    {
        LoopbackHttpServer server;
        // The first answer is held back, which leaves time for a second run while the first still
        // has the lock.
        server.script = {{200, "{\"id\":1}", 1500}, {200, "{\"id\":2}"}};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-pending")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "before", "app"));
        const auto first = rig.start(true);
        // Once the request has arrived the first run surely holds the lock. Without this wait the
        // second run might get there first.
        QTRY_COMPARE(server.requests.size(), 1);

        // Written by the completion without a lock, unlike Pending, because sendNow is expected to
        // deliver on the thread that called it. The comparison of deliveredOn below checks just
        // that.
        std::optional<DiagUploader::Outcome> second;
        QThread *deliveredOn = nullptr;
        rig.uploader->sendNow([&](DiagUploader::Outcome outcome) {
            second = outcome;
            deliveredOn = QThread::currentThread();
        });
        QTRY_VERIFY(second.has_value());
        QCOMPARE(describe(*second), QStringLiteral("busy"));
        QCOMPARE(deliveredOn, QThread::currentThread());
        rig.append(makeEvent(T.addSecs(1), DiagLevel::info, "x", "during", "app"));

        QCOMPARE(UploadRig::wait(first), QStringLiteral("sent 1 1"));
        QCOMPARE(messagesOf(bodyOf(server.requests.at(0))), QStringList {"before"});
        // Moves the end of the next period past T + 1 s, where the event "during" lies; with the
        // clock still at T it would be left out again.
        rig.setNow(T.addSecs(10));
        QCOMPARE(rig.run(true), QStringLiteral("sent 2 1"));
        QCOMPARE(messagesOf(bodyOf(server.requests.at(1))), QStringList {"during"});
    }

    // The "diagnostics_uploaded" event of a success is recorded after the period, so the
    // process's own log carries it in the next upload.
    void uploadedEventTravelsWithTheNextUpload()
    {
        LoopbackHttpServer server;
        server.fallback = {200, "{\"id\":9}"};
        // Uses the process's own log and its own mode, since that is where the uploader records
        // "diagnostics_uploaded". With a shared store the folder argument is unused, so it is
        // empty.
        DiagStore &store = Diag::store();
        UploadRig rig(QString(), DiagUploader::uploadMode(Diag::processRawValue(Diag::process())),
                      server.url(QStringLiteral("/api/diagnostics/upload/")), {}, &store);
        // The events of the real log carry the real time, so the rig's clock has to follow it here
        // instead of T.
        rig.setNow(QDateTime::currentDateTimeUtc());
        // Just the first seven characters are compared, because the number of events depends on
        // what else the process has logged so far.
        QCOMPARE(rig.run(true).left(7), QStringLiteral("sent 9 "));
        // Periods end on whole seconds: the next one ends past the event.
        rig.setNow(QDateTime::currentDateTimeUtc().addSecs(1));
        QCOMPARE(rig.run(true).left(7), QStringLiteral("sent 9 "));
        QStringList kinds;
        for (const QJsonValue &event : bodyOf(server.requests.at(1)).value(QStringLiteral("events")).toArray())
            kinds << event.toObject().value(QStringLiteral("kind")).toString();
        QVERIFY2(kinds.contains(QStringLiteral("diagnostics_uploaded")), qPrintable(kinds.join(' ')));
    }

    // Another process holding the mode's lock: busy, nothing sent, nothing written.
    void lockHeldByAnotherProcess()
    {
        LoopbackHttpServer server;
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-locked")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        // The folder has to exist before the other process starts: opening the lock file there
        // creates the file but not its folder.
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QProcess holder;
        QVERIFY(DiagUploadSupport::holdLockElsewhere(holder, rig.store->directory() + QStringLiteral("/upload-app.lock")));
        QCOMPARE(rig.run(true), QStringLiteral("busy"));
        QCOMPARE(rig.run(false), QStringLiteral("busy"));
        QVERIFY(server.requests.isEmpty());
        // Being busy is neither an attempt nor a failure, so no back-off starts, and the unforced
        // run further down can go ahead at once.
        QVERIFY(!QFile::exists(rig.statePath()));
        holder.kill();
        // The system releases the lock when the holding process ends, so the test waits for that
        // end before it tries again.
        QVERIFY(holder.waitForFinished());
        QCOMPARE(rig.run(false), QStringLiteral("sent none 1"));
        // The lock file stays after the run and names the process that last took the lock. The
        // comparison covers its whole content.
        QCOMPARE(readFile(rig.store->directory() + QStringLiteral("/upload-app.lock")),
                 QByteArray("pid ") + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    }

    // The timer's runs: one upload a day; a day without events sends nothing but counts
    // as done; a forced run still posts an empty envelope.
    void dailyRuns()
    {
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-daily")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "day one", "app"));
        QCOMPARE(rig.run(false), QStringLiteral("sent none 1"));
        rig.append(makeEvent(T.addSecs(100), DiagLevel::info, "x", "day two", "app"));
        // One second short of a day after the success at T; exactly 86400 seconds counts as due,
        // as the next step shows.
        rig.setNow(T.addSecs(86399));
        QCOMPARE(rig.run(false), QStringLiteral("not due"));
        QCOMPARE(server.requests.size(), 1);
        rig.setNow(T.addSecs(86400));
        QCOMPARE(rig.run(false), QStringLiteral("sent none 1"));
        QCOMPARE(messagesOf(bodyOf(server.requests.at(1))), QStringList {"day two"});

        // Starts from a failure to show what a quiet day clears. The clock is then set to two days
        // and 900 seconds after T, a full day past the last success and past the first back-off
        // delay of 900 seconds.
        DiagUploadState failed = rig.state();
        failed.recordFailure(T.addSecs(86400), QStringLiteral("HTTP 500"));
        failed.budgetBytes = 655360;
        failed.lastUploadID = 4;
        rig.writeState(failed);
        rig.setNow(T.addSecs(2 * 86400 + 900));
        QCOMPARE(rig.run(false), QStringLiteral("nothing to send"));
        QCOMPARE(server.requests.size(), 2);
        // The expected state after a day without events: failure count, error, next attempt and
        // budget are gone and the dates have moved on. The id of the last real upload stays,
        // because nothing was uploaded.
        DiagUploadState quiet;
        quiet.watermark = quiet.lastSuccess = quiet.lastAttempt = T.addSecs(2 * 86400 + 900);
        quiet.lastUploadID = 4;
        QCOMPARE(rig.state(), quiet);

        // Just 100 seconds later, so a timed run would not be due; forcing it posts an envelope
        // without events.
        rig.setNow(T.addSecs(2 * 86400 + 1000));
        QCOMPARE(rig.run(true), QStringLiteral("sent none 0"));
        const QJsonObject empty = bodyOf(server.requests.at(2));
        QCOMPARE(empty.value(QStringLiteral("events")).toArray().size(), 0);
        // Without events the period starts at the watermark: T plus two days and 900 seconds is
        // 12:15 on 17 January.
        QCOMPARE(empty.value(QStringLiteral("period_start")).toString(), QStringLiteral("2030-01-17T12:15:00.000Z"));
    }

    // Switched off, a run sends nothing and moves the watermark; switching (either way)
    // skips what was recorded before the switch.
    void switchedOffAndSkipping()
    {
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-off")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "while off", "app"));
        // Turned off after the event was recorded, so the event is waiting when the run finds the
        // upload disabled.
        rig.setEnabled(false);
        QCOMPARE(rig.run(false), QStringLiteral("disabled"));
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T));
        rig.setNow(T.addSecs(100));
        // Forcing a run does not override the switch; the watermark moves on here too.
        QCOMPARE(rig.run(true), QStringLiteral("disabled"));
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T.addSecs(100)));
        // A disabled run is expected not to create the lock file at all.
        QVERIFY(!QFile::exists(rig.store->directory() + QStringLiteral("/upload-app.lock")));

        rig.setEnabled(true);
        rig.setNow(T.addSecs(200));
        rig.uploader->skipUnsent();
        // skipUnsent reports nothing back, so the test polls the state file until the new
        // watermark appears.
        QTRY_COMPARE(rig.state().watermark, std::optional<QDateTime>(T.addSecs(200)));
        // An earlier clock never moves the watermark back (the disabled run, queued behind
        // the skip, does the same and tells when both are done).
        rig.setNow(T.addSecs(50));
        rig.uploader->skipUnsent();
        rig.setEnabled(false);
        QCOMPARE(rig.run(false), QStringLiteral("disabled"));
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T.addSecs(200)));
        rig.setEnabled(true);
        // Recorded now but dated T + 150 s, below the watermark of T + 200 s. It is the event's
        // own time that decides, not when it was appended.
        rig.append(makeEvent(T.addSecs(150), DiagLevel::info, "x", "before the switch", "app"));
        rig.append(makeEvent(T.addSecs(250), DiagLevel::info, "x", "after the switch", "app"));
        rig.setNow(T.addSecs(300));
        QCOMPARE(rig.run(true), QStringLiteral("sent none 1"));
        QCOMPARE(messagesOf(bodyOf(server.requests.at(0))), QStringList {"after the switch"});
        // The three disabled runs above sent nothing, so the one request belongs to the last run.
        QVERIFY(server.requests.size() == 1);
    }

    // The state file keeps whole seconds. An upload, or a switch of the upload, within a
    // second: every event is sent once, none recorded while the upload was off.
    void withinASecond_data()
    {
        QTest::addColumn<QString>("first"); // what happens in the event's second
        QTest::addColumn<QStringList>("sent");
        // The first upload's period ends at T, before the event at T + 300 ms, so that event has
        // to go with the second upload instead of being lost.
        QTest::newRow("uploaded") << "upload" << QStringList {"earlier that second", "later"};
        QTest::newRow("switched on") << "switch on" << QStringList {"later"};
        // A run in the switch's own second ends its period before the watermark the switch
        // left: its success took the watermark back over what was recorded while off.
        QTest::newRow("switched on, then sent at once") << "switch on, send now" << QStringList {"later"};
        QTest::newRow("switched on, then the timer in that second") << "switch on, timer" << QStringList {"later"};
    }
    void withinASecond()
    {
        QFETCH(QString, first);
        QFETCH(QStringList, sent);
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        // Makes a folder name of the row's value: spaces become dashes here and the comma is
        // removed on the next line.
        QString folder = QStringLiteral("upload-second-") + QString(first).replace(QLatin1Char(' '), QLatin1Char('-'));
        UploadRig rig(TestHome::makeDir(folder.remove(QLatin1Char(','))), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        const bool uploadFirst = first == QLatin1String("upload");
        rig.setEnabled(uploadFirst);
        // The event lies at 300 ms and the switch or upload at 700 ms of the same second, which is
        // the order that whole seconds in the state file can't express.
        rig.append(makeEvent(T.addMSecs(300), DiagLevel::info, "x", "earlier that second", "app"));
        rig.setNow(T.addMSecs(700));
        if (uploadFirst) {
            // Any number of events is accepted here; the comparison at the end decides whether
            // each was sent exactly once.
            QVERIFY(rig.run(true).startsWith(QStringLiteral("sent none ")));
        } else {
            rig.setEnabled(true);
            rig.uploader->skipUnsent();
            // No state was written before, so the file appearing shows that the skip has finished.
            // A run made now starts from its watermark.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(rig.statePath()), 30000);
            // The clock still stands at T + 700 ms, so this run must neither send the event
            // recorded while off nor move the watermark back over it.
            if (first.endsWith(QLatin1String("send now")))
                QCOMPARE(rig.run(true), QStringLiteral("sent none 0"));
            else if (first.endsWith(QLatin1String("timer")))
                QVERIFY(!rig.run(false).startsWith(QStringLiteral("(no outcome)")));
        }
        rig.append(makeEvent(T.addSecs(5), DiagLevel::info, "x", "later", "app"));
        rig.setNow(T.addSecs(10));
        QVERIFY(rig.run(true).startsWith(QStringLiteral("sent none ")));
        // Gathers the messages of all requests in order, so an event sent twice or not at all
        // shows up whichever upload it went with.
        QStringList messages;
        for (const LoopbackHttpServer::Request &request : std::as_const(server.requests))
            messages << messagesOf(bodyOf(request));
        QCOMPARE(messages, sent);
    }

    // The owner switches the upload off and on again while an answer is on its way: what
    // was recorded in between is never sent, even though the answer then says the upload
    // went through. A watermark that the clock left ahead still comes back with it.
    void switchedWhileAnAnswerIsOnItsWay_data()
    {
        QTest::addColumn<bool>("switched");
        QTest::newRow("switched off and on") << true;
        QTest::newRow("watermark ahead of the clock") << false;
    }
    void switchedWhileAnAnswerIsOnItsWay()
    {
        QFETCH(bool, switched);
        // Shared by the test and the transport. A filled done both marks that the first request
        // has arrived and is the way to answer it.
        struct Held
        {
            std::mutex lock;
            DiagUploader::TransportCompletion done;
            QList<QByteArray> laterBodies;
        };
        auto held = std::make_shared<Held>();
        // The first answer waits for the test's word; later ones come at once.
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-switched-%1").arg(switched)), QStringLiteral("app"),
                      QUrl(QStringLiteral("http://127.0.0.1:9/")),
                      [held](const DiagUploader::Request &request, DiagUploader::TransportCompletion done) {
                          std::unique_lock guard(held->lock);
                          // done stays set after the test has called it, so later requests go on
                          // to be answered at once.
                          if (!held->done) {
                              held->done = std::move(done);
                              return;
                          }
                          held->laterBodies << request.body;
                          // Released first so that the completion does not run while this lock is
                          // held.
                          guard.unlock();
                          done(200, QByteArray(), std::nullopt);
                      });
        // A watermark 400 days ahead, as a clock set wrong would leave it. The event at T - 5 s
        // lies below it and is not sent.
        if (!switched) {
            DiagUploadState ahead;
            ahead.watermark = ahead.lastSuccess = T.addDays(400);
            rig.writeState(ahead);
        }
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "before", "app"));
        const auto first = rig.start(true);
        // Waits until the first request is held; from then on its period is settled and ends at T,
        // whatever the switch does.
        QTRY_VERIFY_WITH_TIMEOUT(([&held] {
                                     std::lock_guard guard(held->lock);
                                     return bool(held->done);
                                 }()),
                                 30000);
        if (switched) {
            rig.setEnabled(false);
            rig.setNow(T.addSecs(10));
            // Two skips: one as the upload goes off at T + 10 s and one as it comes back at T + 30
            // s. The event at T + 20 s lies between them and must not be sent.
            rig.uploader->skipUnsent();
            rig.append(makeEvent(T.addSecs(20), DiagLevel::info, "x", "while off", "app"));
            rig.setNow(T.addSecs(30));
            rig.setEnabled(true);
            rig.uploader->skipUnsent();
            // The second skip must be saved before the answer is released, otherwise the test
            // would not show that the answer leaves the newer watermark alone.
            QTRY_COMPARE_WITH_TIMEOUT(rig.state().watermark, std::optional<QDateTime>(T.addSecs(30)), 30000);
        }
        {
            std::lock_guard guard(held->lock);
            held->done(200, QByteArray("{\"id\":3}"), std::nullopt);
        }
        QCOMPARE(UploadRig::wait(first), switched ? QStringLiteral("sent 3 1") : QStringLiteral("sent 3 0"));
        // After the switch the success must not pull the watermark from T + 30 s back to T, its
        // own period's end. Without a switch it does come back, from T + 400 days to T, or nothing
        // would be sent for that long.
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(switched ? T.addSecs(30) : T));

        rig.append(makeEvent(T.addSecs(40), DiagLevel::info, "x", "later", "app"));
        rig.setNow(T.addSecs(50));
        QCOMPARE(rig.run(true), QStringLiteral("sent none 1"));
        std::lock_guard guard(held->lock);
        // One later body with just the "later" event: neither the one already sent nor the one
        // recorded while off comes again.
        QCOMPARE(held->laterBodies.size(), 1);
        const QJsonObject later = QJsonDocument::fromJson(DiagUploadSupport::gunzip(held->laterBodies.first())).object();
        QCOMPARE(messagesOf(later), QStringList {"later"});
    }

    // A state file that does not decode counts as fresh, and is kept beside the new one.
    // So is anything but a file at its path: a folder there refused every save, and each
    // tick of the timer sent every kept event again.
    void damagedStateIsKeptAside_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("a date with a fraction") << QStringLiteral("fraction");
        QTest::newRow("a folder in its place") << QStringLiteral("folder");
        QTest::newRow("a FIFO in its place") << QStringLiteral("fifo");
    }
    void damagedStateIsKeptAside()
    {
        QFETCH(QString, damage);
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-damaged-") + damage), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QDir().mkpath(rig.store->directory());
        // The half second makes the date undecodable, as the state file keeps whole seconds.
        const QByteArray damaged("{\"failures\":0,\"lastSuccess\":\"2030-01-15T11:59:00.5Z\"}");
        if (damage == QLatin1String("fraction")) {
            QFile file(rig.statePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        } else if (damage == QLatin1String("folder")) {
            // The inner folder makes it non-empty, so it can't simply be removed as an empty one
            // could. It also shows below that the folder was moved with its contents.
            QVERIFY(QDir().mkpath(rig.statePath() + QStringLiteral("/inside")));
        } else {
            // Opening a FIFO for reading normally blocks until something opens it for writing, so
            // a run that just opened the path would hang here.
            QCOMPARE(::mkfifo(QFile::encodeName(rig.statePath()).constData(), 0600), 0);
        }
        QCOMPARE(rig.run(false), QStringLiteral("sent none 1"));
        // The next tick finds the day's upload done.
        rig.append(makeEvent(T.addSecs(5), DiagLevel::info, "x", "two", "app"));
        // One timer period later. This has to be less than a day, as a run 86400 seconds after a
        // success would be due.
        rig.setNow(T.addSecs(DiagUploader::periodSeconds));
        QCOMPARE(rig.run(false), QStringLiteral("not due"));
        QCOMPARE(server.requests.size(), 1);

        // The old content is kept under the same name with ".bad" added. For the FIFO there is no
        // content to compare, so just the outcomes above and the state below are checked.
        const QString aside = rig.statePath() + QStringLiteral(".bad");
        if (damage == QLatin1String("fraction"))
            QCOMPARE(readFile(aside), damaged);
        else if (damage == QLatin1String("folder"))
            QVERIFY(QFileInfo::exists(aside + QStringLiteral("/inside")));
        // Reading the watermark back shows that a proper state file now stands where the damaged
        // one was.
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T));
    }

    // A budget in the state file that no 413 answer leaves (0, below the lowest, above the
    // first, not a number) sends every event of the day. A budget of 0 or a few bytes
    // made the capper drop them all, and the success counted them as sent.
    void damagedBudgetLosesNoEvent_data()
    {
        QTest::addColumn<QByteArray>("budget");
        QTest::newRow("zero") << QByteArray("0");
        QTest::newRow("negative") << QByteArray("-2621440");
        QTest::newRow("one byte") << QByteArray("1");
        QTest::newRow("a byte under the lowest") << QByteArray("262143");
        QTest::newRow("a byte over the first") << QByteArray("2621441");
        QTest::newRow("huge") << QByteArray("9007199254740992");
        QTest::newRow("beyond an exact number") << QByteArray("1e300");
        QTest::newRow("a fraction") << QByteArray("0.5");
        QTest::newRow("text") << QByteArray("\"lots\"");
    }
    void damagedBudgetLosesNoEvent()
    {
        QFETCH(QByteArray, budget);
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-budget")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        QDir().mkpath(rig.store->directory());
        {
            QFile file(rig.statePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Written by hand because DiagUploadState could not hold values such as a text. The
            // last success is 25 hours before T, so the unforced run is due, and the three events
            // lie after the watermark.
            file.write(R"({"failures":0,"lastSuccess":"2030-01-14T11:00:00Z","watermark":"2030-01-14T11:00:00Z",)"
                       R"("budgetBytes":)" + budget + "}");
        }
        rig.append(makeEvent(T.addSecs(-30), DiagLevel::info, "x", "one", "app"));
        rig.append(makeEvent(T.addSecs(-20), DiagLevel::warning, "x", "two", "app"));
        rig.append(makeEvent(T.addSecs(-10), DiagLevel::error, "x", "three", "app"));
        QCOMPARE(rig.run(false), QStringLiteral("sent none 3"));
        QCOMPARE(server.requests.size(), 1);
        const QJsonObject body = bodyOf(server.requests.first());
        QCOMPARE(messagesOf(body), (QStringList {"one", "two", "three"}));
        // Says that the capper dropped nothing, which the count of three events confirms from the
        // other side.
        QCOMPARE(body.value(QStringLiteral("summary")).toObject().value(QStringLiteral("truncated")).toBool(), false);
        QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T));
        QVERIFY(!rig.state().budgetBytes);
    }

    // An answer that trickles in a byte at a time ends at the request's time-out, its
    // status deciding the outcome, and the lock is free again. It held every later run
    // (the settings window's "Send now" among them) busy for as long as it lasted.
    void tricklingAnswerEndsAtTheTimeOut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("taken") << 200 << QStringLiteral("sent none 1");
        QTest::newRow("refused") << 503 << QStringLiteral("failed HTTP 503");
    }
    void tricklingAnswerEndsAtTheTimeOut()
    {
        QFETCH(int, status);
        QFETCH(QString, outcome);
        LoopbackHttpServer server;
        // The complete object is in the first 8 bytes, yet the expected outcome has no id: an
        // answer cut off at the time-out isn't used for one.
        LoopbackHttpServer::Answer slow {status, "{\"id\":1}" + QByteArray(4000, ' ')};
        slow.trickleMs = 50; // 200 s for the whole answer, never 50 ms silent
        server.script = {slow};
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-trickle-%1").arg(status)), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        // Limits the whole request to 1.5 seconds. A limit on silence alone would not end it,
        // because a byte arrives every 50 ms.
        rig.uploader->setRequestTimeoutForTesting(1500);
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QCOMPARE(rig.run(true), outcome);
        rig.setNow(T.addSecs(10));
        // The number is left open: after a 200 the event has been sent and none remains, while
        // after a 503 it goes with this run. Any sent outcome proves that the lock is free.
        QVERIFY(rig.run(true).startsWith(QStringLiteral("sent none ")));
        QCOMPARE(server.requests.size(), 2);
    }

    // A redirect is followed only on the service's origin and only when the client sends
    // the same POST again. After a 301, 302 or 303 the client asked the new address with a
    // GET and no body, and that GET's 200 counted the events as sent: none reached the
    // service, and the watermark passed them.
    void redirects_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("elsewhere");
        QTest::addColumn<QString>("outcome");
        // For these the client may switch to a GET, so the redirect counts as a failure even on
        // the same origin.
        for (const int status : {301, 302, 303})
            QTest::addRow("%d on the same origin", status) << status << false << QStringLiteral("failed HTTP %1").arg(status);
        // 307 and 308 oblige the client to repeat the same method and body, so following them
        // delivers the upload.
        for (const int status : {307, 308}) {
            QTest::addRow("%d on the same origin", status) << status << false << QStringLiteral("sent 8 1");
            QTest::addRow("%d to another origin", status) << status << true << QStringLiteral("failed HTTP %1").arg(status);
        }
    }
    void redirects()
    {
        QFETCH(int, status);
        QFETCH(bool, elsewhere);
        QFETCH(QString, outcome);
        LoopbackHttpServer server;
        LoopbackHttpServer other;
        // Would accept the upload with id 9, so a redirect wrongly followed to the other origin
        // would show in the outcome as well as in the requests.
        other.fallback = {200, "{\"id\":9}"};
        LoopbackHttpServer::Answer moved {status, QByteArray()};
        // The second server listens at a different address, which makes it another origin although
        // the path is the same.
        moved.location = (elsewhere ? other : server).url(QStringLiteral("/api/diagnostics/moved/")).toEncoded();
        server.script = {moved};
        server.fallback = {200, "{\"id\":8}"};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-redirect-%1-%2").arg(status).arg(elsewhere)),
                      QStringLiteral("app"), server.url(QStringLiteral("/api/diagnostics/upload/")));
        rig.append(makeEvent(T.addSecs(-5), DiagLevel::info, "x", "one", "app"));
        QCOMPARE(rig.run(true), outcome);
        QVERIFY(other.requests.isEmpty());
        if (outcome.startsWith(QLatin1String("sent"))) {
            QCOMPARE(server.requests.size(), 2);
            const LoopbackHttpServer::Request &again = server.requests.at(1);
            QCOMPARE(again.method, QByteArray("POST"));
            QCOMPARE(again.path, QByteArray("/api/diagnostics/moved/"));
            // The repeated request must carry the same compressed bytes, not merely some body.
            QCOMPARE(again.body, server.requests.at(0).body);
            QCOMPARE(rig.state().watermark, std::optional<QDateTime>(T));
        } else {
            // A single request shows that the new address was not asked at all, and the missing
            // watermark keeps the event for the next upload.
            QCOMPARE(server.requests.size(), 1);
            QVERIFY(!rig.state().watermark);
            QCOMPARE(rig.state().failures, 1);
        }
    }

    // Over the budget the capper drops the oldest infos; they are not sent later.
    void cappedEventsAreNotResent()
    {
        LoopbackHttpServer server;
        server.fallback = {200, QByteArray()};
        UploadRig rig(TestHome::makeDir(QStringLiteral("upload-capped")), QStringLiteral("app"),
                      server.url(QStringLiteral("/api/diagnostics/upload/")));
        DiagUploadState small;
        // Starting at the lowest budget keeps the amount of test data small.
        small.budgetBytes = DiagUploader::budgetFloorBytes;
        rig.writeState(small);
        // A fixed seed gives the same texts on each run, so the compressed size doesn't vary.
        QRandomGenerator generator(7);
        // Short random words: the log's cleaning hides long tokens, and words barely compress.
        const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
        // 600 events of at least 900 characters, a second apart from T - 600 s to T - 1 s. Random
        // letters carry about 4.7 bits each, so they compress to roughly 300 kB, more than the
        // floor of 262144 bytes.
        for (int i = 0; i < 600; ++i) {
            QString noise;
            while (noise.size() < 900)
                noise += (generator.bounded(6) == 0 ? QStringLiteral(" ") : QString()) + letters.at(generator.bounded(26));
            // Goes to the store without a flush for each event; the append of the error below
            // flushes them all at once.
            rig.store->append(makeEvent(T.addMSecs(-600000 + i * 1000), DiagLevel::info, "noise", noise, "app"));
        }
        rig.append(makeEvent(T.addSecs(-1), DiagLevel::error, "x", "the error", "app"));
        const QString outcome = rig.run(true);
        // Takes the third word, the count: "sent none 400" gives 400.
        const qint64 sent = outcome.section(QLatin1Char(' '), 2).toLongLong();
        // There are 601 events in all, so fewer must have been sent, and more than one means that
        // some infos went along with the error.
        QVERIFY2(outcome.startsWith(QStringLiteral("sent none ")) && sent > 1 && sent < 601, qPrintable(outcome));
        QVERIFY(server.requests.first().body.size() <= DiagUploader::budgetFloorBytes);
        const QJsonObject body = bodyOf(server.requests.first());
        const QJsonObject summary = body.value(QStringLiteral("summary")).toObject();
        QCOMPARE(summary.value(QStringLiteral("truncated")).toBool(), true);
        // The summary still counts all 600 infos, including those dropped from the event list.
        QCOMPARE(summary.value(QStringLiteral("by_kind")).toObject().value(QStringLiteral("noise")).toInt(), 600);
        // The error has the same time as the last info, T - 1 s, and was appended after it, so it
        // comes last.
        QCOMPARE(messagesOf(body).last(), QStringLiteral("the error"));
        QVERIFY(!rig.state().budgetBytes);

        rig.setNow(T.addSecs(10));
        // The success moved the watermark to T, past the dropped infos as well, so nothing is left
        // to send.
        QCOMPARE(rig.run(true), QStringLiteral("sent none 0"));
    }
};

QRVN_TEST(DiagUploaderTest)
} // namespace TestFile_DiagUploaderTest

#include "DiagUploaderTest.moc"
