#include "FakeAgentProvider.h"
#include "HostWire.h"
#include "ScriptedStateMonitor.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Host/FileLock.h"
#include "Host/HostCrownRestart.h"
#include "Host/HostCrownRestarts.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Remote/HostCrownRestartInfo.h"
#include "RestartCrown.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtTest>

namespace TestFile_HostCrownTest {
namespace {
// A crownable stand-in whose conversations the test declares: which are running right
// now, which still have a log. Its process records its arguments, then echoes nothing.
class ResumableAgent final : public AgentProvider
{
public:
    QString tool;
    QSet<QString> live;
    QSet<QString> logged;
    mutable QStringList askedTranscripts;

    QString id() const override { return QStringLiteral("claude"); }
    QString displayName() const override { return QStringLiteral("Stand-in Code"); }
    QColor accentColor() const override { return QColor(1, 2, 3); }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return QStringLiteral("fake-claude"); }
    QString resolveLaunchCommand(const QString &) const override { return tool; }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override
    {
        return std::make_unique<ScriptedStateMonitor>();
    }
    bool canBeCrowned() const override { return true; }
    std::optional<QSet<QString>> liveSessionIDs() const override { return live; }
    bool hasResumableLog(const QString &id, const std::optional<QString> &transcriptPath, const QString &,
                         const QString &) const override
    {
        askedTranscripts << transcriptPath.value_or(QString());
        return logged.contains(id);
    }
    QStringList resumeArguments(const QString &id) const override { return {QStringLiteral("--resume"), id}; }
    QString sessionLogRoot() const override { return ClaudeTranscriptLocator::projectsRoot(); }
};

QString executable(const QString &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return {};
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void writeText(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
}

// The old brief a restart finds, dated `modified`.
bool writeDated(const QString &path, const QString &text, const QDateTime &modified)
{
    writeText(path, text);
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

const QString kBrief = QStringLiteral("# Что сделано\nвсё\n# Открытые хвосты\nнет\n# Следующий шаг\nотдых\n"
                                      "# Договорённости\nкоротко\n");

// A host runtime with one project whose crown is the stand-in crown of the restart tests:
// a real terminal that logs what is typed and writes the brief once asked to.
struct CrownHost
{
    QString project;
    HostRuntime runtime;
    std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
    SessionManager *manager = nullptr;
    std::shared_ptr<FakeAgentProvider> agent = std::make_shared<FakeAgentProvider>();
    QList<ScriptedStateMonitor *> monitors;
    QString briefSource;

    explicit CrownHost(const QString &name)
        : project(TestHome::makeDir(name))
        , runtime(TestHome::makeDir(name + "-config"), nullptr)
    {
        HostCrownRestart::timing() = {40, 900};
        runtime.registerClient(peer);
        const auto opened = runtime.openProject(project, false);
        if (std::holds_alternative<HostProject *>(opened))
            manager = std::get<HostProject *>(opened)->sessionManager();
        const QString tool = TestHome::makeDir(name + "-bin") + "/fake-crown";
        QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-crown.py"), tool);
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        agent->agentId = "fake";
        agent->launchCommand = tool;
        agent->monitorFactory = [this] {
            auto monitor = std::make_unique<ScriptedStateMonitor>();
            monitors << monitor.get();
            return monitor;
        };
        briefSource = TestHome::makeDir(name + "-brief") + "/brief.md";
        writeText(briefSource, kBrief);
    }
    ~CrownHost()
    {
        HostCrownRestart::timing() = {};
        if (!manager)
            return;
        for (Session *session : manager->sessions()) {
            if (AgentTerminalView *view = session->terminalView()) {
                view->setOnProcessTerminated({});
                view->terminateProcess();
            }
        }
    }

    QString handoff() const { return project + "/.quorvane/handoff.md"; }

    // The crown (or a worker of it) at its prompt, in a folder of its own.
    Session *addAgent(const QString &name, SessionRole role, bool writesBrief,
                      const std::optional<QUuid> &parent = std::nullopt)
    {
        agent->launchEnv = {};
        if (writesBrief)
            agent->launchEnv.insert("FAKE_CROWN_BRIEF", briefSource);
        SessionManager::CreateOptions o;
        o.name = name;
        o.role = role;
        o.parentOrchestratorId = parent;
        o.worktreePath = TestHome::makeDir(project.section('/', -1) + '-' + name);
        Session *session = manager->createSession(agent, o);
        [[maybe_unused]] const bool up =
            QTest::qWaitFor([&] { return QFile::exists(*o.worktreePath + "/crown-up"); }, 60000);
        return session;
    }

    static QString typed(const Session *session)
    {
        QFile file(*session->worktreePath() + "/crown-typed.txt");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QJsonObject call(const QString &op, const QJsonObject &args = {}) { return hostCall(runtime, op, args, peer); }

    // The restart records the clients were sent, in order.
    QList<QJsonObject> restartEvents() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : peer->sent) {
            if (message.value("event").toString() == "crown.restart")
                found << message.value("restart").toObject();
        }
        return found;
    }
    QStringList phases() const
    {
        QStringList all;
        for (const QJsonObject &info : restartEvents()) {
            if (all.isEmpty() || all.last() != info.value("phase").toString())
                all << info.value("phase").toString();
        }
        return all;
    }
    bool waitPhase(const QString &phase, int ms = 30000)
    {
        return QTest::qWaitFor(
            [&] { return !restartEvents().isEmpty() && restartEvents().last().value("phase").toString() == phase; },
            ms);
    }
};

QString idText(const Session *session)
{
    return HostRuntime::idText(session->id());
}
} // namespace

// The crown's restart, history and resumption on a host, driven as a client drives them.
class HostCrownTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The whole ritual: the brief written while the crown works does not end the wait; the
    // crown going quiet does; the owner's word replaces the crown, and its workers follow.
    void restartToCommit()
    {
        CrownHost host("restart-commit");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, true);
        Session *worker = host.addAgent("w1", SessionRole::plain, false, crown->id());
        const QUuid crownID = crown->id();

        const QJsonObject begun = host.call("crown.restart", {{"session", idText(crown)}});
        QVERIFY2(begun.contains("restart"), qPrintable(QJsonDocument(begun).toJson()));
        const QJsonObject first = begun.value("restart").toObject();
        QCOMPARE(first.value("phase").toString(), QString("preparing"));
        QCOMPARE(first.value("status").toString(), QString("Собираю выжимку из транскрипта короны…"));
        QCOMPARE(first.value("crown").toString(), idText(crown));
        QCOMPARE(first.value("project").toString(), host.project);
        QCOMPARE(first.value("handoff").toString(), QString(".quorvane/handoff.md"));
        QVERIFY(!first.contains("brief"));
        // A commit before the wrap-up was typed is refused.
        QCOMPARE(host.call("crown.restart.commit", {{"session", idText(crown)}}).value("error").toString(),
                 QString("restart is preparing — nothing to confirm"));

        QVERIFY(host.waitPhase("waiting"));
        QCOMPARE(host.restartEvents().last().value("status").toString(),
                 QString("Транскрипт недоступен — корона подводит итоги по памяти…"));
        host.monitors.first()->report(SessionState::generating);
        QTRY_VERIFY_WITH_TIMEOUT(CrownHost::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        QVERIFY(CrownHost::typed(crown).contains("`" + host.handoff() + "`"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(host.handoff()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(host.restartEvents().last().value("status").toString().startsWith(
                                     "Бриф записан, жду, пока корона договорит — "),
                                 30000);
        QTest::qWait(200);
        QCOMPARE(host.restartEvents().last().value("phase").toString(), QString("waiting"));
        // Asked again meanwhile, the restart under way is the answer.
        const QJsonObject again = host.call("crown.restart", {{"session", idText(crown)}});
        QCOMPARE(again.value("restart").toObject().value("phase").toString(), QString("waiting"));
        QCOMPARE(host.call("crown.restarts", QJsonObject{{"project", QString(host.project + "/")}}).value("restarts").toArray().size(), 1);
        QCOMPARE(host.call("crown.restarts", QJsonObject{{"project", "/elsewhere"}}).value("restarts").toArray().size(), 0);

        host.monitors.first()->report(SessionState::idle);
        QVERIFY(host.waitPhase("ready"));
        const QJsonObject ready = host.restartEvents().last();
        QVERIFY(ready.value("status").toString().startsWith("Корона закончила за "));
        QCOMPARE(ready.value("brief").toString(), kBrief);
        QCOMPARE(ready.value("has_brief").toBool(), true);
        QCOMPARE(ready.value("issues").toString(), QString());
        QVERIFY(!ready.value("summary").toString().isEmpty());
        // The window's own record of it reads back what the host sent.
        const std::optional<HostCrownRestartInfo> decoded = HostCrownRestartInfo::fromJson(ready);
        QVERIFY(decoded);
        QCOMPARE(decoded->crown, crownID);
        QCOMPARE(decoded->phase, HostCrownRestartInfo::Phase::ready);
        QCOMPARE(decoded->brief, std::optional<QString>(kBrief));
        QCOMPARE(decoded->status, ready.value("status").toString());
        QVERIFY(decoded->hasBrief);
        QCOMPARE(decoded->toJson().value("summary"), ready.value("summary"));
        // The wrap-up was typed once only.
        QCOMPARE(CrownHost::typed(crown).count("ПЕРЕЗАПУСК КОРОНЫ"), 1);

        const QJsonObject done = host.call("crown.restart.commit", {{"session", idText(crown)}});
        QCOMPARE(done.value("restart").toObject().value("phase").toString(), QString("done"));
        QCOMPARE(done.value("restart").toObject().value("status").toString(), QString("Корона перезапущена."));
        Session *fresh = host.manager->sessionWithId(crownID);
        QVERIFY(fresh && fresh != crown);
        QCOMPARE(fresh->role(), SessionRole::orchestrator);
        QCOMPARE(host.manager->sessions().indexOf(fresh), 0);
        QCOMPARE(worker->parentOrchestratorId(), std::optional<QUuid>(crownID));
        QCOMPARE(HostCrownRestartInfo::fromJson(host.restartEvents().last())->isFinal(), true);
        QCOMPARE(host.call("crown.restarts").value("restarts").toArray().size(), 0);
        QCOMPARE(host.call("crown.restart.commit", {{"session", HostRuntime::idText(crownID)}}).value("error").toString(),
                 "no crown restart under way for " + HostRuntime::idText(crownID));
    }

    // Cancelled while the transcript is digested: the crown hears the cancel line and
    // never the wrap-up, also once the digest comes back.
    void cancelWhilePreparing()
    {
        CrownHost host("restart-cancel");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, true);
        QCOMPARE(host.call("crown.restart", {{"session", idText(crown)}}).value("restart").toObject().value("phase"),
                 QJsonValue("preparing"));
        const QJsonObject cancelled = host.call("crown.restart.cancel", {{"session", idText(crown)}});
        QCOMPARE(cancelled.value("restart").toObject().value("phase").toString(), QString("cancelled"));
        QCOMPARE(cancelled.value("restart").toObject().value("status").toString(), QString("Перезапуск отменён."));
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(300);
        QTRY_VERIFY_WITH_TIMEOUT(CrownHost::typed(crown).contains("перезапуск короны отменён — продолжаем работу."),
                                 30000);
        QTest::qWait(300);
        QVERIFY(!CrownHost::typed(crown).contains("ПЕРЕЗАПУСК"));
        QCOMPARE(host.phases(), QStringList({"preparing", "cancelled"}));
        QCOMPARE(host.call("crown.restart.cancel", {{"session", idText(crown)}}).value("error").toString(),
                 "no crown restart under way for " + idText(crown));
    }

    // A crown still starting, or at its start-up question, holds what is typed into it until
    // its prompt shows. Cancelled meanwhile, the wrap-up must not go out with the cancel line
    // after it: the crown would run the whole closing ritual and overwrite its brief.
    void cancelWhileTheWrapUpWaitsForThePrompt()
    {
        CrownHost host("restart-held");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, true);
        // The crown's clock stands still: a loaded machine never lets its 30 s wait run out.
        crown->setClock([at = QDateTime::currentDateTimeUtc()] { return at; });
        crown->beginStartupWait();
        QVERIFY(host.call("crown.restart", {{"session", idText(crown)}}).contains("restart"));
        QVERIFY(host.waitPhase("waiting", 60000));
        QVERIFY(!crown->heldTickets().isEmpty());
        QCOMPARE(host.call("crown.restart.cancel", {{"session", idText(crown)}}).value("restart").toObject().value("phase"),
                 QJsonValue("cancelled"));

        host.monitors.first()->report(SessionState::userInput); // the prompt shows: what waits goes out
        QTRY_VERIFY_WITH_TIMEOUT(crown->heldTickets().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(CrownHost::typed(crown).contains("перезапуск короны отменён — продолжаем работу."),
                                 30000);
        // What waited went out ahead of the cancel line, so it would be here by now.
        const QString typed = CrownHost::typed(crown);
        QVERIFY2(!typed.contains("ПЕРЕЗАПУСК"), qPrintable(typed));
        QVERIFY(!QFile::exists(host.handoff()));
        QCOMPARE(host.phases(), QStringList({"preparing", "waiting", "cancelled"}));
    }

    // The crown ends before the prompt (failed) or while it writes (crown gone).
    void crownEnds_data()
    {
        QTest::addColumn<bool>("beforeWrapUp");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("status");
        QTest::newRow("closed while preparing")
            << true << "failed" << "Корона закрылась до того, как получила задание. Перезапуск отменён.";
        QTest::newRow("exits while waiting")
            << false << "crown_gone" << "Корона завершилась, не дописав ритуал. Вот что успела оставить:";
    }
    void crownEnds()
    {
        QFETCH(bool, beforeWrapUp);
        QFETCH(QString, phase);
        QFETCH(QString, status);
        CrownHost host("restart-ends");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        host.call("crown.restart", {{"session", idText(crown)}});
        if (beforeWrapUp) {
            host.manager->closeSession(host.manager->sessions().indexOf(crown));
        } else {
            QVERIFY(host.waitPhase("waiting"));
            crown->terminalView()->terminateProcess();
        }
        QVERIFY(host.waitPhase(phase, 60000));
        QCOMPARE(host.restartEvents().last().value("status").toString(), status);
        QCOMPARE(host.restartEvents().last().contains("brief"), phase == "crown_gone");
        if (phase == "crown_gone") {
            QCOMPARE(host.restartEvents().last().value("has_brief").toBool(), false);
            QVERIFY(!host.restartEvents().last().value("issues").toString().isEmpty());
            // The owner may still replace the crown, without a brief.
            QCOMPARE(host.call("crown.restart.commit", {{"session", HostRuntime::idText(crown->id())}})
                         .value("restart").toObject().value("phase").toString(),
                     QString("done"));
        }
    }

    // A brief left from before is no new brief: the wait goes on, the stall is told once,
    // and a brief written later still ends it.
    void oldBriefStallsThenReady()
    {
        CrownHost host("restart-stall");
        QVERIFY(host.manager);
        QVERIFY(writeDated(host.handoff(), "старый бриф\n", QDateTime::currentDateTimeUtc().addSecs(-60)));
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        HostCrownRestart::timing().stallSeconds = 1.0;
        host.call("crown.restart", {{"session", idText(crown)}});
        QVERIFY(host.waitPhase("waiting"));
        QVERIFY(host.waitPhase("stalled", 10000));
        const QJsonObject stalled = host.restartEvents().last();
        QVERIFY(stalled.value("status").toString().startsWith("Корона молчит уже "));
        QVERIFY(stalled.value("status").toString().endsWith(" — можно подождать ещё или отменить."));
        const qsizetype events = host.restartEvents().size();
        QTest::qWait(1200);
        QCOMPARE(host.restartEvents().size(), events);
        QCOMPARE(host.call("crown.restarts").value("restarts").toArray().first().toObject().value("phase"),
                 QJsonValue("stalled"));

        writeText(host.handoff(), kBrief);
        QVERIFY(host.waitPhase("ready", 10000));
        QCOMPARE(host.restartEvents().last().value("brief").toString(), kBrief);
        QCOMPARE(host.phases(), QStringList({"preparing", "waiting", "stalled", "ready"}));
    }

    // A brief far larger than any crown should write (a pasted log, or a worker's doing):
    // the restart record goes to clients as one line, and a client ends its link on a
    // line past the protocol's limit, so the ready event and every "crown.restarts" answer
    // after a reconnect cut the window off again. Every line stays within the limit; the
    // brief shown starts as the file does, and the commit still takes the whole file.
    void oversizedBriefKeepsToOneLine_data()
    {
        QTest::addColumn<QString>("brief");
        QTest::newRow("9 MiB of text") << kBrief + QString("строка брифа\n").repeated(9 * 1024 * 1024 / 24);
        // Each control character is written as six on the wire.
        QTest::newRow("2 MiB of escaped characters") << kBrief + QString(QChar(1)).repeated(2 * 1024 * 1024);
    }
    void oversizedBriefKeepsToOneLine()
    {
        QFETCH(QString, brief);
        CrownHost host("restart-huge-brief");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        const QUuid crownID = crown->id();
        host.call("crown.restart", {{"session", idText(crown)}});
        QVERIFY(host.waitPhase("waiting"));
        writeText(host.handoff(), brief);
        QVERIFY(host.waitPhase("ready", 30000));
        // As a client reads it: in the pieces a socket hands over.
        const auto fitsOneLine = [](const QJsonObject &message) {
            const QByteArray line = HostProtocol::encode(message);
            HostProtocol::LineSplitter client;
            QList<QByteArray> lines;
            for (qsizetype at = 0; at < line.size(); at += 65536)
                lines += client.append(line.mid(at, 65536));
            return !client.overflowed() && lines.size() == 1;
        };
        for (const QJsonObject &message : host.peer->sent) {
            if (message.value("event").toString() == "crown.restart")
                QVERIFY(fitsOneLine(message));
        }
        const QJsonObject listed = host.call("crown.restarts", QJsonObject{{"project", host.project}});
        QVERIFY(fitsOneLine(HostProtocol::response(QJsonValue(1), listed)));
        const QJsonObject ready = listed.value("restarts").toArray().first().toObject();
        QCOMPARE(ready.value("phase").toString(), QString("ready"));
        QVERIFY(ready.value("brief").toString().startsWith(kBrief));
        QVERIFY(ready.value("brief").toString().size() < brief.size());
        QCOMPARE(ready.value("has_brief").toBool(), true);
        QCOMPARE(ready.value("issues").toString(),
                 RestartCrownCoordinator::describe(RestartCrown::issues(std::optional<QString>(brief))));
        const QJsonObject done = host.call("crown.restart.commit", {{"session", idText(crown)}});
        QVERIFY(fitsOneLine(HostProtocol::response(QJsonValue(2), done)));
        QCOMPARE(done.value("restart").toObject().value("phase").toString(), QString("done"));
        QVERIFY(host.manager->sessionWithId(crownID));
    }

    // A brief left dated a day ahead (written before the clock was set back): the new brief,
    // dated now, still ends the wait.
    void briefDatedAheadOfTheClockIsReplaced()
    {
        CrownHost host("restart-ahead");
        QVERIFY(host.manager);
        QVERIFY(writeDated(host.handoff(), "старый бриф\n", QDateTime::currentDateTimeUtc().addDays(1)));
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        host.call("crown.restart", {{"session", idText(crown)}});
        QVERIFY(host.waitPhase("waiting"));
        writeText(host.handoff(), kBrief);
        QVERIFY(host.waitPhase("ready", 10000));
        QCOMPARE(host.restartEvents().last().value("brief").toString(), kBrief);
    }

    // The project closed on the host under a restart: the crown is gone, and the owner's
    // commit finds no project to replace it in.
    void commitAfterProjectClosed()
    {
        CrownHost host("restart-closed");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        const QString id = idText(crown);
        host.call("crown.restart", {{"session", id}});
        QVERIFY(host.waitPhase("waiting"));
        host.manager = nullptr;
        QVERIFY(!host.runtime.closeProject(host.project));
        QVERIFY(host.waitPhase("crown_gone", 10000));
        QCOMPARE(host.call("crown.restart.commit", {{"session", id}}).value("error").toString(),
                 "project not open on the host: " + host.project);
        QCOMPARE(host.call("crown.restart.cancel", {{"session", id}}).value("restart").toObject().value("phase"),
                 QJsonValue("cancelled"));
    }

    // An existing brief the crown does not touch never makes the restart ready, and a
    // commit while waiting takes whatever is on disk.
    void untouchedBriefNeverReady()
    {
        CrownHost host("restart-untouched");
        QVERIFY(host.manager);
        writeText(host.handoff(), kBrief);
        // A Claude Code crown with a transcript: the wrap-up carries its digest.
        host.agent->agentId = "claude";
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        crown->setAgentTranscriptPath(QStringLiteral(QRVN_TEST_FIXTURES "/session-recap/session.jsonl"));
        host.call("crown.restart", {{"session", idText(crown)}});
        QVERIFY(host.waitPhase("waiting"));
        QCOMPARE(host.restartEvents().last().value("status").toString(),
                 QString("Корона подводит итоги: память, доки, бриф…"));
        QTest::qWait(800);
        QCOMPARE(host.restartEvents().last().value("phase").toString(), QString("waiting"));
        QVERIFY(host.restartEvents().last().value("status").toString().startsWith("Корона подводит итоги — "));
        // A commit while waiting replaces the crown with the brief on disk.
        const QUuid crownID = crown->id();
        QCOMPARE(host.call("crown.restart.commit", {{"session", idText(crown)}})
                     .value("restart").toObject().value("phase").toString(),
                 QString("done"));
        Session *fresh = host.manager->sessionWithId(crownID);
        QVERIFY(fresh && fresh != crown);
    }

    // What cannot be restarted, and the arguments of commit and cancel.
    void refusals_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("target"); // "worker", "second", "junk" or a literal
        QTest::addColumn<QString>("error");
        const QString notCrown = QStringLiteral("В этом окне нет коронованной сессии — перезапускать нечего.");
        QTest::newRow("a worker") << "crown.restart" << "worker" << notCrown;
        QTest::newRow("a second crown") << "crown.restart" << "second" << notCrown;
        QTest::newRow("restart of no session") << "crown.restart" << "junk"
                                               << "bad arguments: 'session' must be a session id";
        QTest::newRow("commit of no id") << "crown.restart.commit" << "junk"
                                         << "bad arguments: 'session' must be the crown's id";
        QTest::newRow("cancel of no id") << "crown.restart.cancel" << ""
                                         << "bad arguments: 'session' must be the crown's id";
        QTest::newRow("commit of nothing under way")
            << "crown.restart.commit" << "second" << "no crown restart under way for @";
    }
    void refusals()
    {
        QFETCH(QString, op);
        QFETCH(QString, target);
        QFETCH(QString, error);
        CrownHost host("restart-refused");
        QVERIFY(host.manager);
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        Session *worker = host.addAgent("w", SessionRole::plain, false, crown->id());
        Session *second = host.addAgent("crown2", SessionRole::orchestrator, false);
        const QString id = target == "worker" ? idText(worker) : target == "second" ? idText(second) : target;
        QCOMPARE(host.call(op, {{"session", id}}).value("error").toString(), QString(error).replace("@", id));
        QVERIFY(host.restartEvents().isEmpty());
    }

    // Resuming a past crown conversation: refused for a malformed id, one running now and
    // one whose log is gone; started with the agent's resume arguments otherwise; found
    // again when asked twice. A transcript path outside the agent's logs is dropped.
    void resume_data()
    {
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<QString>("transcript"); // "inside", "outside" or none
        QTest::addColumn<QString>("error");
        QTest::newRow("resumed") << "5f1c0b7e-aaaa-4bbb-8ccc-1234567890ab" << "inside" << "";
        QTest::newRow("foreign transcript dropped") << "5f1c0b7e-aaaa-4bbb-8ccc-1234567890ab" << "outside" << "";
        QTest::newRow("running now") << "running-1" << ""
                                     << "Stand-in Code says this session is active right now on the host. "
                                        "Wait for it to finish, or pick a different conversation.";
        QTest::newRow("log cleared") << "cleared-1" << ""
                                     << "Stand-in Code no longer has this session — its log may have been cleared. "
                                        "Pick a different conversation, or start a new one.";
        QTest::newRow("an option") << "--dangerously-skip-permissions" << ""
                                   << "bad arguments: 'resume' must be a conversation id";
        QTest::newRow("a path") << "../x" << "" << "bad arguments: 'resume' must be a conversation id";
        QTest::newRow("too long") << QString(129, 'a') << "" << "bad arguments: 'resume' must be a conversation id";
        QTest::newRow("a blank") << "a b" << "" << "bad arguments: 'resume' must be a conversation id";
    }
    void resume()
    {
        QFETCH(QString, conversation);
        QFETCH(QString, transcript);
        QFETCH(QString, error);
        CrownHost host("resume");
        QVERIFY(host.manager);
        auto agent = std::make_shared<ResumableAgent>();
        const QString bin = TestHome::makeDir("resume-bin");
        agent->tool = executable(bin, "fake-claude", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PWD/args.txt\"\nexec cat\n");
        agent->live = {"running-1"};
        agent->logged = {conversation, "running-1"};
        agent->logged.remove("cleared-1");
        const QString logs = ClaudeTranscriptLocator::projectsRoot() + "/resume-folder";
        const QString inside = logs + "/" + conversation.left(40) + ".jsonl";
        writeText(inside, "{}\n");
        const QString outside = TestHome::makeDir("resume-elsewhere") + "/secret.jsonl";
        writeText(outside, "{}\n");
        // A link inside the logs that leads out of them counts as outside.
        const QString link = logs + "/link.jsonl";
        QFile::remove(link);
        QFile::link(outside, link);
        const std::optional<QString> path = transcript == "inside"    ? std::optional<QString>(inside)
                                            : transcript == "outside" ? std::optional<QString>(link)
                                                                      : std::nullopt;
        HostProject *project = host.runtime.project(host.project);
        QVERIFY(project);
        const auto made = host.runtime.resumeCrown(*project, agent, conversation, path, std::nullopt);
        if (!error.isEmpty()) {
            QVERIFY(std::holds_alternative<HostError>(made));
            QCOMPARE(std::get<HostError>(made).description(), error);
            QVERIFY(host.manager->sessions().isEmpty());
            QVERIFY(!QFile::exists(host.project + "/args.txt"));
            return;
        }
        if (const auto *failure = std::get_if<HostError>(&made))
            QFAIL(qPrintable(failure->description()));
        Session *crown = std::get<HostRuntime::Created>(made).session;
        QVERIFY(!std::get<HostRuntime::Created>(made).existing);
        QCOMPARE(crown->role(), SessionRole::orchestrator);
        QCOMPARE(crown->name(), QString("orchestrator"));
        QCOMPARE(crown->agentSessionID(), std::optional<QString>(conversation));
        QCOMPARE(agent->askedTranscripts.last(),
                 transcript == "inside" ? QFileInfo(inside).canonicalFilePath() : QString());
        QVERIFY(crown->agentTranscriptPath().value_or(QString()) != outside);
        QVERIFY(crown->agentTranscriptPath().value_or(QString()) != link);
        // The shell makes the file before printf fills it, so wait for what it says.
        const auto args = [&] {
            QFile file(host.project + "/args.txt");
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(args().contains("--resume\n" + conversation + "\n"), 30000);

        // Asked again, the crown that already shows the conversation is the answer.
        const auto again = host.runtime.resumeCrown(*project, agent, conversation, std::nullopt, QString("other"));
        QVERIFY(std::holds_alternative<HostRuntime::Created>(again));
        QCOMPARE(std::get<HostRuntime::Created>(again).session, crown);
        QVERIFY(std::get<HostRuntime::Created>(again).existing);
        QCOMPARE(host.manager->sessions().size(), 1);
    }

    // "crown.history": the history builder's entries as records, the live and open
    // conversations sorted, and the project opened on the way.
    void history()
    {
        CrownHost host("history");
        QVERIFY(host.manager);
        auto agent = std::make_shared<ResumableAgent>();
        agent->live = {"b-live", "a-live"};
        host.runtime.agentLookup = [agent](const std::optional<QString> &) { return agent; };
        QString builtFor;
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'800'000'000'500, Qt::UTC);
        host.runtime.crownRestarts().historyBuilder = [&builtFor, when](const AgentProvider &, const QString &path) {
            builtFor = path;
            return QList<CrownSessionEntry>{{"s2", "/t/s2.jsonl", when, 1234, "Second", 7, true},
                                            {"s1", "/t/s1.jsonl", when.addSecs(-60), 99, "First", 2, false}};
        };
        Session *crown = host.addAgent("crown", SessionRole::orchestrator, false);
        crown->setAgentSessionID(QString("z-open"));
        Session *other = host.addAgent("other", SessionRole::orchestrator, false);
        other->setAgentSessionID(QString("c-open"));
        host.addAgent("plain", SessionRole::plain, false)->setAgentSessionID(QString("not-a-crown"));

        const QJsonObject result = host.call("crown.history", QJsonObject{{"project", QString(host.project + "/")}});
        QCOMPARE(builtFor, host.project);
        QCOMPARE(result.value("agent").toString(), QString("claude"));
        QCOMPARE(result.value("live").toArray(), QJsonArray({"a-live", "b-live"}));
        QCOMPARE(result.value("open").toArray(), QJsonArray({"c-open", "z-open"}));
        const QJsonArray entries = result.value("entries").toArray();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).toObject(), QJsonObject({{"session_id", "s2"},
                                                        {"transcript_path", "/t/s2.jsonl"},
                                                        {"last_activity", 1'800'000'000.5},
                                                        {"bytes", 1234},
                                                        {"title", "Second"},
                                                        {"message_count", 7},
                                                        {"partial", true}}));
        QCOMPARE(entries.at(1).toObject().value("session_id").toString(), QString("s1"));

        // A project that is not open yet is opened for it.
        const QString elsewhere = TestHome::makeDir("history-other");
        QVERIFY(!host.call("crown.history", {{"project", elsewhere}}).contains("error"));
        QVERIFY(host.runtime.project(elsewhere));
        QCOMPARE(builtFor, elsewhere);

        QCOMPARE(host.call("crown.history", {}).value("error").toString(),
                 QString("bad arguments: 'project' is required"));
        host.runtime.agentLookup = [](const std::optional<QString> &) { return nullptr; };
        QCOMPARE(host.call("crown.history", {{"project", host.project}}).value("error").toString(),
                 QString("bad arguments: no installed agent that can be crowned"));
    }
};

QRVN_TEST(HostCrownTest)
} // namespace TestFile_HostCrownTest

#include "HostCrownTest.moc"
