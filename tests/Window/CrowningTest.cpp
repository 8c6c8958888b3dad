/*
 * Checks how a project window gets its crown: which agent is taken, when past conversations are
 * offered, and whether a request ends in a new tab, a resumed conversation, a revealed crown or
 * nothing. CrownWindow builds a real window and puts recorders in place of the crowning steps; a
 * test sends a request to the pane and answers the history step at once through "answer" or later
 * through "held". Started agents are small recording programs, and their arguments are read back
 * from a file in the project folder. Tests that depend on which agents are installed have to let
 * probe() finish before the first request.
 */
#include "../Crown/CrownHistoryFixture.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionJournal.h"
#include "CrownSessionPickerOverlay.h"
#include "HeadlessTab.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UserDefaults.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QProcessEnvironment>
#include <QtTest>

namespace TestFile_CrowningTest {
namespace {
// Agent tools that record how they were started (argv in the project folder) and end.
void recordingAgentsOnPath(SessionManager &manager)
{
    // The folder name is fixed, so windows made one after another share it and find the tools of
    // the one before.
    const QString bin = TestHome::makeDir(QStringLiteral("crown-agents-bin"));
    for (const QString name : {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("tmux")}) {
        const QString target = bin + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite, so a leftover from an earlier window has to go first.
        QFile::remove(target);
        if (name == QLatin1String("tmux")) {
            QFile tmux(target);
            // This tmux can be found and started, but it fails whatever it is asked, so no session
            // of a real tmux is involved.
            if (tmux.open(QIODevice::WriteOnly))
                tmux.write("#!/bin/sh\nexit 1\n");
        } else {
            QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), target);
        }
        // The owner's execute bit is set explicitly, as the tmux script has just been created as a
        // plain file and could not be started without it.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    SessionManager::Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        environment.insert(key, system.value(key));
    // These two come after the copy of the system environment so that they replace its values. The
    // tool folder stands first in PATH and therefore wins over installed agents, while the rest of
    // PATH still serves everything else the scripts need.
    environment.insert(QStringLiteral("HOME"), TestHome::path());
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + system.value(QStringLiteral("PATH")));
    manager.setParentEnvironment(environment);
}

// Gives an empty list when the record is missing or is not yet valid JSON, because a failed parse
// yields an empty object. Callers can therefore poll it until the started tool has written its
// arguments.
QStringList recordedArgv(const QString &project)
{
    QFile file(project + QStringLiteral("/fake-agent-record.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList argv;
    for (const QJsonValue &value : QJsonDocument::fromJson(file.readAll()).object().value("argv").toArray())
        argv << value.toString();
    return argv;
}

// Picks by role alone, so headless, exited and host-bound crowns count as well, in the manager's
// own order.
QList<Session *> crowns(const SessionManager &manager)
{
    QList<Session *> list;
    for (Session *session : manager.sessions()) {
        if (session->role() == SessionRole::orchestrator)
            list << session;
    }
    return list;
}

// A project window whose crowning steps are recorded: the history step answers from a
// script (or is held for the test to answer), the live ids come from a set.
struct CrownWindow
{
    QRVNWindowController controller;
    InstalledAgentsCache installed;
    // Unique for each window, so a record file or transcript left by one test cannot be taken for
    // another's.
    QString project;
    QStringList historyCalls;                                   // agent ids asked for
    // Three cases are folded in here. Outer empty: the completion is kept in "held". Outer set
    // with inner empty: the picker was dismissed. Inner set: the owner chose, where a default
    // choice means a new crown and one with an entry resumes that conversation.
    std::optional<std::optional<CrownSessionPickerChoice>> answer; // none: hold the completion
    // Completions not yet answered. A test may call one later, or drop it to play a picker that
    // went away.
    QList<CrownSessionFlow::Completion> held;
    // Handed to the pane as it is; none is a different answer from an empty set.
    std::optional<QSet<QString>> live;
    QStringList logLines;
    QStringList hostCalls;

    // The probe never runs a tool: it reports an outcome for each agent it is asked about,
    // installed when the id is in the given list. The list is captured by value because the cache
    // calls the function later, on refresh, when the argument may be gone.
    explicit CrownWindow(const QStringList &installedIDs)
        : installed(15, [installedIDs](const InstalledAgentsCache::Agents &agents) {
            AgentVersionProbe::Outcomes outcomes;
            for (const auto &agent : agents)
                outcomes.insert(agent->id(), {installedIDs.contains(agent->id()), QStringLiteral("1.0")});
            return outcomes;
        })
    {
        project = TestHome::makeDir(QStringLiteral("crown-project-") + QUuid::createUuid().toString(QUuid::Id128));
        manager()->setProjectDir(project);
        recordingAgentsOnPath(*manager());
        pane()->setInstalledAgentsCache(&installed);
        // The steps capture this window's address, so a CrownWindow must not be copied or moved
        // once it is built.
        QRVNTerminalPane::CrownSteps steps;
        steps.presentHistory = [this](const AgentProvider &agent, const QString &historyDir,
                                      CrownSessionFlow::Completion completion) {
            historyCalls << agent.id();
            // On a mismatch QCOMPARE leaves the lambda, so the completion is then neither answered
            // nor held.
            QCOMPARE(historyDir, project);
            if (answer)
                completion(*answer);
            else
                held << completion;
        };
        steps.liveSessionIDs = [this](const AgentProvider &) { return live; };
        steps.log = [this](const QString &line) { logLines << line; };
        // Records a request without an agent as "none" and does nothing else, so no host is
        // contacted and no crown appears.
        steps.crownOnHost = [this](HostProjectLink &, const std::optional<QString> &agentID) {
            hostCalls << agentID.value_or(QStringLiteral("none"));
        };
        pane()->setCrownSteps(steps);
    }
    // Refreshes the cache for all agents of the registry and runs the event loop until the
    // callback comes, for at most 30 seconds. It returns false on timeout, which is why callers
    // wrap it in QVERIFY.
    bool probe()
    {
        bool done = false;
        installed.refresh(AgentRegistry::all(), [&done] { done = true; });
        return QTest::qWaitFor([&done] { return done; }, 30000);
    }
    SessionManager *manager() { return controller.sessionManager(); }
    QRVNTerminalPane *pane() { return controller.terminalPane(); }
};

// A transcript of the conversation under the temporary ~/.claude/projects.
QString writeTranscript(const QString &project, const QString &sessionID)
{
    // Built from the locator's own root, so the file lies where the product code looks for it. The
    // file name is the session id plus ".jsonl", and the content is one exchange: a prompt and a
    // reply.
    const QString folder = CrownHistoryFixture::folder(ClaudeTranscriptLocator::projectsRoot(), project);
    return CrownHistoryFixture::write(folder, sessionID + QStringLiteral(".jsonl"),
                                      CrownHistoryFixture::userLine(sessionID, QStringLiteral("plan the work"))
                                          + CrownHistoryFixture::assistantLine(sessionID, QStringLiteral("on it")),
                                      QDateTime::currentDateTime());
}
}

class CrowningTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row, so the flag holds even if an earlier test changed
    // the defaults.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // The window's crown, hidden or exited, is revealed by every way of crowning; no
    // history is read and no second crown starts.
    void existingCrownIsRevealed_data()
    {
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("exited");
        QTest::addColumn<QString>("agentID");
        // The crown made by the test is always a Claude one, so asking for codex here shows that
        // an existing crown of another agent is revealed too.
        QTest::newRow("hidden crown, menu entry for codex") << true << false << "codex";
        QTest::newRow("exited crown, shortcut") << false << true << "";
        QTest::newRow("hidden and exited crown, palette") << true << true << "claude";
    }
    void existingCrownIsRevealed()
    {
        QFETCH(bool, hidden);
        QFETCH(bool, exited);
        QFETCH(QString, agentID);
        // Both agents are installed, so a second crown could have been started; that none appears
        // is then down to the reveal.
        CrownWindow w({QStringLiteral("claude"), QStringLiteral("codex")});
        QVERIFY(w.probe());
        Session *crown = addHeadlessTab(*w.manager(), QStringLiteral("orchestrator"), QStringLiteral("claude"),
                                        SessionRole::orchestrator);
        // Added after the crown, so the plain tab is the active one and a reveal has something to
        // change.
        addHeadlessTab(*w.manager(), QStringLiteral("plain"), QStringLiteral("claude"));
        if (exited)
            crown->setState(SessionState::exited);
        if (hidden)
            QVERIFY(w.manager()->dismissSession(crown->id()));
        // Pins the starting point: were the crown active already, the check after the request
        // would prove nothing.
        QCOMPARE(w.manager()->activeSession()->name(), QStringLiteral("plain"));

        // An empty id takes the route without an agent, any other the one that names it.
        if (agentID.isEmpty())
            w.pane()->newOrchestratorSession(std::nullopt);
        else
            w.pane()->newOrchestratorForAgent(agentID);
        QCOMPARE(w.manager()->activeSession(), crown);
        QVERIFY(!crown->isDismissed());
        QCOMPARE(crowns(*w.manager()).size(), 1);
        QVERIFY(w.historyCalls.isEmpty());
    }

    // Which agent is crowned: the first installed crownable one without an id, the
    // registry's answer (Claude Code for an unknown id) with one; none installed writes
    // the log line only.
    void agentChoice_data()
    {
        QTest::addColumn<QStringList>("installedIDs");
        QTest::addColumn<QString>("agentID"); // "" for none
        QTest::addColumn<QString>("crowned"); // "" for no crown
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no id: first installed, codex") << QStringList{"codex", "grok"} << "" << "codex" << "";
        // Grok stands first in the list given here, yet claude is crowned: the registry's order
        // decides, not the order in which the ids are listed.
        QTest::newRow("no id: claude first in registry order")
            << QStringList{"grok", "claude"} << "" << "claude" << "";
        // Only codex is installed, but the fallback for an unknown id is still claude; a request
        // that names an agent is not redirected to an installed one.
        QTest::newRow("unknown id crowns Claude Code") << QStringList{"codex"} << "no-such-agent" << "claude" << "";
        QTest::newRow("known id, not installed, still asked for") << QStringList{} << "codex" << "codex" << "";
        QTest::newRow("none installed") << QStringList{} << "" << ""
                                        << "[Orchestration] no crownable agent for (default)";
    }
    void agentChoice()
    {
        QFETCH(QStringList, installedIDs);
        QFETCH(QString, agentID);
        QFETCH(QString, crowned);
        QFETCH(QString, logLine);
        CrownWindow w(installedIDs);
        QVERIFY(w.probe());
        // A default choice stands for "new crown". It has to be set before the request, or the
        // completion would be held and no tab would be made.
        w.answer = CrownSessionPickerChoice{};
        w.pane()->newOrchestratorSession(agentID.isEmpty() ? std::nullopt : std::optional<QString>(agentID));
        if (crowned.isEmpty()) {
            QVERIFY(w.manager()->sessions().isEmpty());
            QVERIFY(w.historyCalls.isEmpty());
            // With nothing to crown, the request ends before the history step: there is no tab and
            // no picker, just this one line.
            QCOMPARE(w.logLines, QStringList{logLine});
            return;
        }
        QVERIFY(w.logLines.isEmpty());
        QCOMPARE(w.historyCalls, QStringList{crowned});
        const QList<Session *> made = crowns(*w.manager());
        QCOMPARE(made.size(), 1);
        QCOMPARE(made.first()->agent().id(), crowned);
        QCOMPARE(made.first()->name(), QStringLiteral("orchestrator"));
        QCOMPARE(w.manager()->activeSession(), made.first());
        // A new crown starts without a conversation id; only a resumed one has it from the
        // beginning.
        QVERIFY(!made.first()->agentSessionID());
    }

    // The owner's answer in the picker: a new crown, a past conversation resumed with its
    // id and transcript, or refused with an alert when it runs elsewhere, its log is gone
    // or its id is not one a tool writes; dismissing does nothing.
    void pickerAnswer_data()
    {
        QTest::addColumn<QString>("answer"); // new, resume, dismissed
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<bool>("transcript");
        QTest::addColumn<bool>("live");
        QTest::addColumn<QString>("alert"); // "" for none
        QTest::addColumn<bool>("launches");
        const QString id = QStringLiteral("0b7e6a2c-1f4d-4c55-9a3e-2d1f00c0ffee");
        QTest::newRow("new") << "new" << "" << false << false << "" << true;
        QTest::newRow("resume") << "resume" << id << true << false << "" << true;
        // Transcript and id are both fine in this row, so the live id is the one thing left that
        // can cause the refusal.
        QTest::newRow("resume, live elsewhere") << "resume" << id << true << true << "This conversation is running"
                                                << false;
        QTest::newRow("resume, log cleared") << "resume" << id << false << false << "Can't continue that conversation"
                                             << false;
        QTest::newRow("resume, id reads as an option") << "resume" << "--dangerously-skip-permissions" << true << false
                                                       << "Can't continue that conversation" << false;
        QTest::newRow("resume, id climbs out of the folder") << "resume" << "../../etc/passwd" << true << false
                                                             << "Can't continue that conversation" << false;
        QTest::newRow("dismissed") << "dismissed" << "" << false << false << "" << false;
    }
    void pickerAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QString, conversation);
        QFETCH(bool, transcript);
        QFETCH(bool, live);
        QFETCH(QString, alert);
        QFETCH(bool, launches);
        // Declared before the window, so it is there for each alert the window raises and goes
        // away after it.
        ScriptedDialogPresenter presenter;
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        QString transcriptPath;
        if (answer == QLatin1String("resume")) {
            if (transcript) {
                // An id that is no file name still gets a transcript of its own: the
                // refusal must come from the id check, not from a missing log.
                const QString safeName = QString(conversation).replace(QLatin1Char('/'), QLatin1Char('_'));
                transcriptPath = writeTranscript(w.project, safeName);
                QVERIFY(!transcriptPath.isEmpty());
            } else {
                // The path is put together as writeTranscript would do it, but no file is written:
                // the entry looks like a past conversation whose log has since been removed.
                transcriptPath = CrownHistoryFixture::folder(ClaudeTranscriptLocator::projectsRoot(), w.project)
                                 + QLatin1Char('/') + conversation + QStringLiteral(".jsonl");
            }
            CrownSessionEntry entry;
            entry.sessionID = conversation;
            entry.transcriptPath = transcriptPath;
            w.answer = CrownSessionPickerChoice{entry};
        } else if (answer == QLatin1String("new")) {
            w.answer = CrownSessionPickerChoice{};
        } else {
            // The inner optional is spelled out on purpose. Assigning std::nullopt would empty the
            // outer one, and that means "hold the completion" instead of "dismissed".
            w.answer = std::optional<CrownSessionPickerChoice>();
        }
        // The second id makes sure the refusal depends on finding this conversation in the set. In
        // the other rows the pane gets no set at all.
        if (live)
            w.live = QSet<QString>{QStringLiteral("another"), conversation};

        w.pane()->newOrchestratorSession(QStringLiteral("claude"));
        // The history step is asked exactly once in each row, including those refused afterwards.
        QCOMPARE(w.historyCalls, QStringList{"claude"});
        QCOMPARE(alert.isEmpty() ? QString() : presenter.shown.value(0), alert);
        // Whatever the answer was, the request is over by now and the window is free for the next
        // one.
        QVERIFY(!w.pane()->crownLaunchInFlight());
        const QList<Session *> made = crowns(*w.manager());
        QCOMPARE(made.size(), launches ? 1 : 0);
        if (!launches)
            return;
        Session *crown = made.first();
        // The tool runs as a process of its own, so its record appears some time after the tab
        // does.
        QTRY_VERIFY_WITH_TIMEOUT(!recordedArgv(w.project).isEmpty(), 60000);
        const QStringList argv = recordedArgv(w.project);
        if (answer == QLatin1String("resume")) {
            // Takes the argument right after the option. Were "--resume" missing, indexOf would
            // give -1 and index 0 would be read, which is not the conversation id, so the
            // comparison would fail.
            QCOMPARE(argv.value(argv.indexOf(QStringLiteral("--resume")) + 1), conversation);
            QCOMPARE(crown->agentSessionID(), conversation);
            QCOMPARE(crown->agentTranscriptPath(), transcriptPath);
        } else {
            QVERIFY2(!argv.contains(QStringLiteral("--resume")), qPrintable(argv.join(' ')));
            QVERIFY(!crown->agentSessionID());
        }
        // The crown is the window's single session, hence index 0.
        w.manager()->closeSession(0);
    }

    // Two requests before the first picker answers make one crown; the second asks for
    // no history of its own.
    void twoQuickRequestsMakeOneCrown()
    {
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        // No answer is set in this test, so the completion goes to "held" and the request stays in
        // flight.
        w.pane()->newOrchestratorSession(std::nullopt);
        QVERIFY(w.pane()->crownLaunchInFlight());
        // Names an agent, unlike the first request, to show that the block does not depend on how
        // the crown is asked for.
        w.pane()->newOrchestratorSession(QStringLiteral("claude"));
        QCOMPARE(w.historyCalls.size(), 1);
        QCOMPARE(w.held.size(), 1);
        // The completion leaves the list before it is called, so no copy stays behind in "held".
        // The checks after it do not wait: the crown has to exist when the call returns.
        w.held.takeFirst()(CrownSessionPickerChoice{});
        QVERIFY(!w.pane()->crownLaunchInFlight());
        QCOMPARE(crowns(*w.manager()).size(), 1);
        // Once the crown exists, further requests reveal it.
        w.pane()->newOrchestratorSession(std::nullopt);
        QCOMPARE(w.historyCalls.size(), 1);
        QCOMPARE(crowns(*w.manager()).size(), 1);
        w.manager()->closeSession(0);
    }

    // A picker that goes without answering (replaced, or its window closed) destroys the
    // completion uncalled: the window can be crowned again.
    void pickerGoneWithoutAnswer()
    {
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        w.pane()->newOrchestratorSession(std::nullopt);
        QVERIFY(w.pane()->crownLaunchInFlight());
        // Destroys the held completion without calling it. The flag has to fall from that alone,
        // so it is bound to the completion's lifetime and not just to an answer; a copy kept
        // elsewhere would block the window.
        w.held.clear();
        QVERIFY(!w.pane()->crownLaunchInFlight());
        w.pane()->newOrchestratorSession(std::nullopt);
        // The second call shows that the new request got as far as the history step and was not
        // swallowed.
        QCOMPARE(w.historyCalls.size(), 2);
        QVERIFY(w.pane()->crownLaunchInFlight());
    }

    // The real flow through the window's own picker: a past conversation of the journal is
    // offered; a second request meanwhile does nothing; the chosen one is continued.
    void throughTheWindowsPicker()
    {
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        // Replaces the recorders with a set that fills in the log only. With the history step left
        // empty, the pane goes to the window's own picker.
        QRVNTerminalPane::CrownSteps steps;
        steps.log = [&w](const QString &line) { w.logLines << line; };
        w.pane()->setCrownSteps(steps);
        const QString id = QStringLiteral("5d0c7a1e-0000-4000-8000-00000000beef");
        const QString transcript = writeTranscript(w.project, id);
        QVERIFY(!transcript.isEmpty());
        // Transcript and journal entry are both written before the request; the journal ties the
        // id to this project folder.
        CrownSessionJournal::open(CrownSessionJournal::defaultPath())
            ->record(id, w.project, QDateTime::currentDateTimeUtc());

        w.pane()->newOrchestratorSession(QStringLiteral("claude"));
        CrownSessionPickerOverlay *picker = w.controller.crownSessionPicker();
        // Waits for the overlay and its entries together, since it may show before the list is
        // filled and the next line reads the first entry.
        QTRY_VERIFY_WITH_TIMEOUT(!picker->isHidden() && !picker->entries.isEmpty(), 60000);
        QCOMPARE(picker->entries.first().sessionID, id);
        w.pane()->newOrchestratorSession(std::nullopt);
        QVERIFY(crowns(*w.manager()).isEmpty());

        // Answers as a click on the first row would, with a choice that carries that entry.
        picker->finish(CrownSessionPickerChoice{picker->entries.first()});
        const QList<Session *> made = crowns(*w.manager());
        QCOMPARE(made.size(), 1);
        QCOMPARE(made.first()->agentSessionID(), id);
        QTRY_VERIFY_WITH_TIMEOUT(!recordedArgv(w.project).isEmpty(), 60000);
        const QStringList argv = recordedArgv(w.project);
        QCOMPARE(argv.value(argv.indexOf(QStringLiteral("--resume")) + 1), id);
        w.manager()->closeSession(0);
    }

    // A crown that arrived while the picker was open (restored, or started elsewhere) is
    // revealed by the launch instead of a second one; a picker answering after its pane
    // went does nothing.
    void launchChecksAgainForACrown()
    {
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        w.pane()->newOrchestratorSession(std::nullopt);
        // The request is now waiting for its answer, which opens the gap in which another crown
        // can turn up.
        QCOMPARE(w.held.size(), 1);
        Session *arrived = addHeadlessTab(*w.manager(), QStringLiteral("orchestrator"), QStringLiteral("claude"),
                                          SessionRole::orchestrator, false);
        addHeadlessTab(*w.manager(), QStringLiteral("plain"), QStringLiteral("claude"));
        // The answer asks for a new crown, but the launch looks again and finds the one that
        // arrived. It becomes active although the plain tab was added after it.
        w.held.takeFirst()(CrownSessionPickerChoice{});
        QCOMPARE(crowns(*w.manager()), QList<Session *>{arrived});
        QCOMPARE(w.manager()->activeSession(), arrived);

        // Lives outside the block below, so it outlasts the window it belongs to.
        CrownSessionFlow::Completion late;
        {
            auto gone = std::make_unique<CrownWindow>(QStringList{QStringLiteral("claude")});
            QVERIFY(gone->probe());
            gone->pane()->newOrchestratorSession(std::nullopt);
            QCOMPARE(gone->held.size(), 1);
            // Taken out of the list, or it would be destroyed together with the window and there
            // would be nothing left to call.
            late = gone->held.takeFirst();
        }
        late(CrownSessionPickerChoice{}); // nothing to crash into
    }

    // Without a project folder there is no history to offer: the crown starts at once.
    void noProjectFolderStartsAtOnce()
    {
        CrownWindow w({QStringLiteral("claude")});
        QVERIFY(w.probe());
        // Undoes the folder the constructor has set; the recording tools stay in the environment.
        w.manager()->setProjectDir(std::nullopt);
        w.pane()->newOrchestratorSession(std::nullopt);
        // No answer was set, so a call to the history step would have been held and no crown made.
        // The crown found below therefore started without it.
        QVERIFY(w.historyCalls.isEmpty());
        QVERIFY(!w.pane()->crownLaunchInFlight());
        QCOMPARE(crowns(*w.manager()).size(), 1);
        QVERIFY(!crowns(*w.manager()).first()->agentSessionID());
        w.manager()->closeSession(0);
    }

    // Remote projects open the remote dialog; host-linked ones reveal the host's crown or
    // go to the host step with the agent asked for.
    void remoteAndHostProjects()
    {
        {
            ScriptedDialogPresenter presenter;
            // Scripts the button with which the dialog is answered, so it does not wait for a
            // person.
            presenter.buttons = {1};
            CrownWindow w({QStringLiteral("claude")});
            w.manager()->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
            w.pane()->newOrchestratorSession(QStringLiteral("claude"));
            QCOMPARE(presenter.shown.value(0), QStringLiteral("No remote hosts yet"));
            QVERIFY(w.historyCalls.isEmpty());
            QVERIFY(w.manager()->sessions().isEmpty());
        }
        // This window is not probed: the host step is handed the agent id just as it was asked
        // for, whatever is installed here.
        CrownWindow w({QStringLiteral("claude")});
        HostProjectLink link;
        w.manager()->setHostLink(&link);
        w.pane()->newOrchestratorSession(QStringLiteral("codex"));
        // The first request only left a record and made no crown, so this one goes to the host
        // step as well.
        w.pane()->newOrchestratorSession(std::nullopt);
        QCOMPARE(w.hostCalls, QStringList({"codex", "none"}));
        // A local crown tab is not the host's crown: the host is still asked.
        addHeadlessTab(*w.manager(), QStringLiteral("local crown"), QStringLiteral("claude"), SessionRole::orchestrator);
        // Bound to the same link the manager holds, which is what makes this crown the host's. It
        // is then dismissed, so the reveal has to bring it back and also make it active.
        Session *hostCrown = addHeadlessTab(*w.manager(), QStringLiteral("host crown"), QStringLiteral("claude"),
                                            SessionRole::orchestrator, true,
                                            [&](Session &s) { s.setHostBinding(HostSessionBinding{&link}); });
        QVERIFY(w.manager()->dismissSession(hostCrown->id()));
        w.pane()->newOrchestratorSession(std::nullopt);
        // Still two: the host's crown was found in the window, so the third request did not reach
        // the host step.
        QCOMPARE(w.hostCalls.size(), 2);
        QCOMPARE(w.manager()->activeSession(), hostCrown);
        QVERIFY(w.historyCalls.isEmpty());
        // The link was declared after the window and is destroyed before it, so the manager has to
        // let go of the pointer here.
        w.manager()->setHostLink(nullptr);
    }
};

QRVN_TEST(CrowningTest)
} // namespace TestFile_CrowningTest

#include "CrowningTest.moc"
