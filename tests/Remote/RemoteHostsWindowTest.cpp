/*
 * Drives the Remote Hosts window through its own fields, popup and buttons, then compares its
 * status line, result view and button states with what the host store holds. The offscreen class
 * calls the window's slots directly, with a fake ssh or a scripted command runner where an answer
 * from a host is needed. The X class sends real clicks and keystrokes and checks a host through
 * sshd on loopback. The store, ssh program, update runner and report cache are process-wide, so
 * each test that changes one of them also puts it back. A test installs its store before it
 * touches the window and declares it first, so the store outlives a window built in the test.
 */
#include "FakeTool.h"
#include "LoopbackSshd.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostCommandRunner.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "BuildIdentity.h"
#include "Platform/UserHome.h"
#include "Remote/HostUpdater.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteHostStore.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace TestFile_RemoteHostsWindowTest {
namespace {
// Prefix of the expected warning texts, trailing space included. U+FE0E asks for the text form of
// the sign rather than the emoji, and it counts in an exact comparison.
const QString kWarn = QString::fromUtf8("\u26A0\uFE0E ");

// A store of its own for one test, put in the shared store's place.
struct ScopedStore
{
    // The shared pointer refers to this member, so the object has to stay where it was built for
    // as long as a window may use the store.
    RemoteHostStore store;
    explicit ScopedStore(const QString &dir) : store(dir) { RemoteHostStore::setShared(&store); }
    // Members are destroyed after the destructor body, so the shared pointer is cleared while the
    // store still exists.
    ~ScopedStore() { RemoteHostStore::setShared(nullptr); }
};

// Overwrites all five fields, so a user or key left out becomes empty instead of staying from the
// entry shown before. The app path field is not touched; a test that needs it sets it separately.
void fillForm(QRVNRemoteHostsWindow &w, const QString &name, const QString &host, const QString &port,
              const QString &user = QString(), const QString &key = QString())
{
    w.nameField->setText(name);
    w.hostField->setText(host);
    w.portField->setText(port);
    w.userField->setText(user);
    w.keyField->setText(key);
}
}

// The Remote Hosts window's form, list and saving, offscreen; the check over a real sshd
// is in RemoteHostsWindowXTest.
class RemoteHostsWindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the typed port, the status line expected after Save and the port expected in
    // the store.
    void portText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("saved"); // -1: nothing saved, 0: saved without a port
        const QString saved = QString::fromUtf8("Saved. Press Connect\u2026 to open a project on this host.");
        // An empty field leaves the port to ssh's configuration (an alias's own Port).
        QTest::newRow("empty is unset") << "" << saved << qint64(0);
        // The cells are wrapped in qint64() because QTest requires a cell's type to match its
        // column exactly; a plain 0 would be an int.
        QTest::newRow("blanks are unset") << " \t" << saved << qint64(0);
        QTest::newRow("not a number refused") << "ssh" << kWarn + QString::fromUtf8("Port must be 1\u201365535") << qint64(-1);
        QTest::newRow("plus sign") << "+2200" << saved << qint64(2200);
        QTest::newRow("blanks around") << " 2222\t" << saved << qint64(2222);
        // "-5" reads as a number but lies below 1, and it gets the same message as text that is no
        // number at all.
        QTest::newRow("minus five refused") << "-5" << kWarn + QString::fromUtf8("Port must be 1\u201365535") << qint64(-1);
    }
    void portText()
    {
        QFETCH(QString, text);
        QFETCH(QString, status);
        QFETCH(qint64, saved);
        // Declared before the window, so it is destroyed after it.
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("port")));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("box"), QStringLiteral("mini"), text);
        w.saveClicked();
        QCOMPARE(w.statusLabel->text(), status);
        // Reads the result back through the store, so the row checks what was saved and not only
        // what the window says.
        const QList<RemoteHost> hosts = scoped.store.load();
        // A refused port must block the whole entry, not just drop the port. For "-5", saved is -1
        // and the list stays empty; for " \t", saved is 0 and one host without a port is expected.
        QCOMPARE(hosts.size(), saved < 0 ? 0 : 1);
        if (saved >= 0)
            QCOMPARE(hosts.first().port, saved == 0 ? std::nullopt : std::optional<qint64>(saved));
        else
            QCOMPARE(w.portField->text(), text); // the form keeps what was typed
    }

    void listing()
    {
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("listing")));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        // With no saved host there is nothing to pick, and the form stands on a new entry.
        QVERIFY(!w.hostPopup->isEnabled());
        QCOMPARE(w.statusLabel->text(), QString::fromUtf8("New host \u2014 fill in and Save."));
        QCOMPARE(w.portField->text(), QString());
        // The name is a space and an em space, so it counts as blank and the host takes its place
        // in the list. The user is typed with blanks around it, yet the label checked below reads
        // "dev@mini".
        fillForm(w, QString::fromUtf8(" \u2003"), QStringLiteral("mini"), QStringLiteral("22"), QStringLiteral(" dev "));
        w.saveClicked();
        // Leaves the entry just saved. Without this the next Save would work on the first host
        // instead of adding a second one.
        w.newHost();
        QCOMPARE(w.hostPopup->currentIndex(), -1);
        fillForm(w, QStringLiteral("Build box"), QStringLiteral("10.0.0.9"), QString());
        w.appField->setText(QStringLiteral("  /opt/q "));
        w.saveClicked();
        QCOMPARE(w.hostPopup->count(), 2);
        // A label is the name, two spaces and the address in parentheses; the user and "@" appear
        // only when a user is set, as the next label shows.
        QCOMPARE(w.hostPopup->itemText(0), QStringLiteral("mini  (dev@mini)"));
        QCOMPARE(w.hostPopup->itemText(1), QStringLiteral("Build box  (10.0.0.9)"));
        // Save leaves the popup on the entry it has just saved.
        QCOMPARE(w.hostPopup->currentIndex(), 1);
        QCOMPARE(scoped.store.load().last().hostAppPath, std::optional<QString>(QStringLiteral("/opt/q")));

        // A report the check left is shown as soon as its entry is picked.
        RemoteHostReport report;
        report.home = QStringLiteral("/home/dev");
        RemoteHostReportCache::shared().store(scoped.store.load().first().id, report);
        w.hostPopup->setCurrentIndex(0);
        // Setting the index from code does not emit QComboBox::activated as a user's pick does, so
        // the tests call hostPicked() themselves after moving the popup.
        w.hostPicked();
        QCOMPARE(w.nameField->text(), QString::fromUtf8(" \u2003").trimmed()); // saved trimmed
        QCOMPARE(w.resultView->toPlainText(), report.summaryLines().join(QLatin1Char('\n')));
        // The cache is shared by the process and outlives this test's store and window, so the
        // report is taken out again.
        RemoteHostReportCache::shared().clear();
    }

    // A check that answers after the owner moved to another entry (or to a new one) is
    // not shown there: the form would read "Check failed" or "Connected" for a host that
    // was never checked.
    void lateCheckStaysWithItsHost_data()
    {
        QTest::addColumn<QString>("move"); // "pick": the other saved host; "new": a new entry
        QTest::addColumn<QString>("status");
        // The other host has never been checked, so its status line is expected to be empty.
        QTest::newRow("another saved host") << "pick" << QString();
        QTest::newRow("a new entry") << "new" << QString::fromUtf8("New host \u2014 fill in and Save.");
    }
    // The fake ssh sleeps for a second, which leaves time to move to another entry while the check
    // runs. It then exits with 255, the status ssh uses for its own errors, as opposed to one
    // passed on from a remote command.
    void lateCheckStaysWithItsHost()
    {
        QFETCH(QString, move);
        QFETCH(QString, status);
        // An ssh that takes its time and then cannot reach the host.
        RemoteCommand::setSshProgramForTesting(FakeTool::write(
            TestHome::makeDir(QStringLiteral("late-ssh")) + QStringLiteral("/ssh"),
            "sleep 1\necho 'ssh: connect to host slow.local port 22: Connection refused' >&2\nexit 255\n"));
        // A failing QCOMPARE returns from the function at once, so the override is undone by a
        // scope guard rather than by a last line that could be skipped.
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("late-") + move));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("slow"), QStringLiteral("slow.local"), QString());
        w.saveClicked();
        w.newHost();
        fillForm(w, QStringLiteral("other"), QStringLiteral("other.local"), QString());
        w.saveClicked();
        // Saving "other" left it shown, so the slow host has to be picked again before the check
        // starts.
        w.hostPopup->setCurrentIndex(0);
        w.hostPicked();
        QCOMPARE(w.hostField->text(), QStringLiteral("slow.local"));

        w.checkHost();
        // checkHost() returns while ssh is still running; the disabled button is the sign that a
        // check is under way.
        QVERIFY(!w.checkButton->isEnabled());
        if (move == "pick") {
            w.hostPopup->setCurrentIndex(1);
            w.hostPicked();
        } else {
            w.newHost();
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.checkButton->isEnabled(), 30000);
        QCOMPARE(w.statusLabel->text(), status);
        // The failure text must not show up here either, not only be absent from the status line.
        QCOMPARE(w.resultView->toPlainText(), QString());

        // Back on the checked host, its own check shows its failure.
        w.hostPopup->setCurrentIndex(0);
        w.hostPicked();
        // The same fake now fails while its own host stays shown. This proves that the failure
        // does reach the form, so the empty view above comes from the move and not from a check
        // that reported nothing.
        w.checkHost();
        QTRY_VERIFY_WITH_TIMEOUT(w.checkButton->isEnabled(), 30000);
        QCOMPARE(w.statusLabel->text(), QString::fromUtf8("\u2717 Check failed."));
        QVERIFY2(w.resultView->toPlainText().contains(QStringLiteral("Connection refused")),
                 qPrintable(w.resultView->toPlainText()));
    }

    // "Install / Update Host" follows the update of the entry shown: while one host
    // updates, another is free to update, and the button comes back once the update ended,
    // also when another entry was shown at its end.
    void installButtonFollowsTheEntryShown()
    {
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("install-button")));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("updating"), QStringLiteral("updating.local"), QString(), QStringLiteral("ann"));
        w.saveClicked();
        w.newHost();
        fillForm(w, QStringLiteral("idle"), QStringLiteral("idle.local"), QString());
        w.saveClicked();
        const RemoteHost updating = scoped.store.load().first();
        // "idle" was saved last and is the entry shown, so the list is reloaded with the first
        // host's id to select that one.
        w.reloadHosts(updating.id);

        auto runner = std::make_shared<ScriptedHostCommandRunner>();
        runner->fingerprint = BuildIdentity::current().fingerprint();
        // Holds back the copy step, which stops the update midway for as long as the test needs to
        // look at the button.
        runner->hold = [](const QString &kind, const HostInstallPlan::Command &) { return kind == QLatin1String("copy"); };
        HostUpdater::shared().setRunner(runner);
        // The updater is a singleton that keeps a state per host id, also after an update has
        // ended. Both the scripted runner and this host's state would otherwise carry over into
        // later tests.
        const auto restore = qScopeGuard([id = updating.id] {
            HostUpdater::shared().setRunner(std::make_shared<ProcessHostCommandRunner>());
            HostUpdater::shared().states.remove(id);
        });
        // Started on the updater itself, not through the window's button, so the window has to
        // take the button's state from the updater.
        HostUpdater::shared().update(updating, {QStringLiteral("/x/quorvane"), QStringLiteral("3.0"), QString()},
                                     QStringLiteral("[Service]\n"), QStringLiteral("/home/ann"), QStringLiteral("q"));
        // Once a command is held the update is surely in progress and cannot end before the test
        // delivers it.
        QTRY_VERIFY_WITH_TIMEOUT(!runner->held.isEmpty(), 10000);
        QVERIFY(!w.installButton->isEnabled());

        w.hostPopup->setCurrentIndex(1);
        w.hostPicked();
        QCOMPARE(w.hostField->text(), QStringLiteral("idle.local"));
        QVERIFY(w.installButton->isEnabled());
        w.hostPopup->setCurrentIndex(0);
        w.hostPicked();
        QVERIFY(!w.installButton->isEnabled());
        // Moves away first, so that the update ends while the other host is shown.
        w.hostPopup->setCurrentIndex(1);
        w.hostPicked();

        // Lets the held copy finish, and the update runs on to its end.
        for (const auto &deliver : std::as_const(runner->held))
            deliver();
        QTRY_COMPARE_WITH_TIMEOUT(HostUpdater::shared().state(updating.id)->kind, HostUpdateState::Kind::succeeded, 10000);
        // The end of one host's update must leave the button of the idle host as it was.
        QVERIFY(w.installButton->isEnabled());
        w.hostPopup->setCurrentIndex(0);
        w.hostPicked();
        // The updated host was not shown when its update ended, so this catches a button left
        // disabled from the earlier visit.
        QVERIFY(w.installButton->isEnabled());
    }

    // A key path that names no file stops Save, Check Host and Connect alike, and
    // nothing runs or is saved.
    void missingKeyBlocksEveryAction_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("Save") << "save";
        QTest::newRow("Check Host") << "check";
        QTest::newRow("Connect") << "connect";
    }
    void missingKeyBlocksEveryAction()
    {
        QFETCH(QString, action);
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("key")));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("box"), QStringLiteral("mini"), QStringLiteral("22"), QString(),
                 QStringLiteral("~/.ssh/absent_key"));
        if (action == QLatin1String("save"))
            w.saveClicked();
        else if (action == QLatin1String("check"))
            w.checkHost();
        else
            w.connectClicked();
        // The message names the full path, with "~" replaced by the user's home.
        QCOMPARE(w.statusLabel->text(), kWarn + QStringLiteral("No key file at ") + UserHome::path()
                                            + QStringLiteral("/.ssh/absent_key"));
        // A running check disables this button, so finding it enabled shows that none was started.
        QVERIFY(w.checkButton->isEnabled());
        QVERIFY(scoped.store.load().isEmpty());
    }

    void failedSaveIsNotSaved()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("blocked"));
        QFile file(dir + QStringLiteral("/file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The store's directory lies below a regular file, so it can't be created. Unlike a
        // directory without write permission, this fails for root as well.
        ScopedStore scoped(dir + QStringLiteral("/file/config"));
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("box"), QStringLiteral("mini"), QStringLiteral("22"));
        w.saveClicked();
        // Only the prefix is compared, since the reason after it depends on the error met.
        QVERIFY2(w.statusLabel->text().startsWith(QString::fromUtf8("\u2717 Could not save: ")),
                 qPrintable(w.statusLabel->text()));
        // The entry must still count as new after the failure; an id here would make the form
        // treat it as a saved host.
        QVERIFY(!w.editingID);
        QCOMPARE(w.hostPopup->count(), 0);
    }

    void removing()
    {
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("remove")));
        // Answers dialogs from the test: buttons holds the index of the button to press, counted
        // in the order of the alert's own list, so 0 is Remove and 1 is Cancel. Each alert asked
        // is recorded in alerts.
        ScriptedDialogPresenter dialogs;
        QRVNRemoteHostsWindow w;
        w.reloadHosts(std::nullopt);
        fillForm(w, QStringLiteral("mini"), QStringLiteral("mini.local"), QStringLiteral("22"));
        w.saveClicked();
        dialogs.buttons = {1}; // Cancel
        w.removeHost();
        QCOMPARE(scoped.store.load().size(), 1);
        QCOMPARE(dialogs.alerts.last().message, QString::fromUtf8("Remove \u201Cmini\u201D?"));
        QCOMPARE(dialogs.alerts.last().buttons, QStringList({"Remove", "Cancel"}));
        dialogs.buttons = {0};
        w.removeHost();
        QVERIFY(scoped.store.load().isEmpty());
        QVERIFY(!w.hostPopup->isEnabled());
        QCOMPARE(w.statusLabel->text(), QString::fromUtf8("New host \u2014 fill in and Save."));
        QCOMPARE(w.hostField->text(), QString());
        // With no saved entry shown there is nothing to remove and nothing is asked.
        const qsizetype asked = dialogs.alerts.size();
        // The form is on a new entry after the removal, so this call must return before any
        // dialog; the count of alerts stays the same.
        w.removeHost();
        QCOMPARE(dialogs.alerts.size(), asked);
    }
};

// Adding, checking (trusting the new host's key on the way) and removing a host in the
// window on a real display, the check going to a real sshd on loopback.
class RemoteHostsWindowXTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("RemoteHostsWindowXTest"); }

    void addCheckRemove()
    {
        QRVN_ONLY_UNDER_X();
        const QString farHome = TestHome::makeDir(QStringLiteral("x-far"));
        // Serves as XDG_RUNTIME_DIR on the far side, which must be accessible to its owner only.
        // The mode mkpath() gives depends on the umask, hence the chmod that follows.
        QDir().mkpath(farHome + QStringLiteral("/run"));
        ::chmod(QFile::encodeName(farHome + QStringLiteral("/run")).constData(), 0700);
        LoopbackSshd sshd(TestHome::makeDir(QStringLiteral("x-sshd")));
        const QString sshdError = sshd.start({{"HOME", farHome}, {"XDG_RUNTIME_DIR", farHome + "/run"}});
        // A machine where sshd can't be started skips the test instead of failing it.
        if (!sshdError.isEmpty())
            QSKIP(qPrintable("no loopback sshd: " + sshdError));
        RemoteCommand::setSshProgramForTesting(sshd.sshWrapper());
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        ScopedStore scoped(TestHome::makeDir(QStringLiteral("x-store")));
        ScriptedDialogPresenter dialogs;

        // The shared window is used here, not a local one, so it lives on after the test and is
        // closed at its end.
        QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
        hosts.present(std::nullopt, QString::fromUtf8("Add your remote machine, then press Connect\u2026"));
        QWidget &window = *hosts.window();
        QTRY_VERIFY(window.isVisible());
        // Keystrokes go to the window that has the X focus, so typing has to wait for it.
        QVERIFY(XHarness::focus(window));

        // Clicks the field, waits for its focus and selects what it holds, so the typed text
        // replaces it. X events arrive asynchronously, so it then waits until the field reads
        // exactly the text. It returns false instead of asserting, which lets the QVERIFY at the
        // call name the field that failed.
        const auto typeInto = [](QLineEdit *field, const QString &text) {
            if (!XHarness::click(field->mapToGlobal(field->rect().center())))
                return false;
            if (!QTest::qWaitFor([field] { return field->hasFocus(); }))
                return false;
            field->selectAll();
            return XHarness::type(text) && QTest::qWaitFor([field, text] { return field->text() == text; });
        };
        QVERIFY(typeInto(hosts.nameField, QStringLiteral("Loopback")));
        QVERIFY(typeInto(hosts.hostField, QStringLiteral("127.0.0.1")));
        QVERIFY(typeInto(hosts.portField, QString::number(sshd.port())));
        QVERIFY(typeInto(hosts.userField, LoopbackSshd::userName()));
        QVERIFY(typeInto(hosts.keyField, sshd.clientKeyPath()));
        QVERIFY(XHarness::click(hosts.saveButton->mapToGlobal(hosts.saveButton->rect().center())));
        QTRY_COMPARE(hosts.statusLabel->text(),
                     QString::fromUtf8("Saved. Press Connect\u2026 to open a project on this host."));
        QCOMPARE(scoped.store.load().size(), 1);
        QCOMPARE(hosts.hostPopup->currentText(),
                 QStringLiteral("Loopback  (") + LoopbackSshd::userName() + QStringLiteral("@127.0.0.1)"));

        // The first check meets an unknown key: its fingerprint is shown and trusted.
        dialogs.buttons = {0};
        QVERIFY(XHarness::click(hosts.checkButton->mapToGlobal(hosts.checkButton->rect().center())));
        // The button alone is not enough: right after the click it may still be enabled because
        // the click has not been handled yet. The result view is empty until the check has
        // answered, so both together mark its end.
        QTRY_VERIFY_WITH_TIMEOUT(hosts.checkButton->isEnabled() && !hosts.resultView->toPlainText().isEmpty(), 60000);
        QCOMPARE(dialogs.alerts.size(), 1);
        QCOMPARE(dialogs.alerts.first().buttons, QStringList({"Trust This Key", "Cancel"}));
        // OpenSSH writes key fingerprints with this prefix, so the user is shown the key that is
        // to be trusted.
        QVERIFY(dialogs.alerts.first().informativeText.contains(QLatin1String("SHA256:")));
        // Host mode is not installed on the far side, so the host is reachable but not usable.
        QCOMPARE(hosts.statusLabel->text(),
                 kWarn + QStringLiteral("Connected, but Quorvane host mode is not usable (see below)."));
        // This home was given only to sshd's environment, so seeing it in the report proves that
        // the check ran on the far side.
        QVERIFY2(hosts.resultView->toPlainText().contains(QStringLiteral("Home: ") + farHome),
                 qPrintable(hosts.resultView->toPlainText()));
        QVERIFY(XHarness::screenshot(QStringLiteral("remote-hosts")));

        dialogs.buttons = {0};
        QVERIFY(XHarness::click(hosts.removeButton->mapToGlobal(hosts.removeButton->rect().center())));
        // The click is delivered through X, so the removal is waited for rather than read at once.
        QTRY_VERIFY(!hosts.hostPopup->isEnabled());
        QCOMPARE(hosts.statusLabel->text(), QString::fromUtf8("New host \u2014 fill in and Save."));
        QVERIFY(scoped.store.load().isEmpty());
        QVERIFY(XHarness::screenshot(QStringLiteral("remote-hosts-removed")));

        // End the shared connection the check left, by ssh's own control command.
        RemoteHost entry;
        // The saved entry has been removed, so one with the same host, port and user is put
        // together by hand. No key is needed, since "-O exit" talks to the running master over its
        // control socket and does not log in.
        entry.host = QStringLiteral("127.0.0.1");
        entry.port = sshd.port();
        entry.user = LoopbackSshd::userName();
        QProcess ssh;
        // With -O, ssh sends the request to the master and runs no remote command, so "true" is
        // never executed.
        ssh.start(RemoteCommand::sshProgram(),
                  RemoteCommand::sshLine(entry, {"-O", "exit"}, QStringLiteral("true"), TestHome::path()).arguments);
        // Waits while sshd and the ssh override are still in place; both go away when the function
        // returns.
        ssh.waitForFinished(10000);
        window.close();
    }
};

// Both classes use Q_OBJECT inside a .cpp file, so moc's output has to be included at the end,
// after their definitions.
QRVN_TEST(RemoteHostsWindowTest)
QRVN_TEST(RemoteHostsWindowXTest)
} // namespace TestFile_RemoteHostsWindowTest

#include "RemoteHostsWindowTest.moc"
