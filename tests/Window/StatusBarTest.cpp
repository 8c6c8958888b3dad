#include "BranchSwitcher.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "HeadlessTab.h"
#include "MenuOnScreen.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFeedbackWindow.h"
#include "QRVNInbox.h"
#include "QRVNMainMenu.h"
#include "QRVNSettingsWindow.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "StatusBar.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "VoiceManager.h"

#include <QAction>
#include <QEnterEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QThreadPool>
#include <QToolButton>
#include <QWidgetAction>
#include <QtTest>

namespace TestFile_StatusBarTest {
using StatusBarFixture::Window;

namespace {
using GitRepoFixture::git;

// A git whose branch query waits until the test lets it go, then names a branch; every
// call writes its arguments first, so the test knows what started. The window's other
// git reads fail.
QString heldGit(const QString &dir)
{
    const QString path = dir + QStringLiteral("/git");
    GitRepoFixture::writeFile(path, QStringLiteral("#!/bin/sh\n"
                                                   "echo \"$@\" >> '%1/args'\n"
                                                   "case \"$*\" in *--abbrev-ref*) ;; *) exit 1 ;; esac\n"
                                                   "while [ ! -e '%1/release' ]; do sleep 0.05; done\n"
                                                   "echo released-branch\n")
                                        .arg(dir)
                                        .toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Every git call of a test goes back to /usr/bin/git and every popup hook is dropped
// however the test ends.
struct Restore
{
    ~Restore()
    {
        GitRunner::setExecutableForTesting({});
        GitRunner::setLimitForTesting(GitRunner::Limit::status, 0);
        BranchSwitcher::setPopupForTesting({});
        QRVNStatusBar::setMemoryReader({});
    }
};
}

class StatusBarTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QVERIFY(StatusBarFixture::offerModels());
    }

    // Agent tabs count, a shell does not; the count follows tabs closing.
    void sessionCount()
    {
        Window w(GitRepoFixture::makeRepo(QStringLiteral("bar-count")));
        Session *first = w.addAgent();
        Session *second = w.addAgent();
        w.addShell();
        QVERIFY(StatusBarFixture::agentIsUp(first) && StatusBarFixture::agentIsUp(second));
        QTRY_COMPARE(w.bar()->sessionCountLabel()->text(), QStringLiteral("2 sessions"));
        w.manager()->closeSession(w.manager()->sessions().indexOf(first));
        QTRY_COMPARE(w.bar()->sessionCountLabel()->text(), QStringLiteral("1 session"));
        w.manager()->closeSession(w.manager()->sessions().indexOf(second));
        QTRY_COMPARE(w.bar()->sessionCountLabel()->text(), QStringLiteral("0 sessions"));
        QCOMPARE(w.manager()->sessions().size(), 1);
    }

    // The branch of the active session's folder as git names it, tinted with the
    // branch's colour; "main" wherever git cannot tell.
    void branch_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("branch");
        QTest::newRow("on a branch") << "branch" << "feature/login";
        QTest::newRow("the active session's worktree") << "worktree" << "wt-branch";
        QTest::newRow("detached head") << "detached" << "HEAD";
        QTest::newRow("outside any repository") << "plain" << "main";
        QTest::newRow("git missing") << "no-git" << "main";
    }
    void branch()
    {
        QFETCH(QString, setup);
        QFETCH(QString, branch);
        Restore restore;
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("bar-branch"));
        QVERIFY(!repo.isEmpty());
        std::optional<QString> sessionFolder;
        QString project = repo;
        if (setup == QLatin1String("branch")) {
            QCOMPARE(git(repo, {"checkout", "-q", "-b", "feature/login"}).exitCode, 0);
        } else if (setup == QLatin1String("worktree")) {
            const QString worktree = TestHome::makeDir(QStringLiteral("bar-wt")) + QStringLiteral("/wt");
            QCOMPARE(git(repo, {"worktree", "add", "-q", "-b", "wt-branch", worktree}).exitCode, 0);
            sessionFolder = worktree;
        } else if (setup == QLatin1String("detached")) {
            QCOMPARE(git(repo, {"checkout", "-q", "--detach"}).exitCode, 0);
        } else if (setup == QLatin1String("plain")) {
            project = TestHome::makeDir(QStringLiteral("bar-plain"));
        } else if (setup == QLatin1String("no-git")) {
            GitRunner::setExecutableForTesting(TestHome::makeDir(QStringLiteral("bar-no-git")) + QStringLiteral("/git"));
        }
        const QDateTime since = QDateTime::currentDateTimeUtc();
        Window w(project);
        Session *agent = w.addAgent(QStringLiteral("fake"), sessionFolder.value_or(project));
        QVERIFY(StatusBarFixture::agentIsUp(agent));
        // Whatever showed before, the query's answer replaces it.
        w.bar()->branchLabel()->setText(QStringLiteral("before"));
        w.bar()->refresh();
        QTRY_COMPARE(w.bar()->branchLabel()->text(), branch);
        QCOMPARE(w.bar()->branchTint(), Theme::branchColor(branch));
        const QList<DiagEvent> launchFailures = GitRepoFixture::eventsSince(since, QStringLiteral("process_launch_failed"));
        QCOMPARE(!launchFailures.isEmpty(), setup == QLatin1String("no-git"));
        if (!launchFailures.isEmpty())
            QCOMPARE(launchFailures.first().subsystem(), QStringLiteral("ProcessRunner"));
    }

    // refresh() returns while git still runs: the answer arrives later on the main
    // thread, and the query asked git for the folder's HEAD.
    void branchQueryLeavesTheMainThreadFree()
    {
        Restore restore;
        const QString dir = TestHome::makeDir(QStringLiteral("bar-held-git"));
        GitRunner::setExecutableForTesting(heldGit(dir));
        const QString project = TestHome::makeDir(QStringLiteral("bar-held-project"));
        Window w(project);
        const QString query = QStringLiteral("-C ") + project + QStringLiteral(" rev-parse --abbrev-ref HEAD");
        const auto asked = [&] { return GitRepoFixture::readFile(dir + QStringLiteral("/args")).contains(query.toUtf8()); };
        w.bar()->refresh();
        QTRY_VERIFY(asked());
        QTest::qWait(100);
        QCOMPARE(w.bar()->branchLabel()->text(), QStringLiteral("main"));
        GitRepoFixture::writeFile(dir + QStringLiteral("/release"), "");
        QTRY_COMPARE(w.bar()->branchLabel()->text(), QStringLiteral("released-branch"));
    }

    // Tabs switched while git still answers for the old one: the new tab's folder is asked
    // at once, and the old folder's late answer never replaces its branch.
    void branchOfTheLastFolderAsked()
    {
        Restore restore;
        const QString dir = TestHome::makeDir(QStringLiteral("bar-order-git"));
        const QString first = TestHome::makeDir(QStringLiteral("bar-order-first"));
        const QString second = TestHome::makeDir(QStringLiteral("bar-order-second"));
        const QString path = dir + QStringLiteral("/git");
        GitRepoFixture::writeFile(path, QStringLiteral("#!/bin/sh\n"
                                                       "echo \"$@\" >> '%1/args'\n"
                                                       "case \"$*\" in *--abbrev-ref*) ;; *) exit 1 ;; esac\n"
                                                       "case \"$*\" in *bar-order-first*)\n"
                                                       "  while [ ! -e '%1/release' ]; do sleep 0.05; done\n"
                                                       "  echo first-branch; echo >> '%1/answered' ;;\n"
                                                       "*) echo second-branch ;; esac\n")
                                            .arg(dir)
                                            .toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        GitRunner::setExecutableForTesting(path);
        // The first folder's git is held until the second tab shows its branch; on a loaded
        // machine that can outlast the 5 s a status query is given.
        GitRunner::setLimitForTesting(GitRunner::Limit::status, 60);
        const auto asked = [&](const QString &folder) {
            const QByteArray query = (QStringLiteral("-C ") + folder + QStringLiteral(" rev-parse --abbrev-ref HEAD")).toUtf8();
            return int(GitRepoFixture::readFile(dir + QStringLiteral("/args")).count(query));
        };

        Window w(first);
        Session *inFirst = w.addAgent(QStringLiteral("fake"), first);
        Session *inSecond = w.addAgent(QStringLiteral("fake"), second, false);
        QVERIFY(StatusBarFixture::agentIsUp(inFirst) && StatusBarFixture::agentIsUp(inSecond));
        QCOMPARE(w.manager()->activeSession(), inFirst);
        const int before = asked(first);
        w.bar()->refresh();
        QTRY_VERIFY(asked(first) > before);
        w.manager()->switchTo(w.manager()->sessions().indexOf(inSecond));
        QTRY_COMPARE(w.bar()->branchLabel()->text(), QStringLiteral("second-branch"));

        // Released within the query's limit, so the late answer does come.
        GitRepoFixture::writeFile(dir + QStringLiteral("/release"), "");
        QTRY_VERIFY(!GitRepoFixture::readFile(dir + QStringLiteral("/answered")).isEmpty());
        QTest::qWait(300);
        QCOMPARE(w.bar()->branchLabel()->text(), QStringLiteral("second-branch"));
    }

    // A remote project without host link names no branch, in the neutral tint; no git
    // runs for it and its branch label opens no menu.
    void remoteProject()
    {
        Restore restore;
        const QString dir = TestHome::makeDir(QStringLiteral("bar-remote-git"));
        GitRunner::setExecutableForTesting(heldGit(dir));
        int menus = 0;
        BranchSwitcher::setPopupForTesting([&](QMenu *, const QPoint &) -> QAction * {
            ++menus;
            return nullptr;
        });
        Window w(std::nullopt);
        w.manager()->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        w.bar()->branchLabel()->setText(QStringLiteral("before"));
        w.bar()->refresh();
        QCOMPARE(w.bar()->branchLabel()->text(), QStringLiteral("remote"));
        QCOMPARE(w.bar()->branchTint(), Theme::text3());
        w.bar()->branchClicked();
        QTest::qWait(300);
        QCOMPARE(menus, 0);
        QVERIFY(!GitRepoFixture::readFile(dir + QStringLiteral("/args")).contains("--abbrev-ref"));
    }

    // A host project names the branch the host's mirror gives for the active session's
    // worktree on the host (else its own worktree path, else the project's branch), once
    // the mirror announces its git state; "remote" before that. No git runs here.
    void hostProjectBranch_data()
    {
        QTest::addColumn<QString>("hostWorktree"); // the host record's worktree; empty for none
        QTest::addColumn<QString>("ownWorktree");  // the tab's worktree path; empty for none
        QTest::addColumn<bool>("gitKnown");
        QTest::addColumn<QString>("branch");
        QTest::newRow("the host session's worktree") << "/srv/app-feat" << "/elsewhere" << true << "quorvane/feat";
        QTest::newRow("the tab's own worktree") << "" << "/srv/app-feat" << true << "quorvane/feat";
        QTest::newRow("no worktree: the project's branch") << "" << "" << true << "main";
        QTest::newRow("no git state yet") << "/srv/app-feat" << "" << false << "remote";
    }
    void hostProjectBranch()
    {
        QFETCH(QString, hostWorktree);
        QFETCH(QString, ownWorktree);
        QFETCH(bool, gitKnown);
        QFETCH(QString, branch);
        Restore restore;
        const QString dir = TestHome::makeDir(QStringLiteral("bar-host-git"));
        GitRunner::setExecutableForTesting(heldGit(dir));
        Window w(std::nullopt);
        HostProjectLink link;
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setHostPath(QStringLiteral("/srv/app"));
        link.setManager(w.manager());
        w.manager()->setRemoteProject(link.remote());
        w.manager()->setHostLink(&link);
        addHeadlessTab(*w.manager(), QStringLiteral("worker"), QStringLiteral("claude"), SessionRole::plain, true,
                       [&](Session &session) {
                           HostSessionInfo info;
                           info.id = session.id();
                           if (!hostWorktree.isEmpty())
                               info.worktree = hostWorktree;
                           session.setHostBinding(HostSessionBinding{&link, session.id(), info});
                           if (!ownWorktree.isEmpty())
                               session.setWorktreePath(ownWorktree);
                       });
        QTRY_COMPARE(w.bar()->branchLabel()->text(), QStringLiteral("remote"));
        if (gitKnown) {
            GitStatusSummary status;
            status.isRepo = true;
            status.branch = QStringLiteral("main");
            link.workspace()->applyWorktrees(QJsonObject{
                {QStringLiteral("worktrees"), QJsonArray{QJsonObject{{"path", "/srv/app"}, {"branch", "main"}},
                                                          QJsonObject{{"path", "/srv/app-feat"}, {"branch", "quorvane/feat"}}}}});
            link.workspace()->applyGit(status);
        }
        QCOMPARE(w.bar()->branchLabel()->text(), branch);
        QCOMPARE(w.bar()->branchTint(), gitKnown ? Theme::branchColor(branch) : Theme::text3());
        QTest::qWait(200);
        QVERIFY(!GitRepoFixture::readFile(dir + QStringLiteral("/args")).contains("--abbrev-ref"));
        w.manager()->setHostLink(nullptr);
    }

    // A click on the branch opens the folder's branch menu under the label; the branch
    // picked is checked out and shown. Outside a work tree nothing opens.
    void branchClickSwitchesBranch()
    {
        Restore restore;
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("bar-switch"));
        QCOMPARE(git(repo, {"branch", "other"}).exitCode, 0);
        Window w(repo);
        w.bar()->refreshTimer()->stop();
        QStringList offered;
        QPoint at;
        BranchSwitcher::setPopupForTesting([&](QMenu *menu, const QPoint &global) -> QAction * {
            at = global;
            QAction *other = nullptr;
            for (QAction *item : menu->actions()) {
                offered << item->text();
                if (item->text() == QLatin1String("other"))
                    other = item;
            }
            return other;
        });
        w.bar()->refresh();
        QTRY_COMPARE(w.bar()->branchLabel()->text(), QStringLiteral("main"));
        w.bar()->branchClicked();
        QTRY_COMPARE(offered, (QStringList{"main", "other"}));
        const QLabel *label = w.bar()->branchLabel();
        QCOMPARE(at.x(), label->mapToGlobal(QPoint(0, 0)).x());
        QTRY_COMPARE(GitRepoFixture::gitOut(repo, {"branch", "--show-current"}), QStringLiteral("other"));
        QTRY_COMPARE(w.bar()->branchLabel()->text(), QStringLiteral("other"));

        offered.clear();
        Window plain(TestHome::makeDir(QStringLiteral("bar-switch-plain")));
        plain.bar()->branchClicked();
        QTest::qWait(500);
        QVERIFY(offered.isEmpty());
    }

    // A branch name may hold "&": the menu shows it, never a shortcut letter in its place,
    // and the item still names the branch.
    void branchMenuShowsNamesAsTheyAre()
    {
        const BranchSwitcher::Listing listing{{"main", "r&d", "quorvane/a&b"}, QStringLiteral("r&d")};
        std::unique_ptr<QMenu> menu(BranchSwitcher::buildMenu(listing, nullptr));
        QStringList shown;
        QStringList named;
        QStringList checked;
        for (QAction *item : menu->actions()) {
            shown << item->iconText();
            named << item->data().toString();
            if (item->isChecked())
                checked << named.last();
        }
        QCOMPARE(shown, listing.branches);
        QCOMPARE(named, listing.branches);
        QCOMPARE(checked, QStringList{"r&d"});
    }

    // A service branch's row is lit while the arrow keys stand on it, and only then: lit
    // under the mouse, it stayed lit as the keys went on to another branch, the one Return
    // checks out, and a row the keys reached was never lit.
    void branchMenuKeysLightTheRowReturnPicks()
    {
        const BranchSwitcher::Listing listing{{"main", "quorvane/a", "quorvane/b"}, QStringLiteral("main")};
        std::unique_ptr<QMenu> menu(BranchSwitcher::buildMenu(listing, nullptr));
        QString picked;
        connect(menu.get(), &QMenu::triggered, this, [&picked](QAction *item) { picked = item->data().toString(); });
        // Away from the pointer, which would light the row under it.
        QCursor::setPos(QPoint(0, 0));
        menu->popup(QPoint(300, 300));
        QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
        auto row = [&](int i) { return static_cast<QWidgetAction *>(menu->actions().at(i))->defaultWidget(); };
        auto corner = [&](int i) { return row(i)->grab().toImage().pixelColor(2, 2); };
        QVERIFY(!menu->activeAction());
        const QColor unlit = corner(1);
        QCOMPARE(corner(2), unlit);
        auto lit = [&](int i) { return corner(i) != unlit; };

        QTest::keyClick(menu.get(), Qt::Key_Down); // "main"
        QTest::keyClick(menu.get(), Qt::Key_Down);
        QTRY_COMPARE(menu->activeAction(), menu->actions().at(1));
        QTRY_VERIFY(lit(1));
        QVERIFY(!lit(2));
        QTest::keyClick(menu.get(), Qt::Key_Down);
        QTRY_VERIFY(lit(2));
        QVERIFY(!lit(1));

        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(row(1), &enter); // the mouse over "quorvane/a"
        QTRY_VERIFY(lit(1));
        QVERIFY(!lit(2));
        QTest::keyClick(menu.get(), Qt::Key_Down);
        QTRY_VERIFY(lit(2));
        QVERIFY(!lit(1));
        QTest::keyClick(menu.get(), Qt::Key_Return);
        QTRY_COMPARE(picked, QStringLiteral("quorvane/b"));
    }

    // Hundreds of branches, one of them with a very long name or not: every branch can
    // still be reached with the pointer, the checked-out one too.
    void branchMenuReachesEveryBranch_data()
    {
        QTest::addColumn<QStringList>("branches");
        QTest::addColumn<QString>("current");
        QStringList many;
        for (int i = 0; i < 400; ++i)
            many << QStringLiteral("feature/topic-%1").arg(i, 3, 10, QLatin1Char('0'));
        many << QStringLiteral("main") << QStringLiteral("quorvane/last-task");
        QTest::newRow("hundreds of branches") << many << "main";
        many.prepend(QStringLiteral("topic/") + QString(300, QLatin1Char('x')));
        QTest::newRow("hundreds, one with a very long name") << many << "main";
    }
    void branchMenuReachesEveryBranch()
    {
        QFETCH(QStringList, branches);
        QFETCH(QString, current);
        std::unique_ptr<QMenu> menu(BranchSwitcher::buildMenu(BranchSwitcher::Listing{branches, current}, nullptr));
        menu->popup(QPoint(0, 0));
        QTRY_VERIFY(menu->isVisible());
        const QString offScreen = menuOffScreen(*menu);
        QVERIFY2(offScreen.isEmpty(), qPrintable(offScreen));
        QStringList named;
        QStringList checked;
        for (const QAction *item : menu->actions()) {
            named << item->data().toString();
            if (item->isChecked())
                checked << named.last();
        }
        QCOMPARE(named, branches);
        QCOMPARE(checked, QStringList{current});
        menu->close();
    }

    // The inbox list stands above the bar at the button's leading edge, and wholly on the
    // screen whatever edge the window touches: pushed in from the sides, and below the
    // bar when there is no room above it; never over the bar.
    void inboxStaysOnTheScreen_data()
    {
        QTest::addColumn<QString>("edge");
        QTest::newRow("middle") << QStringLiteral("middle");
        QTest::newRow("right edge") << QStringLiteral("right");
        QTest::newRow("left edge") << QStringLiteral("left");
        QTest::newRow("top edge") << QStringLiteral("top");
    }
    void inboxStaysOnTheScreen()
    {
        QFETCH(QString, edge);
        QRVNStatusBar bar;
        bar.inbox()->setWindowSource([] { return QList<QRVNWindowController *>(); });
        bar.resize(600, 28);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QToolButton *button = bar.inboxButton();
        QVERIFY(button->isVisible());
        const QRect room = bar.screen()->availableGeometry();
        const int buttonX = button->mapTo(&bar, QPoint(0, 0)).x();
        QPoint barAt(room.center().x() - buttonX, room.bottom() - 100);
        if (edge == QLatin1String("right"))
            barAt.setX(room.right() - 100 - buttonX);
        else if (edge == QLatin1String("left"))
            barAt.setX(room.left() - 50 - buttonX);
        else if (edge == QLatin1String("top"))
            barAt.setY(room.top() + 10);
        bar.move(barAt);
        // The window system may nudge the window by its frame.
        QTRY_VERIFY((bar.mapToGlobal(QPoint(0, 0)) - barAt).manhattanLength() <= 8);

        bar.inboxClicked();
        QTRY_VERIFY(bar.inbox()->isVisible());
        // The window system may nudge a popup by a point or two.
        const QRect list = bar.inbox()->geometry();
        const QRect barRect(bar.mapToGlobal(QPoint(0, 0)), bar.size());
        const QString where = QStringLiteral("list %1,%2 %3x%4, bar at %5,%6, screen %7x%8")
                                  .arg(list.x()).arg(list.y()).arg(list.width()).arg(list.height())
                                  .arg(barRect.x()).arg(barRect.y()).arg(room.width()).arg(room.height());
        QVERIFY2(room.adjusted(-4, -4, 4, 4).contains(list), qPrintable(where));
        QVERIFY2(list.bottom() < barRect.top() + 4 || list.top() > barRect.bottom() - 4, qPrintable(where));
        if (edge == QLatin1String("middle")) {
            QVERIFY2(std::abs(list.left() - button->mapToGlobal(QPoint(0, 0)).x()) <= 4, qPrintable(where));
            QVERIFY2(std::abs(list.bottom() + 1 - barRect.top()) <= 4, qPrintable(where));
        }
        if (edge == QLatin1String("top"))
            QVERIFY2(std::abs(list.top() - (barRect.bottom() + 1)) <= 4, qPrintable(where));
        bar.inbox()->close();
        QTRY_VERIFY(!bar.inbox()->isVisible());
    }

    // Another window's posts leave this bar's branch, count and model as they are; a
    // post without object, or with an object of another kind, is this bar's business.
    void otherWindowsNotificationsChangeNothing()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("bar-own"));
        QCOMPARE(git(repo, {"branch", "other"}).exitCode, 0);
        Window own(repo);
        Window foreign(TestHome::makeDir(QStringLiteral("bar-foreign")));
        own.bar()->refreshTimer()->stop();
        Session *agent = own.addAgent();
        QVERIFY(StatusBarFixture::agentIsUp(agent));
        // The label starts at "main"; let the queries the new agent set off read git first.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50);
        QCOMPARE(own.bar()->branchLabel()->text(), QStringLiteral("main"));
        QCOMPARE(own.bar()->sessionCountLabel()->text(), QStringLiteral("1 session"));
        QCOMPARE(own.bar()->modelButton()->text(), QStringLiteral("\u25C7 \u2014"));

        // Changes no post of this window announced.
        QCOMPARE(git(repo, {"checkout", "-q", "other"}).exitCode, 0);
        agent->setModel(QStringLiteral("opus"));
        NotificationCenter &centre = NotificationCenter::defaultCenter();
        for (const QString &name : {QString(Session::sessionListDidChange), QString(Session::activeSessionDidChange),
                                    QString(HostWorkspaceMirror::didChange), QString(Session::sessionUsageDidChange)})
            centre.post(name, foreign.manager());
        QTest::qWait(500);
        QCOMPARE(own.bar()->branchLabel()->text(), QStringLiteral("main"));
        QCOMPARE(own.bar()->modelButton()->text(), QStringLiteral("\u25C7 \u2014"));

        centre.post(Session::sessionUsageDidChange, own.manager());
        QCOMPARE(own.bar()->modelButton()->text(), QStringLiteral("\u25C7 Opus 4.5"));
        QObject stranger;
        centre.post(Session::activeSessionDidChange, &stranger);
        QTRY_COMPARE(own.bar()->branchLabel()->text(), QStringLiteral("other"));
        QCOMPARE(git(repo, {"checkout", "-q", "main"}).exitCode, 0);
        centre.post(Session::sessionListDidChange);
        QTRY_COMPARE(own.bar()->branchLabel()->text(), QStringLiteral("main"));
    }

    void formatBytes_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << quint64(0) << "0 MB";
        QTest::newRow("one and a half mebibytes") << quint64(1572864) << "2 MB";
        QTest::newRow("a byte under a gibibyte") << quint64(1073741823) << "1024 MB";
        QTest::newRow("a gibibyte") << quint64(1073741824) << "1.00 GB";
        QTest::newRow("one and a half gibibytes") << quint64(1610612736) << "1.50 GB";
        QTest::newRow("twenty gibibytes") << quint64(21474836480ULL) << "20.00 GB";
    }
    // The same text under a locale that writes a decimal comma.
    void formatBytes()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString got = QRVNStatusBar::formatBytes(bytes);
        QLocale::setDefault(before);
        QCOMPARE(got, text);
    }

    void modelTitle_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("title");
        QTest::newRow("no model and no default") << "" << "" << "\u25C7 \u2014";
        QTest::newRow("short display name") << "opus" << "Opus 4.5" << "\u25C7 Opus 4.5";
        QTest::newRow("fifteen characters") << "m15" << "Fifteen chars!!" << "\u25C7 Fifteen chars!!";
        QTest::newRow("sixteen characters show the id") << "m16" << "Sixteen chars!!!" << "\u25C7 m16";
        QTest::newRow("emoji count as one character")
            << "e" << "\U0001F469\u200D\U0001F680 fourteen more" << "\u25C7 \U0001F469\u200D\U0001F680 fourteen more";
    }
    void modelTitle()
    {
        QFETCH(QString, id);
        QFETCH(QString, displayName);
        QFETCH(QString, title);
        QCOMPARE(QRVNStatusBar::modelTitle(id, displayName), title);
    }

    // The button follows the active session: hidden without one or for an agent without
    // models, the catalogue's name or the id otherwise.
    void modelButtonFollowsTheActiveSession()
    {
        Window w(TestHome::makeDir(QStringLiteral("bar-model")));
        QRVNStatusBar *bar = w.bar();
        QVERIFY(bar->modelButton()->isHidden());
        Session *agent = w.addAgent();
        QVERIFY(StatusBarFixture::agentIsUp(agent));
        QTRY_VERIFY(!bar->modelButton()->isHidden());
        QCOMPARE(bar->modelButton()->text(), QStringLiteral("\u25C7 \u2014"));
        QCOMPARE(bar->modelButton()->toolTip(), QStringLiteral("Switch model for the active session"));
        agent->setModel(QStringLiteral("big-model"));
        agent->postChange(Session::sessionUsageDidChange);
        QCOMPARE(bar->modelButton()->text(), QStringLiteral("\u25C7 big-model"));

        Session *bare = w.addAgent(QStringLiteral("bare"));
        QVERIFY(StatusBarFixture::agentIsUp(bare));
        QTRY_VERIFY(bar->modelButton()->isHidden());
        w.manager()->switchTo(w.manager()->sessions().indexOf(agent));
        QTRY_VERIFY(!bar->modelButton()->isHidden());
        QCOMPARE(bar->modelButton()->text(), QStringLiteral("\u25C7 big-model"));
    }

    // The picker lists the catalogue's models under the button with the current one
    // checked; picking one types the switch into the agent and shows it.
    void modelPicker()
    {
        Window w(TestHome::makeDir(QStringLiteral("bar-picker")));
        QRVNStatusBar *bar = w.bar();
        // High on the screen, so the menu fits below the button.
        w.controller->window()->setGeometry(40, 40, 900, 420);
        w.controller->window()->show();
        Session *agent = w.addAgent();
        QVERIFY(StatusBarFixture::agentIsUp(agent));
        agent->setModel(QStringLiteral("OPUS"));
        agent->postChange(Session::sessionUsageDidChange);
        QTRY_VERIFY(bar->modelButton()->isVisible());

        QTest::mouseClick(bar->modelButton(), Qt::LeftButton);
        QMenu *menu = bar->modelMenu();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(menu->toolTipsVisible());
        QStringList titles, tips;
        QList<bool> checked;
        for (QAction *item : menu->actions()) {
            titles << item->text();
            tips << item->toolTip();
            checked << item->isChecked();
        }
        QCOMPARE(titles, (QStringList{"Opus 4.5", "sonnet", "Sixteen chars!!!"}));
        // Qt gives an action without a tooltip its text as one.
        QCOMPARE(tips, (QStringList{"alias: opus", "sonnet", "alias: big-model"}));
        QCOMPARE(checked, (QList<bool>{true, false, false}));
        const QPoint below = bar->modelButton()->mapToGlobal(QPoint(0, bar->modelButton()->height() + 4));
        QVERIFY2((menu->pos() - below).manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2 vs %3,%4")
                                                                               .arg(menu->pos().x())
                                                                               .arg(menu->pos().y())
                                                                               .arg(below.x())
                                                                               .arg(below.y())));

        // An item that carries no model id is ignored.
        QAction stray(QStringLiteral("stray"));
        bar->modelPicked(&stray);
        QCOMPARE(agent->model(), QStringLiteral("OPUS"));

        menu->actions().at(1)->trigger();
        QCOMPARE(agent->model(), QStringLiteral("sonnet"));
        QCOMPARE(bar->modelButton()->text(), QStringLiteral("\u25C7 sonnet"));
        QTRY_VERIFY_WITH_TIMEOUT(agent->terminalView()->currentScreenText().contains(QStringLiteral("/model sonnet")),
                                 30000);
        menu->close();
    }

    // The memory label: "0 MB" until the first tick, then the reader's figure every two
    // seconds; the process's own figure is more than nothing. Both timers belong to the
    // bar.
    void memory()
    {
        Restore restore;
        QRVNStatusBar bar;
        QCOMPARE(bar.memLabel()->text(), QStringLiteral("0 MB"));
        QCOMPARE(bar.memLabel()->toolTip(), QStringLiteral("App memory use"));
        QCOMPARE(bar.memTimer()->parent(), &bar);
        QCOMPARE(bar.memTimer()->interval(), 2000);
        QVERIFY(bar.memTimer()->isActive() && !bar.memTimer()->isSingleShot());
        QCOMPARE(bar.refreshTimer()->parent(), &bar);
        QCOMPARE(bar.refreshTimer()->interval(), 5000);
        QVERIFY(bar.refreshTimer()->isActive() && !bar.refreshTimer()->isSingleShot());

        QRVNStatusBar::setMemoryReader([] { return quint64(3) << 30; });
        QTRY_COMPARE_WITH_TIMEOUT(bar.memLabel()->text(), QStringLiteral("3.00 GB"), 5000);
        QRVNStatusBar::setMemoryReader({});
        bar.refreshMemory();
        QVERIFY2(bar.memLabel()->text() != QLatin1String("0 MB") && bar.memLabel()->text().endsWith(QLatin1String("B")),
                 qPrintable(bar.memLabel()->text()));
    }

    // The microphone shows exactly while dictation listens.
    void microphone()
    {
        VoiceManager voice(std::make_unique<StatusBarFixture::SilentEngine>());
        QRVNStatusBar bar;
        bar.setVoiceManager(&voice);
        QVERIFY(bar.micIndicator()->isHidden());
        voice.startListening();
        QTRY_VERIFY(!bar.micIndicator()->isHidden());
        voice.stopListening();
        QTRY_VERIFY(bar.micIndicator()->isHidden());
    }

    // The toggle opens and closes the window's quick workspace and shows which it is;
    // its tooltip names the main menu's key. Settings and feedback open their windows.
    void windowButtons()
    {
        Window w(TestHome::makeDir(QStringLiteral("bar-buttons")));
        QRVNStatusBar *bar = w.bar();
        QRVNQuickWorkspacePanel *panel = w.controller->quickWorkspace();
        QVERIFY(!bar->isQuickWorkspaceOpen());
        bar->quickWorkspaceButton()->click();
        QTRY_VERIFY(!panel->isHidden());
        QVERIFY(bar->isQuickWorkspaceOpen());
        bar->quickWorkspaceButton()->click();
        QTRY_VERIFY(panel->isHidden());
        QVERIFY(!bar->isQuickWorkspaceOpen());
        // A bar outside any project window has no panel to toggle.
        QRVNStatusBar loose;
        loose.quickWorkspaceClicked();
        QVERIFY(!loose.isQuickWorkspaceOpen());

        QMenuBar *menuBar = QRVNMainMenu::attach(w.controller->window());
        QString key;
        for (QAction *item : menuBar->findChildren<QAction *>()) {
            if (item->text().startsWith(QLatin1String("Quick Workspace\t")))
                key = item->text().section(QLatin1Char('\t'), 1);
        }
        QVERIFY(!key.isEmpty());
        QCOMPARE(bar->quickWorkspaceButton()->toolTip(), QStringLiteral("Quick Workspace (%1)").arg(key));

        bar->settingsButton()->click();
        QTRY_VERIFY(QRVNSettingsWindow::shared().isVisible());
        QRVNSettingsWindow::shared().close();
        bar->feedbackButton()->click();
        QTRY_VERIFY(QRVNFeedbackWindow::shared().isVisible());
        QCOMPARE(bar->feedbackButton()->objectName(), QStringLiteral("feedbackBtn"));
        QRVNFeedbackWindow::shared().close();
    }
};

QRVN_TEST(StatusBarTest)
} // namespace TestFile_StatusBarTest

#include "StatusBarTest.moc"
