#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNHiddenSessionsChip.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteSessionSpec.h"
#include "Session.h"
#include "SessionManager.h"
#include "Theme.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QEnterEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QThreadPool>
#include <QWidgetAction>
#include <QtTest>

#include <atomic>

namespace TestFile_HiddenSessionsChipTest {
namespace {
const QString kBullet = QStringLiteral("\u2022");
const QString kSep = QStringLiteral("  \u00B7  ");

// A repository with a worktree beside it, in one of the states the chip tells apart.
QString worktreeIn(const QString &state)
{
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QString repo = GitRepoFixture::makeRepo(QStringLiteral("chip-repo-") + tag);
    if (repo.isEmpty())
        return {};
    const QString worktree = TestHome::path() + QStringLiteral("/chip-wt-") + tag;
    if (GitRepoFixture::git(repo, {"worktree", "add", "-q", "-b", "wt-" + tag, worktree}).exitCode != 0)
        return {};
    if (state == QLatin1String("modified"))
        GitRepoFixture::writeFile(worktree + QStringLiteral("/README.md"), "changed\n");
    else if (state == QLatin1String("untracked"))
        GitRepoFixture::writeFile(worktree + QStringLiteral("/new-file.txt"), "new\n");
    else if (state == QLatin1String("missing"))
        return worktree + QStringLiteral("/gone");
    return worktree;
}

void hide(Session *session, int secondsAgo)
{
    session->setDismissedAt(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
    NotificationCenter::defaultCenter().post(Session::sessionListDidChange, session->manager());
}

Session *hiddenTab(SessionManager &manager, const QString &name, int secondsAgo,
                   const std::function<void(Session &)> &prepare = {})
{
    Session *session = addHeadlessTab(manager, name, QStringLiteral("claude"), SessionRole::plain, false, prepare);
    hide(session, secondsAgo);
    return session;
}

RemoteSessionSpec remoteSpec()
{
    return RemoteSessionSpec{QUuid::createUuid(), QStringLiteral("box"), QStringLiteral("/w"), QStringLiteral("claude"),
                             QStringLiteral("claude"), QStringLiteral("quorvane-x")};
}

// The runs of a session item, as one text.
QString rowText(const QWidgetAction &action)
{
    for (QObject *child : action.defaultWidget()->children()) {
        if (auto *text = dynamic_cast<QRVNTabText *>(child))
            return text->text();
    }
    return QStringLiteral("<no text>");
}

QStringList actionTexts(const QMenu &menu)
{
    QStringList texts;
    for (QAction *action : menu.actions()) {
        if (action->isSeparator())
            texts << QStringLiteral("-");
        else if (auto *widget = qobject_cast<QWidgetAction *>(action))
            texts << rowText(*widget);
        else
            texts << action->text();
    }
    return texts;
}

QAction *actionTitled(const QMenu &menu, const QString &prefix)
{
    for (QAction *action : menu.actions()) {
        if (action->text().startsWith(prefix))
            return action;
    }
    return nullptr;
}

// A window whose chip runs the real check through a counter, on a clock the test sets.
struct ChipWindow
{
    QRVNWindowController controller;
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC);
    std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);

    ChipWindow()
    {
        addHeadlessTab(*manager(), QStringLiteral("visible"), QStringLiteral("claude"));
        chip()->setClock([this] { return now; });
        chip()->setDirtyCheck([counter = checks](const QSet<QString> &paths) {
            ++*counter;
            return QRVNHiddenSessionsChip::uncommittedWorktrees(paths);
        });
    }
    SessionManager *manager() { return controller.sessionManager(); }
    QRVNTerminalPane *pane() { return controller.terminalPane(); }
    QRVNHiddenSessionsChip *chip() { return pane()->hiddenSessions(); }
    QPushButton *button() { return chip()->chip(); }
};
}

class HiddenSessionsChipTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // Which worktrees hold uncommitted work: tracked changes and new untracked files do;
    // a clean one, a missing path and a folder outside git do not.
    void uncommittedWork_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("dirty");
        QTest::newRow("clean") << "clean" << false;
        QTest::newRow("modified tracked file") << "modified" << true;
        QTest::newRow("only a new untracked file") << "untracked" << true;
        QTest::newRow("missing path") << "missing" << false;
        QTest::newRow("not a repository") << "plain" << false;
    }
    void uncommittedWork()
    {
        QFETCH(QString, state);
        QFETCH(bool, dirty);
        QString path;
        if (state == QLatin1String("plain")) {
            path = TestHome::makeDir(QStringLiteral("chip-plain"));
            GitRepoFixture::writeFile(path + QStringLiteral("/file.txt"), "x\n");
        } else {
            path = worktreeIn(state);
        }
        QVERIFY(!path.isEmpty());
        const QSet<QString> found = QRVNHiddenSessionsChip::uncommittedWorktrees({path});
        QCOMPARE(found.contains(path), dirty);
    }

    // No hidden session: no chip, and the main menu's "Hidden Sessions…" answers with a
    // menu that says so. One without a worktree: "1 hidden" in the caption colour with its
    // tooltip, and no check runs.
    void countAndTooltip()
    {
        ChipWindow w;
        w.pane()->rebuildTabs();
        QVERIFY(w.button()->isHidden());
        QCOMPARE(w.button()->maximumWidth(), 0);
        QVERIFY(w.chip()->dirtyWorktrees().isEmpty());
        QVERIFY(!w.chip()->makeMenu());
        w.pane()->showHiddenSessionsMenu();
        QMenu *none = nullptr;
        QTRY_VERIFY((none = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
        QCOMPARE(actionTexts(*none), QStringList{"No hidden sessions"});
        QVERIFY(!none->actions().first()->isEnabled());
        none->close();
        QTRY_VERIFY(!QApplication::activePopupWidget());

        hiddenTab(*w.manager(), QStringLiteral("one"), 10);
        QVERIFY(!w.button()->isHidden());
        QCOMPARE(w.button()->text(), QStringLiteral("1 hidden"));
        QCOMPARE(w.chip()->tint(), Theme::text3());
        QCOMPARE(w.button()->toolTip(), QStringLiteral("Sessions still running without a tab — click to bring one back"));
        QCOMPARE(w.button()->width(), int(std::ceil(double(w.button()->fontMetrics().horizontalAdvance("1 hidden")))) + 10);
        QVERIFY(!w.chip()->checkedAt());
        QCOMPARE(w.checks->load(), 0);

        hiddenTab(*w.manager(), QStringLiteral("two"), 5);
        QCOMPARE(w.button()->text(), QStringLiteral("2 hidden"));
        // The last hidden sessions come back: the chip goes.
        for (Session *session : w.manager()->dismissedSessions())
            w.manager()->undismissSession(session->id());
        QTRY_VERIFY(w.button()->isHidden());
        QCOMPARE(w.button()->maximumWidth(), 0);
    }

    // Uncommitted work turns the chip yellow with the bullet after one check and marks the
    // menu item; committing it turns the chip back at the next check.
    void uncommittedWorkMark()
    {
        ChipWindow w;
        const QString worktree = worktreeIn(QStringLiteral("modified"));
        const QString clean = worktreeIn(QStringLiteral("clean"));
        QVERIFY(!worktree.isEmpty() && !clean.isEmpty());
        Session *dirty = hiddenTab(*w.manager(), QStringLiteral("worker"), 20, [&](Session &s) {
            s.setWorktreePath(worktree);
            s.setBranch(QStringLiteral("wt-a"));
        });
        Session *tidy = hiddenTab(*w.manager(), QStringLiteral("tidy"), 10, [&](Session &s) { s.setWorktreePath(clean); });
        QTRY_COMPARE(w.button()->text(), QStringLiteral("2 hidden ") + kBullet);
        QCOMPARE(w.chip()->tint(), Theme::yellow());
        QCOMPARE(w.button()->toolTip(), QStringLiteral("1 of them have uncommitted work in their worktree"));
        QCOMPARE(w.chip()->dirtyWorktrees(), QSet<QString>{worktree});
        QCOMPARE(w.checks->load(), 1);

        // The manager reads each worktree's branch in the background.
        QTRY_VERIFY_WITH_TIMEOUT(tidy->branch() && dirty->branch(), 30000);
        std::unique_ptr<QMenu> menu(w.chip()->makeMenu());
        QCOMPARE(actionTexts(*menu), QStringList({"tidy   Idle" + kSep + tidy->branch().value_or("?"), "worker   Idle" + kSep + dirty->branch().value_or("?") + kSep + "uncommitted",
                                                  "-", "Show All"}));
        QCOMPARE(menu->actions().at(1)->data().toString(), dirty->id().toString(QUuid::WithoutBraces));

        // The menu forced a check; committing and opening it again clears the mark.
        // The menu's check must be over before git writes the index.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        QVERIFY(GitRepoFixture::commitAll(worktree, QStringLiteral("done")));
        menu.reset(w.chip()->makeMenu());
        QTRY_COMPARE(w.button()->text(), QStringLiteral("2 hidden"));
        QCOMPARE(w.chip()->tint(), Theme::text3());
        QVERIFY(w.chip()->dirtyWorktrees().isEmpty());
    }

    // Rebuilds within 15 s start one check; opening the menu starts another at once; a
    // session hidden within the 15 s waits for a later rebuild or the menu.
    void throttle()
    {
        ChipWindow w;
        const QString first = worktreeIn(QStringLiteral("clean"));
        const QString second = worktreeIn(QStringLiteral("untracked"));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        hiddenTab(*w.manager(), QStringLiteral("a"), 30, [&](Session &s) { s.setWorktreePath(first); });
        const QDateTime started = w.now;
        QCOMPARE(w.chip()->checkedAt(), started);
        QTRY_COMPARE(w.checks->load(), 1);

        w.now = w.now.addSecs(5);
        Session *late = hiddenTab(*w.manager(), QStringLiteral("b"), 0, [&](Session &s) { s.setWorktreePath(second); });
        QCOMPARE(w.chip()->checkedAt(), started);
        QCOMPARE(w.button()->text(), QStringLiteral("2 hidden"));

        w.now = w.now.addSecs(11); // 16 s after the first check
        w.pane()->updateHiddenChip();
        QCOMPARE(w.chip()->checkedAt(), w.now);
        QTRY_COMPARE(w.button()->text(), QStringLiteral("2 hidden ") + kBullet);
        QTRY_COMPARE(w.checks->load(), 2);

        // Forced: the menu runs one within the 15 s.
        w.now = w.now.addSecs(1);
        std::unique_ptr<QMenu> menu(w.chip()->makeMenu());
        QCOMPARE(w.chip()->checkedAt(), w.now);
        QTRY_COMPARE(w.checks->load(), 3);
        QVERIFY(actionTexts(*menu).first().endsWith(kSep + QStringLiteral("uncommitted")));

        // A clock that went back counts as due.
        w.now = w.now.addSecs(-3600);
        w.pane()->updateHiddenChip();
        QCOMPARE(w.chip()->checkedAt(), w.now);

        // No hidden session with a worktree: the stamp and the set are cleared.
        w.manager()->closeSession(w.manager()->sessions().indexOf(late));
        for (Session *session : w.manager()->dismissedSessions())
            session->setWorktreePath(std::nullopt);
        w.pane()->updateHiddenChip();
        QVERIFY(!w.chip()->checkedAt());
        QVERIFY(w.chip()->dirtyWorktrees().isEmpty());
    }

    // Only the newest check's answer is stored: an older one that ends last is dropped.
    void olderCheckEndingLastIsDropped()
    {
        ChipWindow w;
        auto release = std::make_shared<QSemaphore>(0);
        auto calls = std::make_shared<std::atomic<int>>(0);
        w.chip()->setDirtyCheck([release, calls](const QSet<QString> &paths) {
            if (++*calls == 1) {
                release->acquire(); // the first check hangs until the test lets it go
                return paths;       // and would call everything dirty
            }
            return QSet<QString>();
        });
        hiddenTab(*w.manager(), QStringLiteral("a"), 10, [&](Session &s) { s.setWorktreePath(QStringLiteral("/w/a")); });
        QTRY_COMPARE(calls->load(), 1);
        std::unique_ptr<QMenu> menu(w.chip()->makeMenu());
        QTRY_COMPARE(calls->load(), 2);
        // The newer, clean answer is in; then the older one ends and posts its answer.
        QCoreApplication::processEvents();
        release->release();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::processEvents();
        QVERIFY(w.chip()->dirtyWorktrees().isEmpty());
        QCOMPARE(w.button()->text(), QStringLiteral("1 hidden"));
    }

    // A check that ends after its window closed is dropped without touching the pane.
    void answerAfterTheWindowWentIsDropped()
    {
        auto release = std::make_shared<QSemaphore>(0);
        auto started = std::make_shared<std::atomic<bool>>(false);
        {
            ChipWindow w;
            w.chip()->setDirtyCheck([release, started](const QSet<QString> &paths) {
                *started = true;
                release->acquire();
                return paths;
            });
            hiddenTab(*w.manager(), QStringLiteral("a"), 10,
                      [&](Session &s) { s.setWorktreePath(QStringLiteral("/w/a")); });
            QTRY_VERIFY(started->load());
        }
        release->release();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::processEvents();
    }

    // The item's runs: marker and name; status word with host or branch, in the state's
    // colour (also for "Ended" and "Offline"); the uncommitted note.
    void itemTitle_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("local idle on a branch") << "branch" << int(SessionState::idle) << "   Idle" + kSep + "feat"
                                                << Theme::cyan();
        QTest::newRow("local generating") << "local" << int(SessionState::generating) << "   Generating" << Theme::green();
        QTest::newRow("thinking") << "local" << int(SessionState::thinking) << "   Thinking" << Theme::yellow();
        QTest::newRow("input") << "local" << int(SessionState::userInput) << "   Input" << Theme::accent();
        QTest::newRow("attention") << "local" << int(SessionState::needsAttention) << "   Attention" << Theme::red();
        QTest::newRow("local exited") << "local" << int(SessionState::exited) << "   Exited" << Theme::text3();
        QTest::newRow("remote idle, connected") << "remote connected" << int(SessionState::idle)
                                                << "   Idle" + kSep + "@box" << Theme::cyan();
        QTest::newRow("remote, agent ended") << "remote ended" << int(SessionState::exited) << "   Ended" + kSep + "@box"
                                             << Theme::text3();
        QTest::newRow("remote, connection lost while idle")
            << "remote lost" << int(SessionState::idle) << "   Offline" + kSep + "@box" << Theme::cyan();
    }
    void itemTitle()
    {
        QFETCH(QString, kind);
        QFETCH(int, state);
        QFETCH(QString, status);
        QFETCH(QColor, colour);
        Session session(QStringLiteral("worker"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        session.setState(SessionState(state));
        if (kind == QLatin1String("branch"))
            session.setBranch(QStringLiteral("feat"));
        if (kind.startsWith(QLatin1String("remote"))) {
            session.setRemote(remoteSpec());
            session.setBranch(QStringLiteral("not shown for remote"));
            session.setRemoteLink(kind.endsWith(QLatin1String("connected"))
                                      ? RemoteLinkState::connected()
                                      : RemoteLinkState::disconnected(kind.endsWith(QLatin1String("ended"))
                                                                          ? RemoteExit::agentEnded()
                                                                          : RemoteExit::connectionLost()));
        }
        for (const bool uncommitted : {false, true}) {
            const QList<QRVNTabText::Run> runs = QRVNHiddenSessionsChip::sessionTitle(session, uncommitted);
            QCOMPARE(runs.size(), uncommitted ? 3 : 2);
            QVERIFY(runs.at(0).text.endsWith(QStringLiteral("worker")));
            QCOMPARE(runs.at(0).colour.value_or(QColor()), Theme::text1());
            QCOMPARE(runs.at(0).font.pointSize(), 12);
            QCOMPARE(runs.at(0).font.weight(), QFont::Medium);
            QCOMPARE(runs.at(1).text, status);
            QCOMPARE(runs.at(1).colour.value_or(QColor()), colour);
            QCOMPARE(runs.at(1).font.pointSize(), 11);
            if (uncommitted) {
                QCOMPARE(runs.at(2).text, kSep + QStringLiteral("uncommitted"));
                QCOMPARE(runs.at(2).colour.value_or(QColor()), Theme::yellow());
            }
        }
    }

    // A long name is cut in its middle, so that the menu stays narrower than the screen
    // and the state word after the name shows.
    void longNameInItsItem()
    {
        const QString name = QString(50, QLatin1Char('a')) + QString(50, QLatin1Char('b'));
        Session session(name, std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        const QList<QRVNTabText::Run> runs = QRVNHiddenSessionsChip::sessionTitle(session, false);
        QCOMPARE(runs.at(0).text,
                 QString(30, QLatin1Char('a')) + QStringLiteral("\u2026") + QString(29, QLatin1Char('b')));
        QCOMPARE(runs.at(1).text, QStringLiteral("   Idle"));
    }

    // "Close finished" counts exited local sessions and remote ones whose agent ended, and
    // closes them all though each close shifts the others' indices; "Show All" brings the
    // rest back and leaves the active tab; a bad item does nothing, a good one reveals.
    void menuActions()
    {
        ChipWindow w;
        Session *active = w.manager()->activeSession();
        auto exitedLocal = [](Session &s) { s.setState(SessionState::exited); };
        auto remote = [](RemoteExit exit) {
            return [exit](Session &s) {
                s.setState(SessionState::exited);
                s.setRemote(remoteSpec());
                s.setRemoteLink(RemoteLinkState::disconnected(exit));
            };
        };
        Session *kept = hiddenTab(*w.manager(), QStringLiteral("running"), 60);
        hiddenTab(*w.manager(), QStringLiteral("done 1"), 50, exitedLocal);
        Session *lost = hiddenTab(*w.manager(), QStringLiteral("lost"), 40, remote(RemoteExit::connectionLost()));
        hiddenTab(*w.manager(), QStringLiteral("ended"), 30, remote(RemoteExit::agentEnded()));
        hiddenTab(*w.manager(), QStringLiteral("done 2"), 20, exitedLocal);
        QCOMPARE(w.button()->text(), QStringLiteral("5 hidden"));

        std::unique_ptr<QMenu> menu(w.chip()->makeMenu());
        const QStringList texts = actionTexts(*menu);
        QCOMPARE(texts.mid(5), QStringList({"-", "Close finished (3)", "Show All"}));
        QVERIFY(texts.at(0).startsWith(QStringLiteral("done 2")) || texts.at(0).contains(QStringLiteral("done 2")));
        QVERIFY(texts.at(4).contains(QStringLiteral("running")));
        actionTitled(*menu, QStringLiteral("Close finished"))->trigger();
        QCOMPARE(w.manager()->sessions(), QList<Session *>({active, kept, lost}));
        QCOMPARE(w.manager()->activeSession(), active);
        QTRY_COMPARE(w.button()->text(), QStringLiteral("2 hidden"));

        w.chip()->sessionPicked(QStringLiteral("not-a-uuid"));
        w.chip()->sessionPicked(QUuid::createUuid().toString());
        QCOMPARE(w.manager()->dismissedSessions().size(), 2);
        QCOMPARE(w.manager()->activeSession(), active);

        menu.reset(w.chip()->makeMenu());
        QCOMPARE(actionTexts(*menu).mid(2), QStringList({"-", "Show All"}));
        menu->actions().at(1)->trigger(); // "running": hidden longest ago, listed last
        QCOMPARE(w.manager()->activeSession(), kept);
        QVERIFY(!kept->isDismissed());

        w.manager()->switchTo(0);
        menu.reset(w.chip()->makeMenu());
        actionTitled(*menu, QStringLiteral("Show All"))->trigger();
        QVERIFY(w.manager()->dismissedSessions().isEmpty());
        QCOMPARE(w.manager()->activeSession(), active);
        QTRY_VERIFY(w.button()->isHidden());
    }

    // The arrow keys light the row they reach, and only that row, also after the mouse
    // lit another: Return then picks the row that is lit.
    void keysLightTheRowReturnPicks()
    {
        ChipWindow w;
        w.controller.window()->resize(900, 600);
        w.controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.controller.window()));
        Session *older = hiddenTab(*w.manager(), QStringLiteral("older"), 60);
        hiddenTab(*w.manager(), QStringLiteral("newer"), 30);
        QMenu *menu = w.chip()->makeMenu();
        QVERIFY(menu);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<QMenu> open(menu);
        // Away from the pointer, which would light the row under it.
        QCursor::setPos(QPoint(0, 0));
        menu->popup(QPoint(300, 300));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        auto row = [&](int i) { return static_cast<QWidgetAction *>(menu->actions().at(i))->defaultWidget(); };
        auto corner = [&](int i) { return row(i)->grab().toImage().pixelColor(2, 2); };
        QVERIFY(!menu->activeAction());
        const QColor unlit = corner(0);
        QCOMPARE(corner(1), unlit);
        auto lit = [&](int i) { return corner(i) != unlit; };

        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(row(0), &enter); // the mouse over "newer"
        QTRY_VERIFY(lit(0));
        QTest::keyClick(menu, Qt::Key_Down);
        QTRY_VERIFY(lit(1));
        QVERIFY(!lit(0));
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_VERIFY(!open);
        QCOMPARE(w.manager()->activeSession(), older);
        QVERIFY(!older->isDismissed());
    }

    // The menu opens under the chip while the chip shows; otherwise (the main menu asks
    // before any rebuild) 40 points in from the pane's right edge at its top.
    void menuPosition()
    {
        ChipWindow w;
        w.controller.window()->resize(900, 600);
        w.controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.controller.window()));
        Session *session = addHeadlessTab(*w.manager(), QStringLiteral("quiet"), QStringLiteral("claude"),
                                          SessionRole::plain, false);
        session->setDismissedAt(QDateTime::currentDateTimeUtc());
        QVERIFY(w.button()->isHidden());
        QRVNTerminalPane *pane = w.pane();
        QCOMPARE(w.chip()->menuPosition(), pane->mapToGlobal(QPoint(pane->width() - 40, 0)));
        w.pane()->updateHiddenChip();
        QTRY_VERIFY(w.button()->isVisible());
        QCOMPARE(w.chip()->menuPosition(), w.button()->mapToGlobal(QPoint(0, w.button()->height() + 4)));
    }

};

QRVN_TEST(HiddenSessionsChipTest)
} // namespace TestFile_HiddenSessionsChipTest

#include "HiddenSessionsChipTest.moc"
