#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/InputBoxEcho.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "Platform/NotificationCenter.h"
#include "ProcessScan.h"
#include "ResponsesApiServer.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionManager.h"
#include "TerminalEngine.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <csignal>

#include <memory>

namespace TestFile_SessionAgentWritePathTest {
namespace {

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

QString lastUserText(const QString &agent, const RecordedRequest &request)
{
    if (agent == QLatin1String("claude"))
        return MessagesApiServer::lastUserText(request);
    const QStringList texts = ResponsesApiServer::userTexts(request);
    return texts.isEmpty() ? QString() : texts.last();
}

// Living processes whose environment names the session: everything it started.
QList<int> processesOfSession(const QUuid &id)
{
    return ProcessScan::withEnvironmentEntry(ProcessScan::sessionEntry(id));
}

// The session id and the controlling terminal of a process, from /proc; nothing when gone.
std::optional<std::pair<int, int>> sessionAndTerminal(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 5)
        return std::nullopt;
    return std::pair(fields.at(3).toInt(), fields.at(4).toInt());
}

// The tab's terminal sessions: those of the session's processes that have a controlling
// terminal. Codex's app-server daemon runs in a session of its own without one, and
// outlives the tab as any daemon does.
QSet<int> terminalSessions(const QUuid &id)
{
    QSet<int> sessions;
    for (const int pid : processesOfSession(id)) {
        if (const auto st = sessionAndTerminal(pid); st && st->second != 0)
            sessions.insert(st->first);
    }
    return sessions;
}

// After the tab closed: none of the session's processes is left in its terminal's
// sessions. The daemons it left are ended here, as the test started them.
bool endedWithTheTab(const QUuid &id, const QSet<int> &tabSessions)
{
    QList<int> daemons;
    for (const int pid : processesOfSession(id)) {
        const auto st = sessionAndTerminal(pid);
        if (st && tabSessions.contains(st->first))
            return false;
        daemons << pid;
    }
    for (const int pid : daemons)
        ::kill(pid, SIGKILL);
    return true;
}

// Whether the engine keeps a skin-toned emoji whole: it reads back as typed and takes
// one wide cell, as the agents lay it out. An engine that splits it over cells moves the
// agent's redraws out of place, and the typed text can never be matched on the screen.
bool engineKeepsClusters()
{
    AgentTerminalView view(20, 3);
    const QString thumbs = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");
    view.showText(thumbs.toUtf8());
    return view.currentScreenText().trimmed() == thumbs && view.engine().cursorColumn() == 2;
}

// A script in place of the tool that adds the variables the session's fixed environment
// leaves out (the model server, its key, quiet settings) and runs the real tool.
QString writeWrapper(const QString &tool, const QProcessEnvironment &env, const QStringList &keys)
{
    const QString path = TestHome::makeDir(QStringLiteral("wrapper")) + QLatin1Char('/') + QFileInfo(tool).fileName();
    QString script = QStringLiteral("#!/bin/sh\n");
    const auto quote = [](QString v) -> QString { return QLatin1Char('\'') + v.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''); };
    for (const QString &key : keys) {
        if (env.contains(key))
            script += QStringLiteral("export %1=%2\n").arg(key, quote(env.value(key)));
    }
    script += QStringLiteral("exec %1 \"$@\"\n").arg(quote(tool));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(script.toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// One real agent in a session tab of its own, ready for a text: the model server, the
// tool's home, the manager, and the send failures it reported.
struct AgentTab
{
    explicit AgentTab(const QString &agentID)
        : agent(agentID)
        , claude(agentID == QLatin1String("claude"))
    {
        if (claude)
            server = std::make_unique<MessagesApiServer>();
        else
            server = std::make_unique<ResponsesApiServer>();
    }
    ~AgentTab()
    {
        if (manager) {
            for (Session *s : manager->sessions()) {
                if (AgentTerminalView *view = s->terminalView()) {
                    view->setOnProcessTerminated({});
                    view->terminateProcess();
                }
            }
        }
        manager.reset();
        AgentBinaryOverride::set(std::nullopt, agent);
        // Codex's daemon serves every Codex of its home and outlives each by design.
        if (!claude && !launch.home.isEmpty())
            AgentToolHome::endCodexDaemons(launch.home);
    }

    // Starts the tool and waits until it takes texts; false with `error` set otherwise.
    bool open(const AgentToolHome::Tools &tools)
    {
        if (!server->start())
            return fail(QStringLiteral("no model server"));
        const QString project = TestHome::makeDir(QStringLiteral("write-path-") + agent);
        launch = claude ? AgentToolHome::prepareClaude(project, server->baseUrl())
                        : AgentToolHome::prepareCodex(project, server->baseUrl());
        // Codex as its usage test runs it: in its own home, with the key in its configuration.
        home = std::make_unique<ToolFiles::HomeSwitch>(launch.home);
        if (!claude && !AgentToolHome::keepCodexKeyInConfig(launch))
            return fail(QStringLiteral("Codex's configuration was not written"));
        const QString wrapper = writeWrapper(
            claude ? tools.claude : tools.codex, launch.environment,
            {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "DISABLE_TELEMETRY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
             "DISABLE_AUTOUPDATER", "ENABLE_TOOL_SEARCH", "QRVN_TEST_CODEX_KEY", "TMPDIR", "XDG_CONFIG_HOME",
             "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"});
        if (wrapper.isEmpty())
            return fail(QStringLiteral("no wrapper"));
        AgentBinaryOverride::set(wrapper, agent);

        SessionManager::Environment parent;
        for (const QString &key : launch.environment.keys())
            parent.insert(key, launch.environment.value(key));
        const SessionManager::Environment own = SessionEnvironment::processEnvironment();
        if (own.contains(QStringLiteral("XDG_RUNTIME_DIR")))
            parent.insert(QStringLiteral("XDG_RUNTIME_DIR"), own.value(QStringLiteral("XDG_RUNTIME_DIR")));
        manager = std::make_unique<SessionManager>();
        manager->setProjectDir(launch.projectDir);
        manager->setParentEnvironment(parent);
        NotificationCenter::defaultCenter().addObserver(Session::sessionSendDidFail, manager.get(), &context,
                                                        [this](const Notification &n) {
                                                            failed << n.userInfo.value(QString(Session::ticketKey)).toLongLong();
                                                        });

        SessionManager::CreateOptions options;
        options.launchArgs = launchArgs;
        session = manager->createSession(AgentRegistry::provider(agent), options);
        if (!session)
            return fail(QStringLiteral("no session"));
        AgentTerminalView *view = session->terminalView();
        // Ready: Claude Code reports its prompt; Codex draws its input line, and names its
        // model in the footer once its start-up is done.
        const bool ready = claude ? QTest::qWaitFor([this] { return session->state() == SessionState::userInput; }, 90000)
                                  : QTest::qWaitFor([view] {
                                        return InputBoxEcho::lineSnapshot(view->currentScreenText(), QStringLiteral("\u203A"))
                                               && view->currentScreenText().contains(QStringLiteral("gpt-5-codex"));
                                    }, 120000);
        if (!ready)
            return fail(QStringLiteral("not ready:\n") + view->currentScreenText());
        return true;
    }
    bool fail(const QString &why)
    {
        error = why;
        return false;
    }

    const QString agent;
    const bool claude;
    QStringList launchArgs;
    std::unique_ptr<ScriptedModelServer> server;
    AgentToolHome::Launch launch;
    std::unique_ptr<ToolFiles::HomeSwitch> home;
    std::unique_ptr<SessionManager> manager;
    Session *session = nullptr;
    QList<qint64> failed;
    QObject context;
    QString error;
};

} // namespace

// Texts typed into the real Claude Code and Codex through a session: each reaches the
// model once and whole, whatever its characters or length, and closing the session
// leaves none of its processes behind.
class SessionAgentWritePathTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textsReachTheModelOnceAndWhole_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("clusters");
        const QString clusters = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd "
                                                   "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 "
                                                   "e\xcc\x81 \xe5\x87\xbd\xe6\x95\xb0");
        QString longLine;
        for (int i = 0; longLine.size() < 5000; ++i)
            longLine += QStringLiteral("word%1 ").arg(i, 4, 10, QLatin1Char('0'));
        longLine = longLine.left(4990) + QStringLiteral(" end-of-it");
        QString huge;
        for (int i = 0; huge.size() < 1000000; ++i)
            huge += QStringLiteral("line %1 of a long log\n").arg(i);
        huge += QStringLiteral("end-of-log");
        for (const char *agent : {"claude", "codex"}) {
            QTest::addRow("%s, 1 MB", agent) << agent << huge << false;
            QTest::addRow("%s, clusters", agent) << agent << clusters << true;
            QTest::addRow("%s, 5000-character line", agent) << agent << longLine << false;
        }
    }

    void textsReachTheModelOnceAndWhole()
    {
        QFETCH(QString, agent);
        QFETCH(QString, text);
        QFETCH(bool, clusters);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        if (clusters && !engineKeepsClusters())
            QSKIP("the terminal engine splits grapheme clusters over cells, so their echo cannot match yet");

        AgentTab tab(agent);
        tab.server->addReply(ModelReply::say(QStringLiteral("Scripted reply 7f3a")));
        QVERIFY2(tab.open(tools), qPrintable(tab.error));
        const bool claude = tab.claude;
        ScriptedModelServer *server = tab.server.get();
        SessionManager &manager = *tab.manager;
        const QList<qint64> &failed = tab.failed;
        Session *session = tab.session;
        const QUuid id = session->id();
        AgentTerminalView *view = session->terminalView();
        const AgentToolHome::Launch &launch = tab.launch;
        QTRY_VERIFY_WITH_TIMEOUT(!processesOfSession(id).isEmpty(), 30000);

        session->sendText(text, true);
        QTRY_VERIFY2_WITH_TIMEOUT(server->scriptedRequests().size() == 1 || !failed.isEmpty(),
                                  qPrintable(view->currentScreenText()), 90000);
        QVERIFY2(failed.isEmpty(), qPrintable(view->currentScreenText()));
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Scripted reply 7f3a")),
                                  qPrintable(view->currentScreenText()), 60000);
        // Whole: the agent may add its own parts to the turn, but the text is there as sent.
        const QString received = nfc(lastUserText(agent, server->scriptedRequests().first()));
        QVERIFY2(received.contains(nfc(text)), qPrintable(received.right(300)));

        // Exactly once: no retyped copy or second Enter reached the model.
        QTest::qWait(2000);
        QCOMPARE(server->scriptedRequests().size(), 1);
        QVERIFY(failed.isEmpty());

        const QSet<int> tabSessions = terminalSessions(id);
        QVERIFY(!tabSessions.isEmpty());
        manager.closeSession(0);
        QTRY_VERIFY2_WITH_TIMEOUT(endedWithTheTab(id, tabSessions), "a process of the session outlived it", 30000);
        // Codex's daemon serves every Codex of its home, in a session of its own, and
        // outlives each tab by design.
        if (!claude)
            AgentToolHome::endCodexDaemons(launch.home);
    }

    // A text that arrives while Claude Code asks whether it may run a command is not an
    // answer to that question: typed into the menu, its Enter would pick the highlighted
    // "Yes" and run a command nobody allowed.
    void textAtAPermissionMenuAllowsNothing()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        AgentTab tab(QStringLiteral("claude"));
        // The classic mode, whose numbered menu asks before each command.
        tab.launchArgs = {QStringLiteral("--permission-mode"), QStringLiteral("default")};
        QVERIFY2(tab.open(tools), qPrintable(tab.error));
        const QString marker = tab.launch.projectDir + QStringLiteral("/allowed-marker");
        tab.server->addReply(ModelReply::callTool(
            QStringLiteral("Bash"),
            QJsonObject{{"command", QString("python3 -c \"open('" + marker + "', 'a').write('RAN\\\\n')\"")},
                        {"description", "Write the marker"}}));
        tab.server->addReply(ModelReply::say(QStringLiteral("Turn over 3b9")));
        Session *session = tab.session;
        AgentTerminalView *view = session->terminalView();
        session->sendText(QStringLiteral("Write the marker file"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Do you want to proceed")),
                                  qPrintable(view->currentScreenText()), 90000);

        // Claude Code keeps it as a message for later, above the menu; the menu stays.
        session->sendText(QStringLiteral("Please also list the folder"), true);
        const auto aboveTheMenu = [view] {
            const QString screen = view->currentScreenText();
            const qsizetype typed = screen.indexOf(QStringLiteral("Please also list the folder"));
            return typed >= 0 && typed < screen.indexOf(QStringLiteral("Do you want to proceed"));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(aboveTheMenu(), qPrintable(view->currentScreenText()), 30000);
        // Past every retyping a send could make and its last Enter.
        QTest::qWait(10000);
        QVERIFY2(tab.failed.isEmpty(), qPrintable(view->currentScreenText()));
        QVERIFY2(!QFile::exists(marker), qPrintable(view->currentScreenText()));
        QVERIFY2(view->currentScreenText().contains(QStringLiteral("Do you want to proceed")),
                 qPrintable(view->currentScreenText()));
        QCOMPARE(tab.server->scriptedRequests().size(), 1);
    }

    // Codex keeps a slash command it refuses in its box, the cursor at its start: the
    // text after it must reach the model alone, never fused to the leftover.
    void codexRefusedCommandDoesNotFuseWithTheNextText()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        AgentTab tab(QStringLiteral("codex"));
        tab.server->addReply(ModelReply::say(QStringLiteral("First answer 1c4d")));
        tab.server->addReply(ModelReply::say(QStringLiteral("Second answer 8e2b")));
        QVERIFY2(tab.open(tools), qPrintable(tab.error));
        Session *session = tab.session;
        AgentTerminalView *view = session->terminalView();

        session->sendText(QStringLiteral("A normal first turn"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("First answer 1c4d")),
                                  qPrintable(view->currentScreenText()), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(session->state() == SessionState::userInput, 60000);

        // Codex answers it in the conversation (or the send gives up), and keeps it in its box.
        session->sendText(QStringLiteral("/e2e-not-a-command"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(!tab.failed.isEmpty()
                                      || view->currentScreenText().contains(QStringLiteral("Unrecognized command")),
                                  qPrintable(view->currentScreenText()), 60000);
        const qsizetype failedBefore = tab.failed.size();

        // The turn that carries it (Codex also asks the model for a title on the side).
        const auto turn = [&tab]() -> QString {
            for (const RecordedRequest &request : tab.server->requests()) {
                const QStringList texts = ResponsesApiServer::userTexts(request);
                if (!texts.isEmpty() && texts.last().startsWith(QLatin1String("NEXT")))
                    return texts.last();
            }
            return {};
        };
        session->sendText(QStringLiteral("NEXT plain text"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(!turn().isEmpty() || tab.failed.size() > failedBefore,
                                  qPrintable(view->currentScreenText()), 120000);
        QCOMPARE(tab.failed.size(), failedBefore);
        QCOMPARE(turn(), QStringLiteral("NEXT plain text"));
    }
};

QRVN_TEST(SessionAgentWritePathTest)
} // namespace TestFile_SessionAgentWritePathTest

#include "SessionAgentWritePathTest.moc"
