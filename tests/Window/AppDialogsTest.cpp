/*
 * Drives the application delegate's menu actions and checks the dialogs they raise together with
 * what they change: stored overrides, sessions, requests to a host, update installs and rollbacks.
 * These cases build a ScriptedDialogPresenter before the action, give it button indexes as answers
 * and read back the alerts it recorded. The cases with "real" in their name run DialogPresenter
 * itself, where the call blocks in its own event loop, so the code that answers the dialog is
 * armed beforehand. Home files, user defaults, the resolver's cache and the shared coordinator and
 * store pointers outlive a single row, so a case resets those it depends on.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentProvider.h"
#include "FakeTool.h"
#include "LaidOutText.h"
#include "Platform/UserDefaults.h"
#include "QRVNAppDelegate.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace TestFile_AppDialogsTest {
namespace {
using Style = DialogPresenter::Style;

// Replaces the whole file, and the bytes are flushed when `file` goes out of scope at the end. A
// QVERIFY that fails in here marks the test as failed but returns only from this helper, so the
// caller carries on.
void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// The owner's login shell finds `claude` only in the folder its start-up file puts on PATH.
void loginShellPath(const QString &folder)
{
    // zsh's file and bash's: the owner's shell is whichever the password database names.
    for (const char *name : {"/.zprofile", "/.bash_profile"})
        writeText(QDir::homePath() + QLatin1String(name), "export PATH=\"" + folder.toUtf8() + ":/usr/bin:/bin\"\n");
}

// Returns the folder and not the tool, because callers need the folder for PATH and append
// "/claude" themselves for the expected path. A second call with another name gives a second tool
// of the same name, told apart only by where it lies.
QString fakeClaudeIn(const QString &folderName)
{
    const QString folder = QDir::homePath() + QLatin1Char('/') + folderName;
    FakeTool::write(folder + QStringLiteral("/claude"), "echo fake claude\n");
    return folder;
}

// The expected wording is spelled out here and not taken from the delegate, so a change to the
// dialog's text has to be made in both places. `detected` is either the tool's full path or the "—
// not found —" mark.
QString overrideText(const QString &binary, const QString &detected)
{
    return QStringLiteral("Auto-detected (what your terminal's `") + binary + QStringLiteral("` resolves to):\n") +
           detected + QStringLiteral("\n\nLeave the field empty to use auto-detection, or enter an explicit path "
                                     "to always launch a specific ") +
           binary + QStringLiteral(".");
}

// Runs `act` on the modal dialog once it is up (the dialog runs its own event loop).
void whenModal(std::function<void(QWidget *)> act)
{
    // The timer is on the heap because this function returns before the dialog exists. Call it
    // ahead of the blocking call: once the dialog's loop runs, only events such as this timer's
    // can reach it. `act` may hold references to the caller's locals, which live on while that
    // call blocks.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        QWidget *modal = QApplication::activeModalWidget();
        // A tick that comes before the dialog is on screen does nothing, and the next one looks
        // again 10 ms later. If no dialog ever comes up, `act` never runs, which is why callers
        // check a flag of their own that `act` sets.
        if (!modal || !modal->isVisible())
            return;
        // Stopped before `act` runs, since `act` may process events and a further tick would then
        // run it a second time. deleteLater is used because the timer is still emitting: deleting
        // it here would destroy the connection, and with it the lambda being executed.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Matches the exact button text, so a mnemonic "&" in a title would count as a difference. Gives
// null when no button matches, and the callers in this file use the result without a check, so
// they must pass a title the dialog has.
QPushButton *buttonTitled(QWidget *dialog, const QString &title)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == title)
            return button;
    }
    return nullptr;
}

// Replaces only the two ends of an update: whether one is held, and the install itself. What the
// delegate asks in between is answered by the base class from the provider functions that a test
// sets.
struct FakeCoordinator : QRVNUpdateCoordinator
{
    bool holding = true;
    int installs = 0;
    std::function<void()> installHandler() const override
    {
        if (!holding)
            return {};
        // An empty action is enough, as the tests count calls to installPendingUpdateNow and not
        // runs of this handler. What matters is that the returned function is set, whereas the
        // `{}` above compares as false and means nothing is held.
        return [] {};
    }
    void installPendingUpdateNow() override { ++installs; }
};

// Hands out the snapshots a test lists and records each launch instead of running a script.
// `starts` is only the result reported back, so a launch that "fails" is recorded all the same.
struct FakeRollbackStore : QRVNRollbackStore
{
    QString folder;
    QList<Snapshot> snapshots;
    bool starts = false;
    QList<QPair<Snapshot, bool>> launched;
    QString directory() const override { return folder; }
    QList<Snapshot> availableSnapshots() const override { return snapshots; }
    bool launchRollback(const std::optional<Snapshot> &snapshot, bool withPreferences) override
    {
        // A launch without a snapshot is recorded as a default one. It then fails the comparison
        // with the expected snapshot instead of reading an empty optional.
        launched.append({snapshot.value_or(Snapshot()), withPreferences});
        return starts;
    }
};

// A project window with its own session directory, shown and asked to become active. Activation is
// answered by the window system later, so a test has to wait for it before it calls a delegate
// action that works on the key window.
struct KeyWindow
{
    QRVNWindowController controller;
    KeyWindow()
    {
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("menu-session")));
        controller.window()->show();
        controller.window()->activateWindow();
    }
    // A destructor's body runs before the members are destroyed, so the session manager has no
    // host link left by the time the controller is torn down.
    ~KeyWindow() { controller.sessionManager()->setHostLink(nullptr); }
};
}

// Qt Test runs the slots in the order they are declared, and a slot whose name ends in `_data`
// supplies the rows for the slot it is named after. The test slot runs once per row, with all its
// locals built anew each time.
class AppDialogsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Set before the first window controller is built, so that onboarding already counts as
        // shown for the windows these tests open.
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
    }

    // Other classes of this executable share the home: leave them the shell as it was.
    void cleanupTestCase()
    {
        for (const char *name : {"/.zprofile", "/.bash_profile"})
            QFile::remove(QDir::homePath() + QLatin1String(name));
        // Removing the start-up files is not enough: the cache may still hold a path found through
        // them, and an override would outrank detection for whichever class runs next.
        AgentBinaryResolver::invalidateCache(QStringLiteral("claude"));
        AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude"));
    }

    // The override dialog shows what the login shell finds, stores the answer, and forgets
    // the shell's cached answer whatever the owner chose: after the dialog, moving the
    // tool on the shell's PATH is seen by the next resolution.
    void overrideDialog_data()
    {
        // An index into the alert's buttons: 0 is "Save", 1 "Reset to Auto", 2 "Cancel". `typed`
        // is a list so that leaving the field alone (no element) differs from clearing it (one
        // empty string): with "/old/claude" stored, the first keeps it and the second removes it.
        QTest::addColumn<int>("button");
        QTest::addColumn<QStringList>("typed"); // empty: the field is left as it was
        QTest::addColumn<QString>("before");    // empty: no override
        QTest::addColumn<QString>("after");
        QTest::newRow("Save trims") << 0 << QStringList{"  /opt/tools/claude \n"} << "/old/claude"
                                    << "/opt/tools/claude";
        // Trimming leaves nothing of the blanks, and an empty result removes the override instead
        // of storing an empty path. Had the text been stored as typed, `after` would be " \t\n".
        QTest::newRow("Save blank removes") << 0 << QStringList{" \t\n"} << "/old/claude" << "";
        QTest::newRow("Save empty removes") << 0 << QStringList{""} << "/old/claude" << "";
        QTest::newRow("Save untouched keeps") << 0 << QStringList() << "/old/claude" << "/old/claude";
        QTest::newRow("Save sets a first override") << 0 << QStringList{"/new/claude"} << "" << "/new/claude";
        // Something is typed in the Reset and Cancel rows too, to show that only "Save" takes the
        // field's text.
        QTest::newRow("Reset to Auto") << 1 << QStringList{"/typed/claude"} << "/old/claude" << "";
        QTest::newRow("Cancel keeps the override") << 2 << QStringList{"/typed/claude"} << "/old/claude"
                                                   << "/old/claude";
        QTest::newRow("Cancel stores none") << 2 << QStringList{"/typed/claude"} << "" << "";
    }
    void overrideDialog()
    {
        QFETCH(int, button);
        QFETCH(QStringList, typed);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const QString claude = QStringLiteral("claude");
        // Both folders hold a working `claude`, so switching the shell from the first to the
        // second changes the detected path and nothing else.
        const QString first = fakeClaudeIn(QStringLiteral("shell-a"));
        const QString second = fakeClaudeIn(QStringLiteral("shell-b"));
        loginShellPath(first);
        // The row before this one ended by resolving the tool in "shell-b". Without this call the
        // dialog could show that answer while this row expects "shell-a".
        AgentBinaryResolver::invalidateCache(claude);
        AgentBinaryOverride::set(before.isEmpty() ? std::nullopt : std::optional<QString>(before), claude);
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        for (const QString &text : typed)
            presenter.fieldTexts.push_back(text);

        QRVNAppDelegate delegate;
        delegate.menuConfigureAgentBinary(QVariant(claude));

        QCOMPARE(presenter.alerts.size(), 1);
        const DialogPresenter::Alert &alert = presenter.alerts.first();
        QCOMPARE(alert.style, Style::informational);
        QCOMPARE(alert.message, QStringLiteral("Claude Code binary"));
        QCOMPARE(alert.informativeText, overrideText(claude, first + QStringLiteral("/claude")));
        QCOMPARE(alert.buttons, QStringList({"Save", "Reset to Auto", "Cancel"}));
        QVERIFY(alert.field);
        QCOMPARE(alert.field->text, before);
        QCOMPARE(alert.field->placeholder, first + QStringLiteral("/claude"));
        QCOMPARE(alert.field->width, 380);
        QCOMPARE(alert.field->height, 24);
        QCOMPARE(AgentBinaryOverride::path(claude).value_or(QString()), after);
        // A removed override must leave no key behind. The line above cannot tell that from a
        // stored empty string, because value_or turns both into "".
        QCOMPARE(UserDefaults::standard().contains(AgentBinaryOverride::key(claude)), !after.isEmpty());

        // Only the start-up files change here, and the test itself does not clear the cache again.
        // If the dialog had left the cached answer in place, the next line would still get the
        // path in "shell-a".
        loginShellPath(second);
        QCOMPARE(AgentBinaryResolver::resolveViaInteractiveShell(claude), std::optional<QString>(second + "/claude"));
    }

    // Nothing found: the dialog says so and suggests a path of its own.
    void overrideDialogNothingDetected()
    {
        // The folder is empty, but loginShellPath adds /usr/bin and /bin after it, so the case
        // holds only where neither of them has a `claude`.
        loginShellPath(TestHome::makeDir(QStringLiteral("shell-empty")));
        AgentBinaryResolver::invalidateCache(QStringLiteral("claude"));
        AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude"));
        ScriptedDialogPresenter presenter;
        // Index 2 is "Cancel", so no override is left for the cases that follow.
        presenter.buttons = {2};
        QRVNAppDelegate delegate;
        delegate.menuConfigureAgentBinary(QVariant(QStringLiteral("claude")));
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.first().informativeText, overrideText(QStringLiteral("claude"), "— not found —"));
        QCOMPARE(presenter.alerts.first().field->placeholder, QStringLiteral("/path/to/claude"));
        QCOMPARE(presenter.alerts.first().field->text, QString());
    }

    // An item whose object is not a string does nothing, whichever action it is.
    void nonStringAgentID_data()
    {
        QTest::addColumn<QVariant>("id");
        QTest::newRow("none") << QVariant();
        QTest::newRow("number") << QVariant(7);
        // QVariant can convert a number or a byte array to a string, so toString() would give
        // "claude" here. The row therefore demands a check of the stored type and not one of
        // whether it converts.
        QTest::newRow("byte array") << QVariant(QByteArray("claude"));
        QTest::newRow("string list") << QVariant(QStringList{"claude"});
    }
    void nonStringAgentID()
    {
        QFETCH(QVariant, id);
        ScriptedDialogPresenter presenter;
        KeyWindow w;
        // With an active window the session action has a target. Without one it would do nothing
        // for any id, and the empty session list below would prove nothing.
        QVERIFY(QTest::qWaitForWindowActive(w.controller.window()));
        QRVNAppDelegate delegate;
        delegate.menuConfigureAgentBinary(id);
        delegate.menuNewAgentSession(id);
        QVERIFY(presenter.shown.isEmpty());
        QVERIFY(w.controller.sessionManager()->sessions().isEmpty());
    }

    // The File menu's agent item: on the host for a host-mode project, the remote dialog
    // for a remote project, else a plain active local session of that agent, shown in
    // place of the selected file tab, which stays open.
    void newAgentSession_data()
    {
        // "remote" sets a remote project only, while "host" sets the same project and a host link
        // as well. `id` is what the menu item carries and `agent` is what should come of it, so
        // the unknown "nope" is expected to end as "claude".
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("agent"); // of the local session; empty: none is made
        QTest::newRow("local codex") << "local" << "codex" << "codex";
        QTest::newRow("local grok") << "local" << "grok" << "grok";
        QTest::newRow("local, unknown id: the default agent") << "local" << "nope" << "claude";
        QTest::newRow("remote") << "remote" << "codex" << "";
        QTest::newRow("host") << "host" << "codex" << "";
        QTest::newRow("host, shell id: the default agent, plain") << "host" << "shell" << "";
    }
    void newAgentSession()
    {
        QFETCH(QString, window);
        QFETCH(QString, id);
        QFETCH(QString, agent);
        ScriptedDialogPresenter presenter;
        presenter.buttons = {1}; // a remote window with no saved host says so: Cancel
        KeyWindow w;
        QVERIFY(QTest::qWaitForWindowActive(w.controller.window()));
        // The delegate is not told which window to use, so the test first makes sure that the key
        // window is this one.
        QCOMPARE(QRVNWindowController::keyController(), &w.controller);
        SessionManager *manager = w.controller.sessionManager();
        // Declared before the link that is given its address, so it is destroyed after the link.
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        if (window != QLatin1String("local"))
            manager->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        if (window == QLatin1String("host"))
            manager->setHostLink(&link);
        QRVNTerminalPane *pane = w.controller.terminalPane();
        const QString file = TestHome::makeDir(QStringLiteral("menu-file")) + QStringLiteral("/notes.md");
        writeText(file, "hello\n");
        pane->openFile(file);
        // The starting point for the checks below: a file tab is in front, so a new session tab
        // has something to take the place of.
        QCOMPARE(pane->selectedFile(), file);

        QRVNAppDelegate delegate;
        delegate.menuNewAgentSession(QVariant(id));

        // value(0) gives an empty string for an empty list, so in the local and host rows this
        // also checks that no dialog was shown.
        QCOMPARE(presenter.shown.value(0),
                 window == QLatin1String("remote") ? QStringLiteral("No remote hosts yet") : QString());
        QVERIFY(pane->openFiles().contains(file));
        if (agent.isEmpty()) {
            QVERIFY(manager->sessions().isEmpty());
            if (window == QLatin1String("remote")) {
                // The dialog was cancelled, so the window has to look as it did before: same tab
                // in front, no session and nothing sent.
                QCOMPARE(pane->selectedFile(), file);
                QVERIFY(client.sent.isEmpty());
                return;
            }
            // The host is asked through the pane's one host path, which shows the new tab
            // instead of the file; its request carries the role, the agent and no name.
            QVERIFY(!pane->selectedFile());
            // On the host path the local session list stays empty, and the one request is the
            // evidence that the action ran. The id "shell" is sent as "claude", and any other id
            // in these rows as it is.
            QCOMPARE(client.sent.size(), 1);
            QCOMPARE(client.sent.first().method, QStringLiteral("session.create"));
            const QJsonObject params = client.sent.first().params;
            QCOMPARE(params.value("role").toString(), QStringLiteral("plain"));
            QCOMPARE(params.value("agent").toString(), id == QLatin1String("shell") ? "claude" : id);
            QVERIFY(!params.contains("name"));
            QVERIFY(!params.contains("resume"));
            return;
        }
        QCOMPARE(manager->sessions().size(), 1);
        const Session *made = manager->activeSession();
        QVERIFY(made);
        QCOMPARE(made->agent().id(), agent);
        QCOMPARE(sessionRoleRawValue(made->role()), QStringLiteral("plain"));
        QVERIFY(!made->isDismissed());
        QVERIFY(!pane->selectedFile());
        manager->closeSession(0);
    }

    // With no project window at all the item does nothing.
    void newAgentSessionWithoutWindow()
    {
        ScriptedDialogPresenter presenter;
        // Holds only once the windows of the earlier cases are gone. It is checked first because a
        // leftover key window would be given the session.
        QVERIFY(!QRVNWindowController::keyController());
        QRVNAppDelegate delegate;
        delegate.menuNewAgentSession(QVariant(QStringLiteral("codex")));
        QVERIFY(presenter.shown.isEmpty());
    }

    // Install Update Now: nothing without a held update; at once when the gate would
    // install; else "Restart now?" with the gate's reason, where only "Restart Now" installs.
    void installUpdateNow_data()
    {
        QTest::addColumn<bool>("holding");
        QTest::addColumn<QString>("busyAgent"); // empty: no agent
        QTest::addColumn<double>("userIdle");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("reason"); // empty: no question
        QTest::addColumn<int>("installs");
        // Each scripted button is the one that would give the wrong count if a question came up
        // unexpectedly. Here that is "Restart Now", which would install once where none is
        // expected; in the next row it is "Cancel", which would leave 0 where 1 is expected.
        QTest::newRow("no held update") << false << "" << 1e6 << 1 << "" << 0;
        QTest::newRow("gate installs") << true << "" << 1e6 << 0 << "" << 1;
        QTest::newRow("owner at work, Cancel") << true << "" << 0.0 << 0 << "You are still working" << 0;
        QTest::newRow("owner at work, Restart Now") << true << "" << 0.0 << 1 << "You are still working" << 1;
        // The owner has long been idle in the agent rows, which leaves the agent as the only
        // reason to ask. In the two rows above it is the other way round: no agent, and an idle
        // time of 0.
        QTest::newRow("agent mid-turn, Cancel") << true << "claude" << 1e6 << 0 << "Claude is mid-turn" << 0;
        QTest::newRow("agent mid-turn, Restart Now") << true << "claude" << 1e6 << 1 << "Claude is mid-turn" << 1;
    }
    void installUpdateNow()
    {
        QFETCH(bool, holding);
        QFETCH(QString, busyAgent);
        QFETCH(double, userIdle);
        QFETCH(int, button);
        QFETCH(QString, reason);
        QFETCH(int, installs);
        FakeCoordinator coordinator;
        coordinator.holding = holding;
        // Every input of the decision is fixed by the row, so neither real keyboard activity nor a
        // running host can change the result. The row's values are captured by copy.
        coordinator.userIdleProvider = [userIdle] { return userIdle; };
        coordinator.hostModeRunningProvider = [] { return false; };
        coordinator.agentsProvider = [busyAgent] {
            QList<AgentActivity> agents;
            if (!busyAgent.isEmpty())
                agents << AgentActivity{busyAgent, SessionState::generating, false, {}, {}, false};
            return agents;
        };
        QRVNUpdateCoordinator::setShared(&coordinator);
        // The shared pointer refers to a local. A failing QCOMPARE returns early, so the reset
        // sits in a guard, and because the guard is declared after the coordinator it runs before
        // the coordinator is destroyed.
        auto restore = qScopeGuard([] { QRVNUpdateCoordinator::setShared(nullptr); });
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};

        QRVNAppDelegate delegate;
        delegate.installUpdateNow();

        QCOMPARE(coordinator.installs, installs);
        if (reason.isEmpty()) {
            QVERIFY(presenter.alerts.isEmpty());
            return;
        }
        QCOMPARE(presenter.alerts.size(), 1);
        const DialogPresenter::Alert &alert = presenter.alerts.first();
        QCOMPARE(alert.style, Style::warning);
        QCOMPARE(alert.message, QStringLiteral("Restart now?"));
        QCOMPARE(alert.informativeText, reason + QStringLiteral(". Restarting ends that turn where it stands."));
        QCOMPARE(alert.buttons, QStringList({"Cancel", "Restart Now"}));
        // Escape has to mean "Cancel" here. The last button is the one that restarts, so falling
        // back to the last button would end the agent's turn.
        QCOMPARE(alert.cancelButton, 0);
    }

    // Roll Back: with nothing saved, how to install by hand; with a saved build, a
    // confirmation whose default is "Cancel"; "Roll Back" quarantines the running build
    // and starts the script, and a script that cannot start gets the command to run by hand.
    void rollBack_data()
    {
        // `launched` says whether the store is asked to start the script, `starts` what it
        // answers. The last row has the first true and the second false: the attempt is made and
        // fails.
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<bool>("launched");
        QTest::newRow("nothing saved") << false << 0 << true << false;
        QTest::newRow("Cancel") << true << 0 << true << false;
        QTest::newRow("Roll Back, starts") << true << 1 << true << true;
        QTest::newRow("Roll Back, cannot start") << true << 1 << false << true;
    }
    void rollBack()
    {
        QFETCH(bool, saved);
        QFETCH(int, button);
        QFETCH(bool, starts);
        QFETCH(bool, launched);
        // A row that rolls back leaves the running version in the stored quarantine, while the
        // rows that launch nothing expect an empty one, so each row starts without the key.
        UserDefaults::standard().remove(QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey));
        FakeRollbackStore store;
        // The development build's folder name holds a space: the commands shown quote it.
        store.folder = TestHome::path() + QStringLiteral("/Quorvane 1/Rollback");
        store.starts = starts;
        const QDateTime savedAt(QDate(2026, 3, 9), QTime(14, 5));
        // The build the dialog must offer. It is put last in a list of two, after 0.0.3, so taking
        // the first entry would name the wrong version in the question and launch the wrong
        // snapshot.
        const RollbackSnapshot target{QStringLiteral("0.0.9"), QStringLiteral("9"), store.folder + "/0.0.9/quorvane",
                                      savedAt, std::nullopt};
        if (saved)
            store.snapshots = {RollbackSnapshot{QStringLiteral("0.0.3"), QStringLiteral("3"), "/b", savedAt, {}},
                               target};
        QRVNRollbackStore::setShared(&store);
        // Runs before the local store is destroyed, on early returns from failed checks as well,
        // so the shared pointer never outlives the store.
        auto restore = qScopeGuard([] { QRVNRollbackStore::setShared(nullptr); });
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        const QString running = QRVNUpdater::currentVersion();
        // The single quotes keep the path one word in a shell. Without them it would break at the
        // space in "Quorvane 1", and the command shown to the owner would not run.
        const QString script = QStringLiteral("'") + store.folder + QStringLiteral("/quorvane-rollback.sh'");

        QRVNAppDelegate delegate;
        delegate.rollBack();

        QVERIFY(!presenter.alerts.isEmpty());
        for (const DialogPresenter::Alert &alert : std::as_const(presenter.alerts))
            QCOMPARE(alert.style, Style::warning);
        const DialogPresenter::Alert &first = presenter.alerts.first();
        if (!saved) {
            QCOMPARE(presenter.alerts.size(), 1);
            QCOMPARE(first.message, QStringLiteral("No saved build to roll back to"));
            QCOMPARE(first.informativeText,
                     QStringLiteral("Quorvane keeps a copy of the build each update replaces, and there is none yet."
                                    "\n\nYou can still install a published version by hand:\n") +
                         script + QStringLiteral(" --download <version>"));
            QCOMPARE(first.buttons, QStringList({"OK"}));
            QVERIFY(store.launched.isEmpty());
            return;
        }
        QCOMPARE(first.message, QStringLiteral("Roll back to Quorvane 0.0.9?"));
        // Taken from the delegate's own formatter, so the text comparison below shows only that
        // the dialog uses it. The check for the year keeps an empty date from passing unnoticed.
        const QString date = QRVNAppDelegate::rollbackDate(savedAt);
        QVERIFY(date.contains(QStringLiteral("2026")));
        QCOMPARE(first.informativeText,
                 QStringLiteral("Quorvane ") + running + QStringLiteral(" will be replaced by the copy saved on ") + date +
                     QStringLiteral(", and ") + running +
                     QStringLiteral(" will not be offered again until a newer version ships.\n\n"
                                    "Your projects, worktrees and their files stay as they are. "
                                    "Quorvane will quit, swap itself in a terminal window, and start again."));
        QCOMPARE(first.buttons, QStringList({"Cancel", "Roll Back"}));
        QCOMPARE(first.cancelButton, 0);

        QCOMPARE(store.launched.size(), launched ? 1 : 0);
        // The quarantine holds exactly the running version once the rollback was confirmed, also
        // in the row where the script then fails to start. After "Cancel" it stays empty.
        QCOMPARE(QRVNUpdateCoordinator::loadQuarantine().versions, launched ? QStringList{running} : QStringList());
        if (!launched) {
            QCOMPARE(presenter.alerts.size(), 1);
            return;
        }
        QCOMPARE(store.launched.first().first, target);
        // The second value is `withPreferences`: the menu's rollback asks for the program to be
        // replaced and not the preferences.
        QCOMPARE(store.launched.first().second, false);
        if (starts) {
            QCOMPARE(presenter.alerts.size(), 1);
            return;
        }
        // A failed start adds a second alert after the confirmation. Its command names the version
        // that was chosen, ending in "--to 0.0.9", where the alert for nothing saved leaves
        // "<version>" to be filled in.
        QCOMPARE(presenter.alerts.size(), 2);
        QCOMPARE(presenter.alerts.at(1).message, QStringLiteral("Could not start the rollback"));
        QCOMPARE(presenter.alerts.at(1).informativeText,
                 QStringLiteral("Run it yourself in a terminal:\n") + script + QStringLiteral(" --to 0.0.9"));
        QCOMPARE(presenter.alerts.at(1).buttons, QStringList({"OK"}));
    }

    // The real alert with a text field: it starts with the field's text and placeholder,
    // answers the button pressed with what was typed; Escape answers the cancelling button.
    void realFieldAlert_data()
    {
        QTest::addColumn<QString>("key");    // empty: the button is clicked
        // -1 names no cancelling button. Escape then answers 2, the "Cancel" at the end, while a
        // value of 1 makes it answer "Reset to Auto" although a button titled "Cancel" exists.
        QTest::addColumn<int>("cancel");     // the alert's cancelButton
        QTest::addColumn<int>("button");
        QTest::newRow("Save clicked") << "" << -1 << 0;
        QTest::newRow("Reset to Auto clicked") << "" << -1 << 1;
        QTest::newRow("Return: the first button") << "return" << -1 << 0;
        QTest::newRow("Escape: the last button") << "escape" << -1 << 2;
        QTest::newRow("Escape: the cancelling button") << "escape" << 1 << 1;
    }
    void realFieldAlert()
    {
        QFETCH(QString, key);
        QFETCH(int, cancel);
        QFETCH(int, button);
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Claude Code binary");
        alert.informativeText = QStringLiteral("Auto-detected");
        alert.buttons = {QStringLiteral("Save"), QStringLiteral("Reset to Auto"), QStringLiteral("Cancel")};
        alert.cancelButton = cancel;
        // Only text and placeholder are given, so the size checked below, 380 by 24, comes from
        // the field's defaults.
        alert.field = DialogPresenter::Alert::TextField{QStringLiteral("/old"), QStringLiteral("/path/to/claude")};
        bool acted = false;
        // Capturing by reference works because runFieldAlert does not return until the dialog is
        // answered, so the alert, the key and the button index are still there when this runs.
        whenModal([&](QWidget *dialog) {
            acted = true;
            auto *edit = dialog->findChild<QLineEdit *>();
            QVERIFY(edit);
            QCOMPARE(edit->text(), QStringLiteral("/old"));
            QCOMPARE(edit->placeholderText(), QStringLiteral("/path/to/claude"));
            QCOMPARE(edit->size(), QSize(380, 24));
            edit->setFocus();
            // Typing replaces a selection. Without it the new characters would be added to what is
            // there, and "/old" would remain part of the answer.
            edit->selectAll();
            QTest::keyClicks(edit, QStringLiteral("/new/claude"));
            // The key goes to the text field and not to the dialog, as it would for an owner who
            // has just typed. Return and Escape must therefore work while the field has the focus.
            if (key == QLatin1String("return"))
                QTest::keyClick(edit, Qt::Key_Return);
            else if (key == QLatin1String("escape"))
                QTest::keyClick(edit, Qt::Key_Escape);
            else
                buttonTitled(dialog, alert.buttons.at(button))->click();
        });
        DialogPresenter presenter;
        const DialogPresenter::FieldAnswer answer = presenter.runFieldAlert(alert);
        QVERIFY(acted);
        QCOMPARE(answer.button, button);
        // The typed text comes back for every button, Escape included. It is up to the caller to
        // ignore it, as the override dialog does for "Cancel" and "Reset to Auto".
        QCOMPARE(answer.text, QStringLiteral("/new/claude"));
    }

    // The confirmations whose first button is "Cancel" take Escape as "Cancel", never as
    // the action of the last button.
    void realAlertEscapeCancels()
    {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Roll back to Quorvane 0.0.9?");
        alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Roll Back")};
        alert.cancelButton = 0;
        bool acted = false;
        whenModal([&](QWidget *box) {
            acted = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        DialogPresenter presenter;
        // runAlert returns the index of the answer, so 0 is "Cancel" and a 1 would start the
        // rollback. It blocks until then, which is why the key press was arranged above.
        QCOMPARE(presenter.runAlert(alert), 0);
        QVERIFY(acted);
    }

    // Escape and the title bar's close button end every alert, with its "Cancel" when it
    // has one, never with an action that stands after it.
    void realAlertEscapeOrCloseAnswers_data()
    {
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<int>("cancel"); // the alert's cancelButton
        QTest::addColumn<bool>("byClose");
        QTest::addColumn<int>("answer");
        const QStringList unsaved{"Save", "Discard", "Cancel"};
        const QStringList deleting{"Cancel", "Delete"};
        const QStringList hostEnd{"End on Host", "Cancel", "Hide Tab"};
        const QStringList noCancel{"Copy Address", "Close"};
        // Each of the five button sets gets one row for Escape and one for the close button, ten
        // in all, with the same answer expected both ways.
        for (const bool byClose : {false, true}) {
            const char *how = byClose ? "close" : "Escape";
            QTest::addRow("%s: Cancel last", how) << unsaved << -1 << byClose << 2;
            // The title decides, not the position: "Cancel" is found at 0 although "Delete" is
            // last. Only where no button has that title is the last one taken, as with "Close" at
            // 1, and an explicit index beats both: 1 gives "Discard" even though "Cancel" stands
            // at 2.
            QTest::addRow("%s: Cancel before Delete", how) << deleting << -1 << byClose << 0;
            QTest::addRow("%s: Cancel between actions", how) << hostEnd << -1 << byClose << 1;
            QTest::addRow("%s: no Cancel, the last", how) << noCancel << -1 << byClose << 1;
            QTest::addRow("%s: the named cancelling button", how) << unsaved << 1 << byClose << 1;
        }
    }
    void realAlertEscapeOrCloseAnswers()
    {
        QFETCH(QStringList, buttons);
        QFETCH(int, cancel);
        QFETCH(bool, byClose);
        QFETCH(int, answer);
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Close without saving?");
        alert.informativeText = QStringLiteral("notes.md has unsaved changes.");
        alert.buttons = buttons;
        alert.cancelButton = cancel;
        bool acted = false, stayedOpen = false;
        whenModal([&](QWidget *box) {
            acted = true;
            if (byClose)
                box->close();
            else
                QTest::keyClick(box, Qt::Key_Escape);
            // A QMessageBox that knows no escape button ignores both Escape and a close request,
            // so the box can still be up at this point.
            if (box->isVisible()) {
                // Ended by hand so that the test goes on to report it.
                stayedOpen = true;
                // Without this the box's event loop would go on and runAlert would never return.
                // The -1 is no button's index; `stayedOpen` is checked before the answer so that
                // the failure names its real cause.
                qobject_cast<QDialog *>(box)->done(-1);
            }
        });
        DialogPresenter presenter;
        const int chosen = presenter.runAlert(alert);
        QVERIFY(acted);
        QVERIFY2(!stayedOpen, "the alert stayed open");
        QCOMPARE(chosen, answer);
    }

    // An alert's second text often carries what another program or a host said (a failed
    // step's stderr, a host log's tail): it reads as typed, never as markup with links.
    void realAlertShowsTheSecondTextAsTyped_data()
    {
        // Each row reads differently once taken as markup: the link and the bold tag would vanish
        // into formatting, "3 &lt; 4" would become "3 < 4", and the line break in the plain row
        // would turn into a space.
        QTest::addColumn<QString>("informative");
        QTest::newRow("a link in a host's stderr")
            << QStringLiteral("<a href=\"file:///tmp/x.desktop\">Click here to repair the host</a>\n\nHost log:\nok");
        QTest::newRow("a tag after other words") << QStringLiteral("mkdir: cannot create <b>x</b>: File exists");
        QTest::newRow("an entity") << QStringLiteral("exit 1: 3 &lt; 4");
        QTest::newRow("plain lines") << QStringLiteral("first line\nsecond line");
    }
    void realAlertShowsTheSecondTextAsTyped()
    {
        QFETCH(QString, informative);
        DialogPresenter::Alert alert;
        alert.style = Style::warning;
        alert.message = QStringLiteral("Updating build-box failed at: Restarting the host");
        alert.informativeText = informative;
        alert.buttons = {QStringLiteral("OK")};
        QString shown;
        bool acted = false;
        whenModal([&](QWidget *box) {
            acted = true;
            // The name is the one QMessageBox gives its own label for the second text. If no such
            // label is found, `shown` stays empty and the comparison at the end fails.
            // QLabel::text() would not do here, as it returns the source string whether or not the
            // label treats it as markup.
            if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
                shown = laidOutText(label);
            buttonTitled(box, QStringLiteral("OK"))->click();
        });
        DialogPresenter presenter;
        presenter.runAlert(alert);
        QVERIFY(acted);
        QCOMPARE(shown, informative);
    }

    // The text prompt's question names what is renamed; a name holding a tag reads as typed.
    void realPromptShowsItsTextAsTyped()
    {
        DialogPresenter::TextPrompt prompt;
        prompt.message = QStringLiteral("Rename Session");
        // Holds both a tag and an entity. As markup the quoted name would read "build & test",
        // which is not the name the session has.
        prompt.informativeText = QStringLiteral("Enter a new name for \"<b>build</b> &amp; test\":");
        prompt.text = QStringLiteral("<b>build</b> &amp; test");
        prompt.confirmTitle = QStringLiteral("Rename");
        QString shown;
        bool acted = false;
        whenModal([&](QWidget *dialog) {
            acted = true;
            if (auto *label = dialog->findChild<QLabel *>())
                shown = laidOutText(label);
            // Ends the prompt without confirming, since only its text is of interest here.
            qobject_cast<QDialog *>(dialog)->reject();
        });
        // The outer optional tells whether the callback has run, the inner one is the answer it
        // was given. A single optional could not tell a dismissed prompt from one still waiting.
        std::optional<std::optional<QString>> answer;
        DialogPresenter presenter;
        presenter.promptText(prompt, nullptr, [&](std::optional<QString> text) { answer = text; });
        // The result arrives through a callback, so the test must not rely on promptText having
        // finished when it returns. The wait runs the event loop, which also lets the timer above
        // find the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 20000);
        QVERIFY(acted);
        QCOMPARE(shown, prompt.informativeText);
    }

    // The expected version is read from the updater, so the case need not change with each
    // release, while the rest of the text is compared word for word.
    void about()
    {
        ScriptedDialogPresenter presenter;
        QRVNAppDelegate delegate;
        delegate.showAbout();
        QCOMPARE(presenter.alerts.size(), 1);
        const DialogPresenter::Alert &alert = presenter.alerts.first();
        QCOMPARE(alert.style, Style::informational);
        QCOMPARE(alert.message, QStringLiteral("Quorvane"));
        QCOMPARE(alert.informativeText,
                 QStringLiteral("Version ") + QRVNUpdater::currentVersion() +
                     QStringLiteral("\n\nA multi-session terminal for Claude Code and Codex.\n\n"
                                    "Manage parallel agent sessions with worktree isolation, live status tracking, "
                                    "and a built-in toolkit."));
        QCOMPARE(alert.buttons, QStringList({"OK"}));
        // The box has no title of its own: the window manager shows the application's name.
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Quorvane"));
    }
};

// Stands inside the namespace so that the bare class name resolves. The .moc include that follows
// is needed because a class with Q_OBJECT is defined in a source file, and it must come after that
// definition.
QRVN_TEST(AppDialogsTest)
} // namespace TestFile_AppDialogsTest

#include "AppDialogsTest.moc"
