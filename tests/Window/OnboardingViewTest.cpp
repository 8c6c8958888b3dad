/*
 * Tests the onboarding checklist against a login shell whose tools are stubs, so that what counts
 * as installed is decided by each test. StubTools sets up that shell and a counting cache replaces
 * the real agent probe; a view is then presented, and once its check is over the rows, boxes and
 * buttons are read. One test follows an install through the quick workspace panel to the second
 * check. The second class repeats the keyboard part on an X display, where the key goes to
 * whatever has the focus. StubTools must exist before the view is presented, since the check looks
 * the tools up through PATH.
 */
#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeTool.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UserDefaults.h"
#include "QRVNMainMenu.h"
#include "QRVNOnboardingView.h"
#include "QRVNWindowController.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

namespace TestFile_OnboardingViewTest {
namespace {
// Replaces the file's content; true only if the file opened and every byte was accepted.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A file that can't be opened gives an empty string, the same as an empty file. The tests use this
// to assert that no install was logged.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A login shell whose PATH holds only a folder of stub tools: the present ones, and sudo
// and apt-get that "install" a package by writing a stub of its name into the folder.
class StubTools
{
public:
    // Creates the folder and its stubs, then points both the login shell and this process at it. A
    // tool counts as present just because a file of its name in the folder exits with 0.
    explicit StubTools(const QString &name, const QStringList &present)
        : m_bin(TestHome::makeDir(name))
    {
        for (const QString &tool : present)
            FakeTool::write(m_bin + QLatin1Char('/') + tool, "exit 0\n");
        // Runs its arguments as they are, so "sudo apt-get …" reaches the stub below through PATH.
        FakeTool::write(m_bin + QStringLiteral("/sudo"), "exec \"$@\"\n");
        // Logs its arguments, then writes an executable stub for each word except "install" and
        // "-y". For "apt-get install -y tmux" the log gains that line and the folder gains tmux.
        // chmod is given by its full path because PATH holds nothing but the stubs.
        FakeTool::write(m_bin + QStringLiteral("/apt-get"),
                        "echo \"apt-get $*\" >> \"$HOME/apt.log\"\n"
                        "for word in \"$@\"; do\n"
                        "  case \"$word\" in install|-y) ;; *)\n"
                        "    printf '#!/bin/sh\\nexit 0\\n' > \"" + QFile::encodeName(m_bin) + "/$word\"\n"
                        "    /bin/chmod +x \"" + QFile::encodeName(m_bin) + "/$word\" ;;\n"
                        "  esac\n"
                        "done\n");
        const QByteArray path = "export PATH=" + QFile::encodeName(m_bin) + "\n";
        // The application's own PATH is kept behind the login shell's (a system profile may
        // set PATH afresh), so it holds only the stubs too.
        qputenv("PATH", QFile::encodeName(m_bin));
        // The PATH line goes into the login files of both zsh and bash, so either login shell sees
        // the stub folder.
        writeText(QDir::homePath() + "/.zprofile", path);
        writeText(QDir::homePath() + "/.bash_profile", path);
        writeText(QDir::homePath() + "/.zshrc", "");
        // Paths resolved under the former PATH would otherwise still be served from the resolver's
        // cache.
        AgentBinaryResolver::invalidateAllCached();
    }
    // Undoes the constructor in full, since PATH, the profile files and the resolver's cache are
    // shared by the whole process. The cache goes last, after the old PATH is back.
    ~StubTools()
    {
        qputenv("PATH", m_oldPath);
        for (const char *name : {"/.zprofile", "/.bash_profile", "/.zshrc"})
            QFile::remove(QDir::homePath() + name);
        AgentBinaryResolver::invalidateAllCached();
    }
    QString bin() const { return m_bin; }

private:
    // Read by the member initializer, which runs before the constructor's body overwrites PATH.
    QByteArray m_oldPath = qgetenv("PATH");
    QString m_bin;
};

// A cache that never runs the real probe: a re-check tells it, and that is all it must do.
std::unique_ptr<InstalledAgentsCache> quietCache(std::shared_ptr<std::atomic<int>> refreshes)
{
    // The probe only counts its calls and reports no outcomes. The remaining callbacks do nothing,
    // or answer that no value is known, so no result is read from or written to a store through
    // them.
    return std::make_unique<InstalledAgentsCache>(
        15,
        [refreshes](const InstalledAgentsCache::Agents &) {
            ++*refreshes;
            return AgentVersionProbe::Outcomes();
        },
        [](const AgentProvider &) {}, QDateTime::currentDateTimeUtc, [](const QString &) { return std::optional<bool>(); },
        [](const QString &, bool) {});
}

// Only direct children with an object name count as rows, so unnamed helper widgets and anything
// nested inside a row are left out.
QStringList rowIds(const QRVNOnboardingView &view)
{
    QStringList ids;
    for (const QWidget *row : view.rows()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!row->objectName().isEmpty())
            ids << row->objectName();
    }
    return ids;
}

// "id:ticked" or "id:unticked" per checkbox, in row order.
QStringList boxes(const QRVNOnboardingView &view)
{
    QStringList out;
    for (const QRVNOnboardingView::CheckRow &row : view.checkboxes())
        out << row.dependency.id + (row.box->isChecked() ? QStringLiteral(":ticked") : QStringLiteral(":unticked"));
    return out;
}

// Null when the dependency has no box, which is how an installed tool looks; callers either test
// for null or know that the tool is missing.
QCheckBox *boxOf(const QRVNOnboardingView &view, const QString &id)
{
    for (const QRVNOnboardingView::CheckRow &row : view.checkboxes()) {
        if (row.dependency.id == id)
            return row.box;
    }
    return nullptr;
}

QStringList agentIds()
{
    QStringList ids;
    for (const Dependency &row : DependencyChecker::agents())
        ids << row.id;
    return ids;
}
}

// Runs the checklist without a real display server, first as a view of its own and then inside a
// window. Every test waits for isChecking() to turn false before it reads the boxes, as they are
// the result of the check.
class OnboardingViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true); }

    // The rows, boxes, warning and Install button for what the login shell finds, and
    // after the owner unticks every agent.
    void rowsFollowTheLoginShell_data()
    {
        // The columns are the stubs present, the boxes expected after the check, and whether the
        // warning shows before and after every agent box is unticked.
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<bool>("warningWithoutAgents");
        // Missing git and agents start ticked, while a missing tmux starts unticked. The ticked
        // agents hold the warning back; with them unticked there would be no agent at all, and it
        // appears.
        QTest::newRow("nothing installed: agents ticked, no warning until unticked")
            << QStringList() << QStringList{"git:ticked", "claude:ticked", "codex:ticked", "grok:ticked", "tmux:unticked"}
            << false << true;
        // Codex is installed, so unticking the other two agents still leaves one and no warning is
        // due.
        QTest::newRow("git and codex") << QStringList{"git", "codex"}
                                       << QStringList{"claude:ticked", "grok:ticked", "tmux:unticked"} << false << false;
        QTest::newRow("everything: no boxes, no Install, no warning")
            << QStringList{"git", "claude", "codex", "grok", "tmux"} << QStringList() << false << false;
    }
    void rowsFollowTheLoginShell()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, boxes);
        QFETCH(bool, warning);
        QFETCH(bool, warningWithoutAgents);
        // The number of tools makes the folder name differ from row to row (0, 2 and 5), so no row
        // finds the stubs of another.
        StubTools tools(QStringLiteral("onboarding-rows-") + QString::number(present.size()), present);
        auto refreshes = std::make_shared<std::atomic<int>>(0);
        auto cache = quietCache(refreshes);
        QRVNOnboardingView view; // no panel: Install selected does nothing
        view.setInstalledAgentsCache(cache.get());
        view.resize(1000, 800);
        view.present(QStringLiteral("Continue"));
        // Checked straight after present(), before events are processed again: while the check
        // runs there is a spinner, no rows and no way to start a second check.
        QVERIFY(!view.spinner()->isHidden());
        QVERIFY(view.rows()->isHidden());
        QVERIFY(!view.recheckButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!view.isChecking(), 60000);
        QVERIFY(view.spinner()->isHidden());
        QVERIFY(!view.rows()->isHidden());
        QVERIFY(view.recheckButton()->isEnabled());

        // A row exists for every dependency in this order, installed or not; only the boxes depend
        // on what was found.
        QCOMPARE(rowIds(view), (QStringList{"git", "claude", "codex", "grok", "tmux"}));
        // Qualified because the fetched local named boxes hides the function.
        QCOMPARE(TestFile_OnboardingViewTest::boxes(view), boxes);
        // The Install button shows exactly when something is selected.
        QCOMPARE(view.installButton()->isHidden(), view.selectedDeps().isEmpty());
        QCOMPARE(!view.warningLabel()->isHidden(), warning);
        // Installed agents have no box and are skipped, so in the last row this loop changes
        // nothing.
        for (const QString &id : agentIds()) {
            if (QCheckBox *box = boxOf(view, id))
                box->setChecked(false);
        }
        QCOMPARE(!view.warningLabel()->isHidden(), warningWithoutAgents);
        QCOMPARE(view.warningLabel()->text(), warningWithoutAgents ? QRVNOnboardingView::warningText() : QString());
        // In the first row git is still ticked, so the button can be there. Clicking it with no
        // panel connected must not reach the cache either, as the count of 0 below confirms.
        if (!view.installButton()->isHidden())
            view.installButton()->click();
        QCOMPARE(refreshes->load(), 0);
        view.recheckButton()->click(); // tells the installed-agents cache as well
        QTRY_COMPARE(refreshes->load(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isChecking(), 60000);
        view.continueButton()->click();
        QVERIFY(view.isHidden());
    }

    // The whole way in a real window: the missing tmux is ticked, "Install selected" runs
    // the script in a shell tab of the window's panel, whose stub apt-get installs it;
    // when the script ends the list checks again and tmux shows installed.
    void installSelectedRunsTheScriptAndChecksAgain()
    {
        // Codex, grok and tmux are missing, so the list starts with two ticked boxes and an
        // unticked one.
        StubTools tools(QStringLiteral("onboarding-install"), {"git", "claude"});
        const QString log = QDir::homePath() + QStringLiteral("/apt.log");
        // The stub apt-get appends to its log, so a leftover file would spoil the exact comparison
        // below.
        QFile::remove(log);
        auto refreshes = std::make_shared<std::atomic<int>>(0);
        auto cache = quietCache(refreshes);
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("onboarding-project")));
        controller.window()->show();
        QRVNOnboardingView *view = controller.onboarding();
        view->setInstalledAgentsCache(cache.get());
        view->present(QStringLiteral("Done"));
        QCOMPARE(view->continueButton()->text(), QStringLiteral("Done"));
        QTRY_VERIFY_WITH_TIMEOUT(!view->isChecking(), 60000);
        QCOMPARE(TestFile_OnboardingViewTest::boxes(*view), (QStringList{"codex:ticked", "grok:ticked", "tmux:unticked"}));
        // With both agents unticked nothing is selected and the button goes away; ticking tmux
        // brings it back. From here tmux is the only package the script may install.
        boxOf(*view, QStringLiteral("codex"))->setChecked(false);
        boxOf(*view, QStringLiteral("grok"))->setChecked(false);
        QVERIFY(view->installButton()->isHidden());
        boxOf(*view, QStringLiteral("tmux"))->setChecked(true);
        QVERIFY(!view->installButton()->isHidden());

        view->installButton()->click();
        QRVNQuickWorkspacePanel *panel = controller.quickWorkspace();
        QVERIFY(!panel->isHidden());
        QCOMPARE(panel->tabNames().size(), qsizetype(1));
        // The box disappears once a check has found tmux. The second condition makes sure that
        // this check is over, so that the statuses and boxes read below are final.
        QTRY_VERIFY_WITH_TIMEOUT(!boxOf(*view, QStringLiteral("tmux")) && !view->isChecking(), 60000);
        // Codex and grok are ticked again although they were unticked by hand: the new check
        // builds the boxes with their defaults.
        QCOMPARE(TestFile_OnboardingViewTest::boxes(*view), (QStringList{"codex:ticked", "grok:ticked"}));
        // An exact match proves a single apt-get run with tmux as its only package.
        QCOMPARE(readFile(log), QStringLiteral("apt-get install -y tmux\n"));
        QCOMPARE(view->statuses().last().dependency.id, QStringLiteral("tmux"));
        // The path lies in the stub folder, so it is the file the stub apt-get wrote and not a
        // tmux of the machine.
        QCOMPARE(view->statuses().last().resolvedPath, std::optional<QString>(tools.bin() + QStringLiteral("/tmux")));
        // The check after the script tells the installed-agents cache once, just as a click on the
        // re-check button does.
        QTRY_COMPARE(refreshes->load(), 1);
        // The tab stays an interactive shell for the owner to read.
        QVERIFY(panel->terminalAt(0)->currentScreenText().contains(QStringLiteral("=== Installing tmux ===")));
        // The shell outlives the script, so it is ended here, before the controller and the stub
        // folder's PATH go away.
        panel->terminateAllShells();
    }

    // Return and Escape go on with what is installed; installing, which downloads and
    // runs scripts, takes a click.
    void keysContinueAndNeverInstall_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }
    void keysContinueAndNeverInstall()
    {
        QFETCH(int, key);
        // Only git is present, so the agents are ticked and an install is on offer: the keys have
        // something they could wrongly start.
        StubTools tools(QStringLiteral("onboarding-keys"), {"git"});
        auto refreshes = std::make_shared<std::atomic<int>>(0);
        auto cache = quietCache(refreshes);
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("onboarding-keys-project")));
        controller.window()->show();
        QRVNOnboardingView *view = controller.onboarding();
        view->setInstalledAgentsCache(cache.get());
        view->present(QStringLiteral("Continue"));
        QTRY_VERIFY_WITH_TIMEOUT(!view->isChecking(), 60000);
        QVERIFY(!view->installButton()->isHidden());
        // Return triggers the default button of a dialog, so the default must be Continue and not
        // Install.
        QVERIFY(view->continueButton()->isDefault());
        QVERIFY(!view->installButton()->isDefault());
        view->continueButton()->setFocus();
        // keyClick delivers the key to the widget it is given. Whether a key finds its way there
        // unaided is tested on the X display below.
        QTest::keyClick(view->continueButton(), Qt::Key(key));
        QTRY_VERIFY(view->isHidden());
        // An install would have opened a tab in this panel, so a hidden panel shows that none was
        // started.
        QVERIFY(controller.quickWorkspace()->isHidden());
    }
};

// The checklist as it looks on a real display, opened from the Agents menu.
class OnboardingViewXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("OnboardingViewXTest"); }

    void screenshot()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        StubTools tools(QStringLiteral("onboarding-x"), {"git", "codex"});
        auto refreshes = std::make_shared<std::atomic<int>>(0);
        auto cache = quietCache(refreshes);
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("onboarding-x-project")));
        // Set before the menu action below, which starts the check, so that the real probe is not
        // used.
        controller.onboarding()->setInstalledAgentsCache(cache.get());
        controller.window()->resize(1100, 720);
        controller.window()->show();
        QVERIFY(XHarness::focus(*controller.window()));
        QRVNMainMenu::menuCheckDependencies();
        QTRY_VERIFY(controller.onboarding()->isVisible());
        // Opened from the menu the button reads "Done"; the tests that play the first window
        // present it with "Continue".
        QCOMPARE(controller.onboarding()->continueButton()->text(), QStringLiteral("Done"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.onboarding()->isChecking(), 60000);
        // Tmux starts unticked, so ticking it makes the picture show a choice of the owner as well
        // as the defaults.
        boxOf(*controller.onboarding(), QStringLiteral("tmux"))->setChecked(true);
        // Lets the window repaint with the new tick before the picture is taken.
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("onboarding-checklist")));
    }

    // The checklist a new owner meets in the first window, answered from the keyboard
    // alone: the keys reach it without a click, and the focus goes back to where it was.
    void keysReachTheChecklist_data()
    {
        // Names of keys as the X harness takes them. Return and Escape act on the checklist as a
        // whole, while space presses the button that has the focus, so that row also proves that
        // Continue holds it.
        QTest::addColumn<QString>("chord");
        QTest::newRow("Return") << QStringLiteral("Return");
        QTest::newRow("Escape") << QStringLiteral("Escape");
        QTest::newRow("space on Continue") << QStringLiteral("space");
    }
    void keysReachTheChecklist()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(QString, chord);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        StubTools tools(QStringLiteral("onboarding-x-keys"), {"git"});
        auto refreshes = std::make_shared<std::atomic<int>>(0);
        auto cache = quietCache(refreshes);
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("onboarding-x-keys-project")));
        QRVNOnboardingView *view = controller.onboarding();
        view->setInstalledAgentsCache(cache.get());
        controller.window()->resize(1100, 720);
        controller.window()->show();
        QVERIFY(XHarness::focus(*controller.window()));
        // Remembers the focus from before the checklist. The QPointer turns null should that
        // widget be deleted in the meantime.
        const QPointer<QWidget> before = QApplication::focusWidget();
        view->present(QStringLiteral("Continue"));
        QTRY_VERIFY_WITH_TIMEOUT(!view->isChecking(), 60000);
        // With only git present something is selected, so Install is visible and a key that landed
        // on it would have an effect.
        QTRY_VERIFY(!view->installButton()->isHidden());
        // The key goes where the focus is once the window has it: inside the checklist.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() && view->isAncestorOf(QApplication::focusWidget()), 15000);
        // Sent without naming a widget, unlike keyClick, so it closes the checklist only if the
        // focus really moved there.
        QVERIFY(XHarness::key(chord));
        QTRY_VERIFY(view->isHidden());
        QVERIFY(controller.quickWorkspace()->isHidden());
        // No log means that the stub apt-get never ran; together with the hidden panel this shows
        // that the key installed nothing.
        QCOMPARE(readFile(QDir::homePath() + QStringLiteral("/apt.log")), QString());
        // The focus can be compared only if a widget had it at the start and still exists. The
        // wait allows for it to return after the view is hidden.
        if (before)
            QTRY_COMPARE(QApplication::focusWidget(), before.data());
    }
};

QRVN_TEST(OnboardingViewTest)
QRVN_TEST(OnboardingViewXTest)
} // namespace TestFile_OnboardingViewTest

#include "OnboardingViewTest.moc"
