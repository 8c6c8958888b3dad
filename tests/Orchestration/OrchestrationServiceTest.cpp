/*
 * Checks the tool calls a crown makes through OrchestrationService: who counts as a crown, which
 * sessions it can reach, and the exact JSON it gets back. Apart from the delivery and framing
 * tests, which call ReadSteerTools directly, each test builds a Window whose sessions have the
 * roles, states and parents it needs. Session ids are new for each Window, so the table rows write
 * %NAME, and expand() puts the ids into both the arguments and the wanted reply before they are
 * compared. The last two tests cover a call from a second thread and answers read from transcript
 * files.
 */
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/ReadSteerTools.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <thread>

namespace TestFile_OrchestrationServiceTest {
namespace {
// One window: crown C with workers W1 (in a worktree) and W2 (exited with 1), the duty
// watcher D, a plain tab P, a second crown C2 with its worker X, and a crown CE whose
// agent has exited.
struct Window
{
    RecordingHost host;
    // Finds a session by its tab name; it is filled by add() alone, so sessions registered in
    // another way are not in it.
    QMap<QString, Session *> byName;
    // Declared after the host it was given, so it is destroyed before that host is.
    InstalledWindows installed{{&host}};

    // The order of the calls is the tab order, which the wanted list replies follow: the second
    // crown sees D before X because D was added first.
    Window()
    {
        add("C", SessionRole::orchestrator);
        // The "feat" at the end of this path is what the status row expects back as branch
        // "quorvane/feat"; sessions without a worktree report an empty branch.
        add("W1", SessionRole::plain, "C")->setWorktreePath(QStringLiteral("/repo/.quorvane/worktrees/feat"));
        Session *w2 = add("W2", SessionRole::plain, "C");
        w2->setState(SessionState::exited);
        w2->setExitCode(1);
        // Has no parent, and yet both crowns find it in their lists.
        add("D", SessionRole::duty);
        add("P", SessionRole::plain);
        add("C2", SessionRole::orchestrator);
        add("X", SessionRole::plain, "C2");
        add("CE", SessionRole::orchestrator)->setState(SessionState::exited);
    }
    // The parent has to be added before its workers, since its id is read from byName, which gives
    // null for a name it does not hold.
    Session *add(const QString &name, SessionRole role, const QString &parent = {})
    {
        Session *s = host.manager.addSession(name);
        s->setRole(role);
        s->setState(SessionState::idle);
        if (!parent.isEmpty())
            s->setParentOrchestratorId(byName.value(parent)->id());
        byName.insert(name, s);
        return s;
    }
    // An unknown name comes back unchanged, which is how rows pass raw texts such as "current" or
    // "abc" as the crown.
    QString id(const QString &name) const
    {
        return byName.contains(name) ? OrchestrationService::idText(byName.value(name)->id()) : name;
    }
    // "%W1" and the like become the session's id.
    QString expand(QString text) const
    {
        // The word boundary keeps a short name from eating into a longer one: %C does not match in
        // "%C2", because no boundary lies between the C and the 2.
        for (auto it = byName.cbegin(); it != byName.cend(); ++it)
            text.replace(QRegularExpression("%" + it.key() + "\\b"), id(it.key()));
        return text;
    }
};

// QJsonObject keeps its keys sorted, so equal objects give equal texts and replies can be compared
// as strings. The wanted replies must therefore list their keys in alphabetical order.
QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

class OrchestrationServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // crown: a session name or a raw text; args: JSON with %NAME placeholders; reply likewise.
    void tools_data()
    {
        QTest::addColumn<QString>("crown");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("reply");
        // One answer for each way of not being a live crown: a malformed or unknown id, a plain
        // tab, a worker, or a crown whose agent has exited.
        const QString noWindow = R"({"error":"No Quorvane project window is available.","ok":false})";
        const QString idRequired = R"({"error":"Bad arguments: 'session_id' is required","ok":false})";
        QTest::newRow("crown 'current'") << "current" << "list" << "{}" << noWindow;
        QTest::newRow("crown not a uuid") << "abc" << "list" << "{}" << noWindow;
        QTest::newRow("crown nobody owns") << "0b0b0b0b-0000-4000-8000-000000000000" << "list" << "{}" << noWindow;
        QTest::newRow("plain tab as crown") << "P" << "list" << "{}" << noWindow;
        QTest::newRow("worker as crown") << "W1" << "status" << R"({"session_id":"%W2"})" << noWindow;
        QTest::newRow("exited crown") << "CE" << "list" << "{}" << noWindow;
        // With both the crown and the target wrong, the complaint is about the target, which fixes
        // the order of the two checks.
        QTest::newRow("target checked before crown") << "current" << "status" << "{}" << idRequired;
        QTest::newRow("session_id not a uuid") << "C" << "status" << R"({"session_id":"abc"})" << idRequired;
        QTest::newRow("session_id a number") << "C" << "result" << R"({"session_id":5})" << idRequired;
        QTest::newRow("tool names are exact")
            << "C" << "Status" << "{}" << R"({"error":"Bad arguments: unknown tool 'Status'","ok":false})";
        // The raw string leaves \n to the JSON parser, so the id arrives with a space before it
        // and a line break after it, and still has to be found.
        QTest::newRow("status of a worker")
            << "C" << "status" << R"({"session_id":" %W1\n"})"
            << R"({"ok":true,"result":{"branch":"quorvane/feat","exists":true,"name":"W1","state":"idle"}})";
        // The exit_code and exited fields appear only for a session that has exited; the other
        // status rows want replies without them.
        QTest::newRow("status of an exited worker")
            << "C" << "status" << R"({"session_id":"%W2"})"
            << R"({"ok":true,"result":{"branch":"","exists":true,"exit_code":1,"exited":true,"name":"W2","state":"exited"}})";
        QTest::newRow("status of the duty watcher")
            << "C" << "status" << R"({"session_id":"%D"})"
            << R"({"ok":true,"result":{"branch":"","exists":true,"name":"D","state":"idle"}})";
        // A session outside the crown's reach is reported as closed and not as forbidden, so the
        // reply does not give away that it exists.
        QTest::newRow("status of another crown's worker")
            << "C" << "status" << R"({"session_id":"%X"})" << R"({"ok":true,"result":{"exists":false,"state":"closed"}})";
        QTest::newRow("status of the crown itself")
            << "C" << "status" << R"({"session_id":"%C"})" << R"({"ok":true,"result":{"exists":false,"state":"closed"}})";
        // W2 has exited and is listed all the same, while the crowns, the plain tab and the other
        // crown's worker are left out.
        QTest::newRow("list: own workers and duty in tab order")
            << "C" << "list" << "{}"
            << R"({"ok":true,"result":{"sessions":[)"
               R"({"agent":"claude","hidden":false,"name":"W1","role":"worker","session_id":"%W1","state":"idle"},)"
               R"({"agent":"claude","hidden":false,"name":"W2","role":"worker","session_id":"%W2","state":"exited"},)"
               R"({"agent":"claude","hidden":false,"name":"D","role":"duty","session_id":"%D","state":"idle"}]}})";
        QTest::newRow("list of the second crown")
            << "C2" << "list" << "{}"
            << R"({"ok":true,"result":{"sessions":[)"
               R"({"agent":"claude","hidden":false,"name":"D","role":"duty","session_id":"%D","state":"idle"},)"
               R"({"agent":"claude","hidden":false,"name":"X","role":"worker","session_id":"%X","state":"idle"}]}})";
        QTest::newRow("result of a stranger") << "C" << "result" << R"({"session_id":"%P"})" << R"({"ok":true,"result":{"exists":false}})";
        QTest::newRow("result with nothing answered")
            << "C" << "result" << R"({"session_id":"%W1"})"
            << R"({"ok":true,"result":{"exists":true,"has_result":false,"state":"idle","text":""}})";
        // A crown may read the duty watcher through status and list, but to dismiss it gets the
        // same answer as for an unknown id.
        QTest::newRow("dismiss the duty watcher")
            << "C" << "dismiss" << R"({"session_id":"%D"})" << R"({"error":"No session found with id %D.","ok":false})";
        QTest::newRow("restore another crown's worker")
            << "C" << "restore" << R"({"session_id":"%X"})" << R"({"error":"No session found with id %X.","ok":false})";
        QTest::newRow("restore a visible worker")
            << "C" << "restore" << R"({"session_id":"%W1"})" << R"({"ok":true,"result":{"changed":false,"hidden":false,"name":"W1"}})";
        // Both the target and the text are wrong here; the target is the one reported, so it is
        // looked up before the text is checked.
        QTest::newRow("say to a stranger with no text")
            << "C" << "say" << R"({"session_id":"%P","text":""})" << R"({"error":"No session found with id %P.","ok":false})";
        QTest::newRow("say without text")
            << "C" << "say" << R"({"session_id":"%W1"})" << R"({"error":"Bad arguments: 'text' is required","ok":false})";
        QTest::newRow("say text of another type")
            << "C" << "say" << R"({"session_id":"%W1","text":3})" << R"({"error":"Bad arguments: 'text' is required","ok":false})";
        // Typed, such a text is nothing but the Enter after it.
        QTest::newRow("say of control characters only")
            << "C" << "say" << R"({"session_id":"%W1","text":"\u001b\u0003\u007f\u009b"})"
            << R"({"error":"Bad arguments: 'text' is required","ok":false})";
        // The note wrapped around a no_reply text would make it non-empty, so the check has to
        // look at the text as it was given.
        QTest::newRow("say of control characters only, no reply wanted")
            << "C" << "say" << R"({"session_id":"%W1","text":"\u0000","no_reply":true})"
            << R"({"error":"Bad arguments: 'text' is required","ok":false})";
        // A refusal because of the session's state is not an error: ok stays true, and sent and
        // reason tell what happened.
        QTest::newRow("say to an exited worker")
            << "C" << "say" << R"({"session_id":"%W2","text":"hi"})"
            << R"({"ok":true,"result":{"reason":"session_exited","sent":false,"state":"exited"}})";
        QTest::newRow("say no_reply without submit")
            << "C" << "say" << R"({"session_id":"%W1","text":"hi","no_reply":true,"submit":false})"
            << R"({"ok":true,"result":{"reason":"no_reply_requires_submit","sent":false,"state":"idle"}})";
    }
    void tools()
    {
        QFETCH(QString, crown);
        QFETCH(QString, tool);
        QFETCH(QString, args);
        QFETCH(QString, reply);
        Window w;
        const QJsonObject parsed = QJsonDocument::fromJson(w.expand(args).toUtf8()).object();
        // The wanted reply is expanded with the same Window as the arguments, as another one would
        // have other ids.
        QCOMPARE(compact(OrchestrationService::shared().handle(w.id(crown), tool, parsed)), w.expand(reply));
    }

    void sayDelivery_data()
    {
        QTest::addColumn<SessionState>("state");
        QTest::addColumn<bool>("noReply");
        QTest::addColumn<bool>("submit");
        QTest::addColumn<QString>("outcome"); // "absorbed", "delivered" or the refusal reason
        using S = SessionState;
        // A generating agent would otherwise absorb the text, so this row shows that the flags are
        // checked before the state.
        QTest::newRow("no_reply needs submit, whatever the state") << S::generating << true << false << "no_reply_requires_submit";
        QTest::newRow("exited, without no_reply") << S::exited << false << true << "session_exited";
        QTest::newRow("exited, no submit") << S::exited << false << false << "session_exited";
        // A no_reply note is framed as context for work under way, and an idle agent has none for
        // it to join.
        QTest::newRow("no_reply to idle") << S::idle << true << true << "agent_not_running";
        QTest::newRow("no_reply at a permission prompt") << S::needsAttention << true << true << "awaiting_permission";
        // The owner's prompt: a plain say would answer it just the same.
        QTest::newRow("say at a permission prompt") << S::needsAttention << false << true << "awaiting_permission";
        QTest::newRow("idle without no_reply") << S::idle << false << true << "delivered";
        // Absorbed is for an agent in the middle of its work, generating or thinking; one that is
        // idle or waits for input has the text delivered.
        QTest::newRow("generating") << S::generating << false << true << "absorbed";
        QTest::newRow("thinking with no_reply") << S::thinking << true << true << "absorbed";
        QTest::newRow("userInput with no_reply") << S::userInput << true << true << "delivered";
        QTest::newRow("typed without Enter") << S::userInput << false << false << "delivered";
    }
    void sayDelivery()
    {
        QFETCH(SessionState, state);
        QFETCH(bool, noReply);
        QFETCH(bool, submit);
        QFETCH(QString, outcome);
        const auto d = ReadSteerTools::delivery(state, noReply, submit);
        using K = ReadSteerTools::SayDelivery::Kind;
        // A reason is looked at only for a refusal; the other two kinds are given a name here, so
        // that one column can hold all three outcomes.
        QCOMPARE(d.kind == K::refused ? d.reason : d.kind == K::absorbed ? QStringLiteral("absorbed") : QStringLiteral("delivered"),
                 outcome);
    }

    void noReplyFraming()
    {
        QCOMPARE(ReadSteerTools::sayText("x", false), QStringLiteral("x"));
        const QString framed = ReadSteerTools::sayText("x", true);
        // The text stands between two bracketed notes, set off from each by a blank line. The
        // wording in the middle of the closing note is not checked.
        QVERIFY(framed.startsWith(QStringLiteral("[orchestrator note \u2014 context for what you are already doing; no reply needed]\n\nx\n\n[Do not answer")));
        QVERIFY(framed.endsWith(QStringLiteral("say so when you next report.]")));
    }

    void dismissAndRestoreChangeTheStrip()
    {
        Window w;
        auto call = [&](const QString &tool) {
            return compact(OrchestrationService::shared().handle(w.id("C"), tool, {{"session_id", w.id("W1")}}));
        };
        QCOMPARE(call("dismiss"), R"({"ok":true,"result":{"changed":true,"hidden":true,"name":"W1"}})");
        QVERIFY(w.byName["W1"]->isDismissed());
        // Repeating the call is no error: hidden tells the state afterwards, and changed whether
        // this very call brought it about.
        QCOMPARE(call("dismiss"), R"({"ok":true,"result":{"changed":false,"hidden":true,"name":"W1"}})");
        // Hidden workers stay listed and addressable.
        const QJsonArray listed = OrchestrationService::shared().handle(w.id("C"), "list", {}).value("result")["sessions"].toArray();
        // W1 is at index 0, being the first tab this crown may see; the crown itself is not
        // listed.
        QVERIFY(listed[0]["hidden"].toBool());
        QCOMPARE(call("restore"), R"({"ok":true,"result":{"changed":true,"hidden":false,"name":"W1"}})");
        QVERIFY(!w.byName["W1"]->isDismissed());
    }

    // The client thread waits for the main thread, which runs the tool when it is free.
    void callsFromAnotherThreadRunOnTheMainThread()
    {
        Window w;
        std::atomic<bool> done{false};
        // Not atomic: the client thread writes it, and the test reads it only after the join.
        QJsonObject reply;
        std::thread client([&] {
            reply = OrchestrationService::shared().handle(w.id("C"), "status", {{"session_id", w.id("W1")}});
            done = true;
        });
        // Busy: nothing the main thread owes the client can run meanwhile.
        QThread::msleep(300);
        QVERIFY(!done);
        // Spins the event loop, which lets the waiting call run. Joining before this would hang,
        // each thread waiting for the other.
        QTRY_VERIFY(done.load());
        client.join();
        QCOMPARE(reply.value("result")["name"].toString(), QStringLiteral("W1"));
    }

    // Two Claude sessions in one folder: each answers with its own transcript, never with
    // the newest file of the folder when it has adopted one.
    void resultReadsTheAdoptedTranscript()
    {
        Window w;
        const QString project = TestHome::makeDir("shared-folder");
        // The transcript folder's name is derived from this directory, so both have to come from
        // the same project path.
        w.host.manager.setProjectDir(project);
        const QString folder = ClaudeTranscriptLocator::projectsRoot() + "/" + ClaudeTranscriptLocator::folderName(project);
        QDir().mkpath(folder);
        // Writes a transcript of one assistant message, and dates the file back by the given
        // seconds so that the test decides which is the newest.
        auto transcript = [&](const QString &name, const QString &answer, int ageSeconds) {
            const QString path = folder + "/" + name + ".jsonl";
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(QJsonDocument(QJsonObject{{"type", "assistant"},
                                              {"message", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", answer}}}}}}})
                        .toJson(QJsonDocument::Compact) + "\n");
            f.close();
            // QFile sets a file time only on an open file, and the text must be on disk first, as
            // writing it later would bring the time forward again.
            f.open(QIODevice::ReadWrite);
            f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
            return path;
        };
        // A minute older than the crown's file, so picking the newest of the folder would give the
        // duty watcher the wrong answer.
        const QString dutyFile = transcript("duty", "duty acknowledged the watch", 60);
        transcript("crown", "crown's own words", 0);
        auto *duty = new Session("duty", std::nullopt, AgentRegistry::provider("claude"));
        duty->setRole(SessionRole::duty);
        duty->setState(SessionState::idle);
        duty->setAgentTranscriptPath(dutyFile);
        auto *worker = new Session("fresh", std::nullopt, AgentRegistry::provider("claude"));
        worker->setParentOrchestratorId(w.byName["C"]->id());
        worker->setState(SessionState::idle);
        auto *gone = new Session("gone", std::nullopt, AgentRegistry::provider("claude"));
        gone->setParentOrchestratorId(w.byName["C"]->id());
        // This file is never written; the path stands for a transcript that was adopted and then
        // deleted.
        gone->setAgentTranscriptPath(folder + "/deleted.jsonl");
        // These sessions are made by hand and not by add(), so each has to be given its manager
        // and registered before the crown can reach it.
        for (Session *s : {duty, worker, gone}) {
            s->setManager(&w.host.manager);
            w.host.manager.registerSession(s, false, false);
        }
        auto result = [&](Session *s) {
            return OrchestrationService::shared().handle(w.id("C"), "result", {{"session_id", OrchestrationService::idText(s->id())}})["result"].toObject();
        };
        QCOMPARE(result(duty)["text"].toString(), QStringLiteral("duty acknowledged the watch"));
        // Without an adopted transcript: the newest of the folder, as before.
        QCOMPARE(result(worker)["text"].toString(), QStringLiteral("crown's own words"));
        // An adopted transcript that has gone gives nothing, not a neighbour's answer.
        QCOMPARE(result(gone)["has_result"].toBool(), false);
    }
};

QRVN_TEST(OrchestrationServiceTest)
} // namespace TestFile_OrchestrationServiceTest

#include "OrchestrationServiceTest.moc"
