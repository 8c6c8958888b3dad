/*
 * Checks how HostClient opens a link, matches replies to requests and names the reason when a link
 * ends. Most tests give a ScriptedHost a JSON script for its opening lines, take a client from it,
 * connect, and then send an op that makes the relay misbehave. What the client wrote is read back
 * through received() and hellos(), and what it made of the answers through its state, state text
 * and signals. The client works by the event loop, so tests wait with QTRY macros or ask(), except
 * where the main thread must stay blocked. Summaries and repeated states are tested without any
 * link.
 */
#include "ScriptedRelay.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Remote/HostClient.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_HostClientTest {
namespace {
using State = HostClient::State;
using Kind = HostClient::RequestError::Kind;

// The full hello, with a value for each field of HelloInfo. Its range 1…1 includes the protocol 1
// this client speaks, so tests that are about something later use it to get connected.
const QJsonObject kHello{{"protocol", 1},     {"min_protocol", 1}, {"app_version", "1.4.0"}, {"app_build", "140"},
                         {"fingerprint", "f1"}, {"host", "far"},    {"pid", 4242}};

// Sends a request and waits for its one answer.
HostClient::Reply ask(HostClient &client, const QString &op, const QJsonObject &params = {}, int waitMs = 10000)
{
    // The callback runs from the event loop and writes to these two locals; the count shows
    // whether the one request was answered more than once.
    std::optional<HostClient::Reply> reply;
    int answers = 0;
    // With nullopt the request falls under the client's own answer limit, unlike the 0 passed
    // elsewhere, which means no limit for that request.
    client.request(op, params, std::nullopt, [&](const HostClient::Reply &r) {
        reply = r;
        ++answers;
    });
    // Giving up returns a reply with neither result nor error, so a caller's comparison with an
    // expected one fails there.
    if (!QTest::qWaitFor([&] { return reply.has_value(); }, waitMs))
        return {};
    // Keeps the event loop running a little after the first answer, so that a second one can still
    // arrive and be counted.
    QTest::qWait(20);
    // A repeated answer becomes an error no test expects, with the count in its text, so the
    // failed comparison stands out from a plain time-out.
    if (answers != 1)
        return {std::nullopt, HostClient::RequestError{Kind::host, QStringLiteral("answered %1 times").arg(answers)}};
    return *reply;
}
}

// The host client against a scripted relay over the ssh transport: the hello and its
// protocol ranges, silence, over-long lines and the forms of replies.
class HostClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The client speaks protocol 1 and accepts a host whose range from min_protocol to protocol
    // includes it. The rows cover a range with no lower end, ranges that miss 1, a hello without a
    // usable number and an outright refusal.
    void helloRanges_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("protocol 1 without min_protocol") << QJsonObject{{"hello", QJsonObject{{"protocol", 1}}}}
                                                         << int(State::connected) << QString();
        // The host's newest protocol is 3, yet the link comes up, because 1 lies within 1…3;
        // comparing only the newest number would turn this host away.
        QTest::newRow("1…3 includes ours") << QJsonObject{{"hello", QJsonObject{{"protocol", 3}, {"min_protocol", 1}}}}
                                            << int(State::connected) << QString();
        QTest::newRow("2…2") << QJsonObject{{"hello", QJsonObject{{"protocol", 2}, {"min_protocol", 2}}}}
                              << int(State::versionMismatch) << "host speaks protocol 2…2, this Quorvane 1";
        // The ends are swapped, with a minimum of 3 above a maximum of 2. No protocol fits such a
        // range, and the text gives the numbers as the host sent them.
        QTest::newRow("3…2 upside down") << QJsonObject{{"hello", QJsonObject{{"protocol", 2}, {"min_protocol", 3}}}}
                                          << int(State::versionMismatch) << "host speaks protocol 3…2, this Quorvane 1";
        // The protocol is the string "1", not the number, and counts as no protocol at all instead
        // of being converted.
        QTest::newRow("no protocol") << QJsonObject{{"hello", QJsonObject{{"protocol", "1"}}}}
                                      << int(State::versionMismatch) << "the host's hello is not protocol 1";
        // Here the host sends a refusal instead of a hello, and its own words become the state
        // text unchanged.
        QTest::newRow("refused as unsupported")
            << QJsonObject{{"refuse", "protocol 1 not supported (host speaks 2...2)"}} << int(State::versionMismatch)
            << "protocol 1 not supported (host speaks 2...2)";
    }
    void helloRanges()
    {
        QFETCH(QJsonObject, script);
        QFETCH(int, state);
        QFETCH(QString, text);
        ScriptedHost host(script);
        auto client = host.client();
        QSignalSpy changes(client.get(), &HostClient::stateChanged);
        client->connect();
        // Waits only for the attempt to end, whichever way, so a wrong outcome fails at the
        // comparison below and not after the full time-out.
        QTRY_VERIFY_WITH_TIMEOUT(client->state() != State::connecting, 10000);
        QCOMPARE(int(client->state()), state);
        QCOMPARE(client->stateText(), text);
        // value(0) gives an empty object when nothing was received, so the checks below fail
        // instead of reading past the end of the list.
        const QJsonObject hello = host.received().value(0);
        QCOMPARE(hello.value("id"), QJsonValue(1));
        QCOMPARE(hello.value("protocol"), QJsonValue(1));
        QCOMPARE(hello.value("client").toString(), client->clientName());
        QVERIFY(client->clientName().startsWith(QLatin1String("Quorvane ")));
        if (state == int(State::versionMismatch)) {
            // Final until asked again: no further attempt.
            QVERIFY(!client->isWanted());
            // Lets the event loop run, so that a retry due within this time would show up as a
            // second hello or a further state change.
            QTest::qWait(800);
            QCOMPARE(host.hellos(), 1);
            QCOMPARE(changes.count(), 2); // connecting, versionMismatch
        }
    }

    void helloInfo()
    {
        ScriptedHost host({{"hello", kHello}, {"event", QJsonObject{{"event", "notice"}, {"title", "Hi"}}}});
        auto client = host.client();
        // The spy is in place before connect(), so an event that arrives close to the hello is
        // still counted.
        QSignalSpy events(client.get(), &HostClient::eventReceived);
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        // The values stand in the order protocol, min_protocol, app_version, app_build,
        // fingerprint, host, pid; they must be changed together with kHello.
        QCOMPARE(client->hello(), std::optional(HostClient::HelloInfo{1, 1, "1.4.0", "140", "f1", "far", 4242}));
        QCOMPARE(client->summary(), QStringLiteral("Connected"));
        QCOMPARE(events.count(), 1);
        QCOMPARE(events.at(0).at(0).toJsonObject().value("title"), QJsonValue("Hi"));
    }

    // A hello that is never answered ends the link; so does any request left unanswered,
    // and the requests pending with it fail offline.
    void silence()
    {
        ScriptedHost quiet({});
        // The first number is the answer limit, kept short because this test waits it out. The
        // retry delay of 30 s keeps the client offline while it is checked, and appears in the
        // summary below.
        auto unanswered = quiet.client(2, {30});
        unanswered->connect();
        QCOMPARE(unanswered->state(), State::connecting);
        // Asked while coming up: offline at once, and nothing is written.
        QCOMPARE(ask(*unanswered, "no-result").error, std::optional(HostClient::RequestError{Kind::offline, {}}));
        QTRY_COMPARE_WITH_TIMEOUT(unanswered->state(), State::offline, 10000);
        QCOMPARE(unanswered->stateText(), QStringLiteral("the host did not answer in time"));
        QCOMPARE(unanswered->summary(), QStringLiteral("Offline — reconnecting in 30 s (the host did not answer in time)"));
        // Only the hello went out, if the relay came up in time to read it.
        for (const QJsonObject &line : quiet.received())
            QCOMPARE(line.value("op"), QJsonValue("hello"));

        // Long enough for the relay to come up and answer the hello on a loaded machine;
        // the silent request below then waits out the same limit.
        ScriptedHost host({{"hello", kHello}});
        auto client = host.client(8, {30});
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        std::optional<HostClient::Reply> second;
        // Having no limit, this request can end only with the link. It is sent first, so that it
        // is pending when the next one runs out of time.
        client->request("silent", {}, 0, [&](const HostClient::Reply &r) { second = r; }); // no time-out of its own
        // ask() waits 10 s, which must stay longer than the client's limit of 8, or it would give
        // up before the time-out is reported.
        const HostClient::Reply first = ask(*client, "silent");
        // Only the request whose time ran out reports timedOut; the other one is told offline, as
        // the link was closed under it.
        QCOMPARE(first.error, std::optional(HostClient::RequestError{Kind::timedOut, {}}));
        QTRY_VERIFY(second.has_value());
        QCOMPARE(second->error, std::optional(HostClient::RequestError{Kind::offline, {}}));
        QCOMPARE(client->state(), State::offline);
        QCOMPARE(client->stateText(), QStringLiteral("the host stopped answering"));
    }

    // The relay goes away: every pending request fails offline while the state still
    // reads connected; a refusal the host sent first becomes the state.
    void linkEnds_data()
    {
        // The text column is the state text expected at the end. An empty one means that the link
        // went down without a reason from the host.
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("relay exits with three pending") << QJsonObject{{"hello", kHello}} << int(State::offline) << QString();
        // With no error text in the event, its code serves as the state text.
        QTest::newRow("unauthorized without a text")
            << QJsonObject{{"event", QJsonObject{{"event", "error"}, {"code", "unauthorized"}}}, {"exit", true}}
            << int(State::hostUnavailable) << "unauthorized";
        // When the event has both a code and an error text, the text is shown.
        QTest::newRow("no host, named")
            << QJsonObject{{"event", QJsonObject{{"event", "error"}, {"code", "no_host"}, {"error", "no host token at x"}}},
                           {"exit", true}}
            << int(State::hostUnavailable) << "no host token at x";
        // An error event with a code such as busy does not count as a refusal: the link ends as
        // plain offline, and the event's text is not taken over.
        QTest::newRow("another error code")
            << QJsonObject{{"event", QJsonObject{{"event", "error"}, {"code", "busy"}, {"error", "busy"}}}, {"exit", true}}
            << int(State::offline) << QString();
    }
    void linkEnds()
    {
        QFETCH(QJsonObject, script);
        QFETCH(int, state);
        QFETCH(QString, text);
        ScriptedHost host(script);
        // The limit of 20 is longer than the waits below, so the pending requests end because the
        // relay left and not by timing out; the delay of 30 s keeps a retry from changing the
        // final state.
        auto client = host.client(20, {30});
        QSignalSpy events(client.get(), &HostClient::eventReceived);
        client->connect();
        // Scripts without a hello never reach connected, so requests can be left pending only in
        // the first row.
        if (script.contains("hello")) {
            QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
            QList<std::optional<HostClient::RequestError>> errors;
            QList<State> statesSeen;
            for (int i = 0; i < 3; ++i) {
                client->request("silent", {}, std::nullopt, [&](const HostClient::Reply &r) {
                    errors << r.error;
                    // The state is read inside the callback because the order matters: once the
                    // wait below returns, the client may already be offline.
                    statesSeen << client->state();
                });
            }
            // Sent last, so that the three silent requests are already pending when the relay
            // exits. No callback is given, as its own outcome is of no interest.
            client->request("exit", {}, std::nullopt, nullptr);
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 3, 10000);
            for (const auto &error : errors)
                QCOMPARE(error, std::optional(HostClient::RequestError{Kind::offline, {}}));
            QCOMPARE(statesSeen, QList<State>(3, State::connected));
        }
        QTRY_COMPARE_WITH_TIMEOUT(int(client->state()), state, 10000);
        QCOMPARE(client->stateText(), text);
        // An error event that decides the state is still passed on through eventReceived as well.
        QCOMPARE(events.count(), script.contains("event") ? 1 : 0);
    }

    // No host mode at the app path: the far account's login shell, whichever it is, says
    // the executable is missing in its own words, and the link says it is not installed
    // rather than down.
    void missingAppInTheLoginShell_data()
    {
        QTest::addColumn<QString>("shell");
        for (const char *shell : {"bash", "dash", "zsh", "tcsh"})
            QTest::newRow(shell) << QString::fromLatin1(shell);
    }
    // The fake ssh walks through its arguments until the last one, the attach command, is left in
    // $last, and hands that to the shell under test. The client therefore sees that shell's real
    // wording and exit.
    void missingAppInTheLoginShell()
    {
        QFETCH(QString, shell);
        const QString program = QStandardPaths::findExecutable(shell);
        if (program.isEmpty())
            QSKIP(qPrintable(shell + " is not installed"));
        // sshd runs the command as "<login shell> -c <command>".
        const QString ssh = FakeTool::write(TestHome::makeDir(QStringLiteral("login-") + shell) + QStringLiteral("/ssh"),
                                            "for last; do :; done\nexec '" + program.toUtf8() + "' -c \"$last\"\n");
        // Nothing is put into this directory, so the command finds no current/quorvane below it.
        const QString app = TestHome::makeDir(QStringLiteral("no-app-") + shell);
        // The client is built directly, since its transport has to run the fake ssh. The factory
        // holds ssh and app by reference, so both are declared before the client and outlive it.
        HostClient client(QStringLiteral("MISSING"), {30}, 0, 8, [&] {
            return HostTransportResult{
                std::make_unique<SSHHostTransport>(ssh, QStringList{"--", RemoteCommand::hostAttachCommand(app)}), {}};
        });
        client.connect();
        // Idle is waited out too, so the check does not pass on the state from before the attempt.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() != State::connecting && client.state() != State::idle, 10000);
        QCOMPARE(client.state(), State::hostUnavailable);
        // What follows the bracket differs from shell to shell, so only the fixed beginning and,
        // below, the missing path are compared.
        QVERIFY2(client.stateText().startsWith(
                     QLatin1String("Quorvane is not installed at the configured path on the host (")),
                 qPrintable(client.stateText()));
        QVERIFY2(client.stateText().contains(app + QStringLiteral("/current/quorvane")), qPrintable(client.stateText()));
        client.disconnect();
    }

    // One line over the length limit costs the whole link, not just the request: the request fails
    // as offline, and the state text keeps the actual reason.
    void overlongLine()
    {
        ScriptedHost host({{"hello", kHello}});
        auto client = host.client(20, {30});
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        const HostClient::Reply reply = ask(*client, "long");
        QCOMPARE(reply.error, std::optional(HostClient::RequestError{Kind::offline, {}}));
        QCOMPARE(client->state(), State::offline);
        QCOMPARE(client->stateText(), QStringLiteral("a line from the host was too long"));
    }

    // A host that floods the link fills its own pipe, not this process: while the main
    // thread reads nothing, the transport's reader stops taking more once that much waits
    // for it, and every event still arrives once the main thread catches up.
    void floodIsHeldBack()
    {
        ScriptedHost host({{"hello", kHello}});
        // The long limit leaves room for the time in which the main thread deliberately reads
        // nothing.
        auto client = host.client(120, {30});
        // A plain counter, because a QSignalSpy would store the arguments of every event of the
        // flood.
        qint64 events = 0;
        QObject::connect(client.get(), &HostClient::eventReceived, client.get(), [&](const QJsonObject &) { ++events; });
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        // Lines of 18 bytes, twice the backlog and more: far beyond what a pipe holds.
        const qint64 lines = 2 * HostClient::maxBacklogBytes / 18 + 100000;
        std::optional<HostClient::Reply> reply;
        // Passing 0 exempts the request from the answer limit, as its reply has to wait behind the
        // flood.
        client->request("flood", {{"lines", lines}}, 0, [&](const HostClient::Reply &r) { reply = r; });
        // The relay leaves this file once it has written the whole flood, so its presence means
        // that nothing held it back.
        const QString flooded = host.app + QStringLiteral("/flooded");
        QDeadlineTimer limit(120000);
        // Sleeps instead of using QTest::qWait, which would run the event loop and let the main
        // thread take the lines. The loop ends when the reader holds back, the flood is through or
        // the time is up, and the two checks below tell these apart.
        while (!QFile::exists(flooded) && !client->isHoldingBack() && !limit.hasExpired())
            QThread::msleep(5);
        QVERIFY2(!QFile::exists(flooded), "the whole flood was taken while the main thread read none of it");
        QVERIFY(client->isHoldingBack());
        // Only now does the event loop run again, which drains the backlog and lets the reader go
        // on.
        QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), 120000);
        QVERIFY(!reply->error);
        // There is no further wait here, so this relies on the reply coming after the last event
        // on the link.
        QCOMPARE(events, lines);
        QVERIFY(!client->isHoldingBack());
    }

    void replyForms()
    {
        ScriptedHost host({{"hello", kHello}});
        auto client = host.client();
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        // "7x" is nobody's id; "7" is request 7's. The client's own id and op win.
        const HostClient::Reply ids = ask(*client, "ids", {{"id", 99}, {"op", "other"}, {"keep", true}});
        // The hello took id 1, so this request is number 2, and n tells which of the relay's
        // answers was accepted.
        QCOMPARE(ids.result, std::optional<QJsonValue>(QJsonObject{{"n", 2}}));
        const QJsonObject sent = host.received().last();
        QCOMPARE(sent.value("op"), QJsonValue("ids"));
        // The caller's id 99 and op "other" were replaced by 2 and "ids", while the unrelated keep
        // went through untouched.
        QCOMPARE(sent.value("id"), QJsonValue(2));
        QCOMPARE(sent.value("keep"), QJsonValue(true));
        // An odd reply settles only its own request: this one ends as malformed, a missing result
        // reads as an empty object, and the link is still connected at the end.
        QCOMPARE(ask(*client, "no-error").error, std::optional(HostClient::RequestError{Kind::malformed, {}}));
        QCOMPARE(ask(*client, "no-result").result, std::optional<QJsonValue>(QJsonObject()));
        QCOMPARE(ask(*client, "not-an-object").result, std::optional<QJsonValue>(QJsonObject{{"after", true}}));
        QCOMPARE(client->state(), State::connected);
    }

    // Ids keep growing across links; a broken link is retried by itself.
    void nextLinkKeepsCounting()
    {
        ScriptedHost host({{"hello", kHello}});
        auto client = host.client(20, {0.2});
        client->connect();
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        ask(*client, "long");
        // ask() returns about 20 ms after the answer, well within the retry delay of 0.2 s, so the
        // client is still seen offline before it reconnects by itself.
        QCOMPARE(client->state(), State::offline);
        QCOMPARE(client->retryDelay(), 0.2);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::connected, 10000);
        QList<qint64> helloIDs;
        for (const QJsonObject &line : host.received()) {
            if (line.value("op") == "hello")
                helloIDs << line.value("id").toInteger();
        }
        // The first hello had id 1, the "long" request id 2 and the second hello id 3; starting
        // over would have given 1 twice.
        QCOMPARE(helloIDs, (QList<qint64>{1, 3}));

        client->disconnect();
        QCOMPARE(client->state(), State::idle);
        QCOMPARE(ask(*client, "no-result").error, std::optional(HostClient::RequestError{Kind::offline, {}}));
    }

    void summaries_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("retry");
        QTest::addColumn<QString>("summary");
        // The delay is shown in whole seconds, so 1.5 reads as 2.
        QTest::newRow("offline, rounded up") << int(State::offline) << "the host stopped answering" << 1.5
                                             << "Offline — reconnecting in 2 s (the host stopped answering)";
        // A delay of zero drops the "in … s" part, and an empty reason drops the brackets.
        QTest::newRow("offline, no delay, no reason") << int(State::offline) << "" << 0.0 << "Offline — reconnecting";
        QTest::newRow("unavailable") << int(State::hostUnavailable) << "unauthorized" << 0.0
                                     << "Host mode unavailable: unauthorized";
        QTest::newRow("mismatch") << int(State::versionMismatch) << "x" << 0.0 << "Version mismatch: x";
        QTest::newRow("idle") << int(State::idle) << "" << 0.0 << "Not connected";
        QTest::newRow("connecting") << int(State::connecting) << "" << 0.0 << "Connecting…";
    }
    void summaries()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(double, retry);
        QFETCH(QString, summary);
        // The static summary() needs no client or link; the state travels through the table as an
        // int and is cast back here.
        QCOMPARE(HostClient::summary(State(state), text, retry), summary);
    }

    // An unchanged state is not reported again.
    void sameStateOnce()
    {
        HostClient client;
        QSignalSpy changes(&client, &HostClient::stateChanged);
        // The first call leaves the initial state and is reported. The second repeats state, text
        // and delay alike, so the count stays at 1.
        client.setState(State::offline, "x", 2);
        client.setState(State::offline, "x", 2);
        QCOMPARE(changes.count(), 1);
    }
};

QRVN_TEST(HostClientTest)
} // namespace TestFile_HostClientTest

#include "HostClientTest.moc"
