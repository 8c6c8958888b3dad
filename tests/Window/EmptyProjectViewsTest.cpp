/*
 * Tests the two views a project window shows while it has no tabs: the quick start for a local
 * project and the remote view for a remote one. Most window tests follow one path: they build a
 * controller, set the project, post the session-list notice and then read the view back from the
 * terminal pane. The fakes at the top replace the URL opener, the release-notes window and the
 * agent probe, and record what reaches them. The opener and the release-notes window are installed
 * as process-wide shared pointers to stack objects, so cleanup() has to unset them after each
 * test. The second class drives real windows on an X display and takes screenshots.
 */
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "FakeAgentProvider.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "HeadlessTab.h"
#include "LoopbackHttpServer.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "Remote/HostProjectLink.h"
#include "QRVNOnboardingView.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteProjectEmptyView.h"
#include "Remote/RemoteProject.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/QRVNWhatsNewWindow.h"
#include "Platform/WebService.h"
#include "Updates/WhatsNewFeed.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace TestFile_EmptyProjectViewsTest {
namespace {
// Stands in for the shared URL opener. It notes the address before it gives its answer, so a test
// sees the attempt even when the outcome is a failure.
class RecordingOpener : public UrlOpener
{
public:
    // opens returns true and stays silent, nothingStarts returns false at once, and
    // launcherGivesUp returns true but reports the failure through the callback 50 ms later.
    enum class Outcome { opens, nothingStarts, launcherGivesUp };
    Outcome outcome = Outcome::opens;
    QList<QUrl> opened;
    bool open(const QUrl &url, const std::function<void()> &failedLater) override
    {
        opened << url;
        // The lambda holds its own copy of the callback, because the reference parameter may no
        // longer be valid when the timer fires after open() has returned.
        if (outcome == Outcome::launcherGivesUp)
            QTimer::singleShot(50, [failedLater] { failedLater(); });
        // launcherGivesUp returns true here as well, so the caller can learn of that failure only
        // from the callback.
        return outcome != Outcome::nothingStarts;
    }
};

// Records each list of notes and then runs the real present(), so whatsNew() can check both which
// notes arrived and what the window's text view made of them.
class RecordingWhatsNew : public QRVNWhatsNewWindow
{
public:
    QList<QList<ReleaseNote>> presented;
    void present(const QList<ReleaseNote> &notes) override
    {
        presented << notes;
        QRVNWhatsNewWindow::present(notes);
    }
};

// Finds the one content widget the pane shows. The answer is null both when no child is shown and
// when two are, so callers that wait for a change must rule out null themselves.
QWidget *shownContent(const QRVNTerminalPane &pane)
{
    QWidget *shown = nullptr;
    // Only direct children count, as a widget nested inside the content would otherwise look like
    // a second one. isHidden() tells whether the child itself was hidden, so this also works when
    // the window was never shown on screen.
    for (QWidget *child : pane.terminalContainer()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isHidden()) {
            if (shown)
                return nullptr; // two at once is no answer
            shown = child;
        }
    }
    return shown;
}

// Keeps the order of the notes, so a comparison with the result checks the sorting as well as the
// selection.
QList<qint64> buildsOf(const QList<ReleaseNote> &notes)
{
    QList<qint64> builds;
    for (const ReleaseNote &note : notes)
        builds << note.build;
    return builds;
}

// Builds 7, 6 and 5, newest first. The first note carries markup and a character outside ASCII,
// which whatsNew() looks for in the window's plain text to prove that the body was decoded as
// UTF-8.
const QByteArray threeNotes = R"({"releases": [
    {"version": "1.7", "build": 7, "date": "2026-12-01", "notes": "<p>Seven 🚀</p>"},
    {"version": "1.6", "build": 6, "date": "2026-11-01", "notes": "Six"},
    {"version": "1.5", "build": 5, "date": "2026-10-01", "notes": "Five"}]})";

// An installed-agents cache whose probe answers from a list, counts its runs and reads a
// clock the test moves.
struct FakeAgents
{
    // Shared with the probe lambda, so a test that edits this list changes what the next probe
    // finds without rebuilding the cache.
    std::shared_ptr<QStringList> installed;
    // Atomic, so the count stays well defined even if a probe runs on another thread than the test
    // reading it.
    std::shared_ptr<std::atomic<int>> probes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
    // Panes and views receive this as a raw pointer. Tests therefore declare the FakeAgents before
    // the controller or view that uses it, so that it is destroyed after them.
    std::unique_ptr<InstalledAgentsCache> cache;

    // Runs the first refresh and waits for it, so a test starts with a filled cache and a probe
    // count of 1. A time-out records a test failure and leaves the constructor, but the calling
    // test's body still goes on.
    explicit FakeAgents(const QStringList &initially)
        : installed(std::make_shared<QStringList>(initially))
    {
        // The lambdas copy the shared pointers instead of capturing this, so they don't depend on
        // the address or lifetime of the FakeAgents itself.
        cache = std::make_unique<InstalledAgentsCache>(
            15,
            [list = installed, probes = probes](const InstalledAgentsCache::Agents &agents) {
                ++*probes;
                AgentVersionProbe::Outcomes outcomes;
                // Each agent asked about gets an entry, installed or not, and none of them reports
                // a version.
                for (const auto &agent : agents)
                    outcomes.insert(agent->id(), {list->contains(agent->id()), std::nullopt});
                return outcomes;
            },
            [](const AgentProvider &) {}, [clock = now] { return *clock; },
            [](const QString &) { return std::optional<bool>(); }, [](const QString &, bool) {});
        bool done = false;
        cache->refresh(AgentRegistry::all(), [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }
    // The view gets a function that returns the cache pointer taken now, so the cache must live as
    // long as the view may call it.
    void attach(QRVNProjectQuickStart &view) { view.installedAgents = [cache = cache.get()] { return cache; }; }
};

// The ids must belong to registered agents, because the provider is used without a null check.
QStringList displayNames(const QStringList &ids)
{
    QStringList names;
    for (const QString &id : ids)
        names << AgentRegistry::provider(id)->displayName();
    return names;
}

// Shows an empty local window over the cache and waits until its quick start is drawn;
// none when it never shows.
QRVNProjectQuickStart *openQuickStart(QRVNWindowController &controller, InstalledAgentsCache *cache, const QString &folder)
{
    // The cache and the project folder are set before the notice is posted, so that whatever the
    // pane does in answer to it already sees both.
    controller.terminalPane()->setInstalledAgentsCache(cache);
    controller.sessionManager()->setProjectDir(TestHome::makeDir(folder));
    controller.window()->resize(1100, 680);
    controller.window()->show();
    NotificationCenter::defaultCenter().post(Session::sessionListDidChange, controller.sessionManager());
    QRVNProjectQuickStart *quickStart = controller.terminalPane()->quickStart();
    // The order matters: the null check stands before the wait, whose lambda dereferences the
    // pointer on each try.
    if (!XHarness::focus(*controller.window()) || !quickStart || !QTest::qWaitFor([quickStart] { return quickStart->isVisible(); }))
        return nullptr;
    QTest::qWait(300); // let the window draw before the picture
    return quickStart;
}

// Lists the labels in the fixed order of the loop below, not by screen position, so expected lists
// must be written in that same order. Spaces around a label are dropped before the comparison.
QStringList shownButtons(const QRVNProjectQuickStart &view)
{
    QStringList shown;
    for (const QPushButton *button : {view.crownButton(), view.installAgentButton(), view.dutyButton(),
                                      view.sessionButton(), view.terminalButton(), view.whatsNewButton()}) {
        if (!button->isHidden())
            shown << button->text().trimmed();
    }
    return shown;
}
}

// init() and cleanup() run around each test and, for tests with data, around each row, so one
// row's settings don't reach the next.
class EmptyProjectViewsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Marks onboarding as already shown before any window is built, since
    // installAgentPresentsTheChecklist() expects a new window to start with the checklist hidden.
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }
    // Runs even when a test returned early on a failed check. The shared pointers refer to objects
    // on the test's stack, so leaving them set would hand dangling pointers to the next test. The
    // empty URL brings back the normal service origin, and removing the stored build is what makes
    // the "never seen" row start without one.
    void cleanup()
    {
        WebService::setOriginForTesting(QUrl());
        UrlOpener::setShared(nullptr);
        QRVNWhatsNewWindow::setShared(nullptr);
        UserDefaults::standard().remove(QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey));
    }

    // The quick start's Terminal button opens a real shell tab; closing it brings back the
    // very same quick-start view, refreshed with the project's folder.
    void quickStartTerminalThenSameViewBack()
    {
        QRVNWindowController controller;
        QRVNTerminalPane *pane = controller.terminalPane();
        SessionManager *manager = controller.sessionManager();
        withoutTmux(*manager);
        const QString project = TestHome::makeDir(QStringLiteral("quick-start-project"));
        manager->setProjectDir(project);
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QRVNProjectQuickStart *first = pane->quickStart();
        QVERIFY(first);
        // The view must already be in place when post() returns; there is no wait here, unlike the
        // checks after a tab opens or closes.
        QCOMPARE(shownContent(*pane), static_cast<QWidget *>(first));
        QCOMPARE(first->projectDir(), std::optional<QString>(project));
        QCOMPARE(first->titleLabel()->text(), QFileInfo(project).fileName().toUpper());

        first->terminalButton()->click(); // "Open Terminal"
        QTRY_COMPARE_WITH_TIMEOUT(manager->sessions().size(), qsizetype(1), 30000);
        Session *shell = manager->sessions().first();
        QCOMPARE(shell->agent().id(), QStringLiteral("shell"));
        // The null check keeps a moment with no content, or with two widgets shown at once, from
        // passing as the terminal having replaced the quick start.
        QTRY_VERIFY(shownContent(*pane) && shownContent(*pane) != first);

        manager->closeSession(0);
        QTRY_COMPARE(shownContent(*pane), static_cast<QWidget *>(first));
        // Comparing pointers shows that the pane kept its view and did not build an equal one, so
        // anything holding the first pointer stays valid.
        QCOMPARE(pane->quickStart(), first);
        QVERIFY(!pane->remoteEmpty()); // a local window never makes the remote one
    }

    // A remote project without a host link gets the remote view, made once as well.
    void remoteEmptyMadeOnce()
    {
        QRVNWindowController controller;
        QRVNTerminalPane *pane = controller.terminalPane();
        SessionManager *manager = controller.sessionManager();
        // The remote project is set before the notice, since it decides which of the two empty
        // views the pane makes.
        manager->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QRVNRemoteProjectEmptyView *first = pane->remoteEmpty();
        QVERIFY(first);
        QCOMPARE(shownContent(*pane), static_cast<QWidget *>(first));
        // The pane has to fill in these callbacks when it makes the view; without them the view's
        // buttons would have nothing to call.
        QVERIFY(first->onNewSession && first->onCrown && first->onAgent);

        // A tab of any kind is enough to push the empty view aside, so no real agent has to be
        // started.
        addHeadlessTab(*manager, QStringLiteral("tab"), QStringLiteral("claude"));
        QTRY_VERIFY(shownContent(*pane) != first);
        manager->closeSession(0);
        QTRY_COMPARE(shownContent(*pane), static_cast<QWidget *>(first));
        QCOMPARE(pane->remoteEmpty(), first);
        QVERIFY(!pane->quickStart());
    }

    // The remote view's column as it is laid out: the wrapped texts show whole, up to three
    // lines, the buttons keep their own width in a centred row, and nothing overlaps.
    void remoteEmptyLayout_data()
    {
        // "linked" decides whether the view gets a host link at all, and an empty projectError
        // stands for a link that is offline.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<QString>("projectError");
        QTest::newRow("no link, the pane's width (note cut after \"local-\")") << 578 << false << QString();
        QTest::newRow("no link, narrow") << 380 << false << QString();
        QTest::newRow("linked, offline") << 578 << true << QString();
        QTest::newRow("linked, wide") << 1200 << true << QString();
        QTest::newRow("linked, an error longer than three lines")
            << 578 << true
            << QStringLiteral("the project folder could not be read because the host refused it; ").repeated(4);
    }
    void remoteEmptyLayout()
    {
        QFETCH(int, width);
        QFETCH(bool, linked);
        QFETCH(QString, projectError);
        // The client and the link come before the view because it receives the link as a raw
        // pointer; locals are destroyed in reverse order, so the view goes first.
        HostClient client;
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("build box"));
        // Rows with an error text run connected and synced, so the status comes from the project
        // and not from a lost connection. In the rows without a link this setup has no effect, as
        // the view is passed null.
        if (projectError.isEmpty()) {
            client.setState(HostClient::State::offline);
        } else {
            client.setState(HostClient::State::connected);
            link.setSynced(true);
            link.setProjectError(projectError);
        }
        QRVNRemoteProjectEmptyView view;
        view.update(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")}, linked ? &link : nullptr);
        view.resize(width, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        for (const QLabel *label : {view.status(), view.note()}) {
            if (label->text().isEmpty())
                continue;
            const QRect box = label->contentsRect();
            const QFontMetrics metrics(label->font());
            // Measures the height the whole text would take when wrapped at the label's real
            // width. The rectangle's height of 100000 is just a limit too large to matter.
            const int needed = metrics.boundingRect(QRect(0, 0, box.width(), 100000), Qt::TextWordWrap | Qt::AlignHCenter,
                                                    label->text()).height();
            const int threeLines = 3 * metrics.lineSpacing();
            QVERIFY2(label->width() <= 520, qPrintable(QString::number(label->width())));
            // With a line spacing of 16 pixels three lines make 48. A text that needs 32 must get
            // at least 32, one that needs 80 must get at least 48, and the check below keeps both
            // under 64.
            QVERIFY2(box.height() >= qMin(needed, threeLines),
                     qPrintable(QStringLiteral("%1 of %2 pixels shown of: %3").arg(box.height()).arg(needed).arg(label->text())));
            QVERIFY2(box.height() < threeLines + metrics.lineSpacing(), qPrintable(QString::number(box.height()))); // no fourth line
        }

        // The widgets are collected from top to bottom. The status joins only when it has text, as
        // an empty label has no place to check.
        QList<QWidget *> column{view.title(), view.detail()};
        if (!view.status()->text().isEmpty())
            column << view.status();
        QList<QPushButton *> buttons;
        for (QPushButton *button : {view.crownButton(), view.agentButton(), view.tmuxButton()}) {
            if (button->isVisible()) {
                // A button stretched or squeezed by the layout would differ from its size hint.
                QCOMPARE(button->width(), button->sizeHint().width());
                buttons << button;
            }
        }
        QCOMPARE(buttons.size(), linked ? 3 : 1);
        // The space left of the first button is compared with the space right of the last. One
        // pixel of difference is allowed because an odd remainder can't be split evenly: 277 spare
        // pixels give 138 and 139. x() counts from the parent widget, so this relies on the
        // buttons being direct children of the view.
        const int left = buttons.first()->x();
        const int right = view.width() - (buttons.last()->x() + buttons.last()->width());
        QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("%1 | %2").arg(left).arg(right)));
        // The first button stands for the whole row.
        column << buttons.first() << view.note();
        // QRect's bottom() is the last row inside the rectangle, so strictly less means no shared
        // pixels while touching is allowed: a widget at 10 with height 20 ends at 29, and the next
        // may start at 30.
        for (qsizetype i = 1; i < column.size(); ++i)
            QVERIFY2(column.at(i - 1)->geometry().bottom() < column.at(i)->geometry().top(), qPrintable(QString::number(i)));
        QVERIFY(view.note()->geometry().bottom() < view.height());
    }

    // "Install an Agent" brings up the window's checklist with its last button titled
    // "Done"; a pane outside a project window does nothing.
    void installAgentPresentsTheChecklist()
    {
        // An empty list, because the install button is offered only while no agent is found.
        FakeAgents agents({});
        QRVNWindowController controller;
        controller.terminalPane()->setInstalledAgentsCache(agents.cache.get());
        QRVNOnboardingView *onboarding = controller.onboarding();
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, controller.sessionManager());
        QRVNProjectQuickStart *quickStart = controller.terminalPane()->quickStart();
        QVERIFY(quickStart);
        QVERIFY(onboarding->isHidden());
        QVERIFY(!quickStart->installAgentButton()->isHidden());
        QVERIFY(quickStart->installAgentButton()->isEnabled());
        quickStart->installAgentButton()->click();
        QVERIFY(!onboarding->isHidden());
        QCOMPARE(onboarding->continueButton()->text(), QStringLiteral("Done"));
        // Presenting the checklist starts a check of its own, so the test waits for it to end
        // before the window is torn down.
        QTRY_VERIFY_WITH_TIMEOUT(!onboarding->isChecking(), 60000);

        QRVNTerminalPane loose;
        loose.installAgentClicked(); // no controller: nothing to show, nothing breaks
    }

    // The title is the folder's name upper-cased, "PROJECT" without one.
    void quickStartTitle_data()
    {
        QTest::addColumn<std::optional<QString>>("folder");
        QTest::addColumn<QString>("title");
        QTest::newRow("no folder") << std::optional<QString>() << "PROJECT";
        QTest::newRow("web-app") << std::optional<QString>(QStringLiteral("/src/web-app")) << "WEB-APP";
        // QFileInfo::fileName() is empty for a path that ends in a slash, so the view has to deal
        // with the slash before it takes the name.
        QTest::newRow("trailing slash") << std::optional<QString>(QStringLiteral("/src/Tools/")) << "TOOLS";
    }
    void quickStartTitle()
    {
        QFETCH(std::optional<QString>, folder);
        QFETCH(QString, title);
        FakeAgents agents({"claude"});
        QRVNProjectQuickStart view;
        agents.attach(view);
        view.update(folder);
        QCOMPARE(view.titleLabel()->text(), title);
    }

    // Which buttons show, the subtitle, and what Start Orchestrator and New Session do,
    // for each set of installed agents.
    void quickStartFollowsInstalledAgents_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("subtitle");
        // Built from the running version, so the expected label doesn't have to change with a
        // release.
        const QString what = QStringLiteral("What's new in v") + QRVNUpdater::currentVersion();
        const QStringList all{"Start Orchestrator", "Start Duty Watcher", "New Session", "Open Terminal", what};
        // Without agents, "Install an Agent" takes the place of both Start Orchestrator and New
        // Session, while the other three buttons stay.
        QTest::newRow("none") << QStringList() << QStringList{"Install an Agent", "Start Duty Watcher", "Open Terminal", what}
                              << QRVNProjectQuickStart::installSubtitle();
        QTest::newRow("one") << QStringList{"codex"} << all << QRVNProjectQuickStart::startSubtitle();
        QTest::newRow("two") << QStringList{"grok", "claude"} << all << QRVNProjectQuickStart::startSubtitle();
    }
    void quickStartFollowsInstalledAgents()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, buttons);
        QFETCH(QString, subtitle);
        FakeAgents agents(installed);
        QRVNProjectQuickStart view;
        agents.attach(view);
        QStringList started;
        // The prefix tells the two callbacks apart in one list: with only codex installed, the
        // crown button gives "crown codex" and the session button "agent codex".
        view.onStartOrchestrator = [&started](QRVNProjectQuickStart::Agent agent) { started << "crown " + agent->id(); };
        view.onStartAgent = [&started](QRVNProjectQuickStart::Agent agent) { started << "agent " + agent->id(); };
        view.resize(900, 700);
        view.show();
        view.update(QStringLiteral("/src/app"));
        QCOMPARE(shownButtons(view), buttons);
        QCOMPARE(view.subtitleLabel()->text(), subtitle);
        // With no agents the two start buttons are hidden, so there is no choice left to test.
        if (installed.isEmpty())
            return;

        // Registry order, whatever order the list was written in.
        QStringList inOrder;
        for (const AgentRegistry::ProviderRef &agent : AgentRegistry::all()) {
            if (installed.contains(agent->id()))
                inOrder << agent->id();
        }
        for (QPushButton *button : {view.crownButton(), view.sessionButton()}) {
            const QString kind = button == view.crownButton() ? QStringLiteral("crown ") : QStringLiteral("agent ");
            started.clear();
            button->click();
            // A single agent leaves nothing to choose, so the click must start it directly and
            // create no menu.
            if (inOrder.size() == 1) {
                QCOMPARE(started, QStringList{kind + inOrder.first()}); // at once, no menu
                QVERIFY(!view.agentMenu());
                continue;
            }
            QVERIFY(started.isEmpty());
            // Fetched again for each button, since the menu of the previous round need not be the
            // same object.
            QMenu *menu = view.agentMenu();
            QVERIFY(menu);
            QTRY_VERIFY(menu->isVisible());
            QStringList titles;
            for (const QAction *item : menu->actions()) {
                titles << item->text();
                QVERIFY(!item->icon().isNull());
            }
            QCOMPARE(titles, displayNames(inOrder));
            // The last entry is chosen so that code which starts the first agent whatever was
            // picked would fail here.
            menu->actions().last()->trigger();
            QCOMPARE(started, QStringList{kind + inOrder.last()});
            // Closed so that the next button is tested without this menu still open.
            menu->close();
        }
    }

    // Only crownable agents are offered a crown, in the given order; with none, Start
    // Orchestrator has nothing to start.
    void crownableAgents_data()
    {
        QTest::addColumn<QStringList>("agents"); // "plain": an agent that cannot lead
        QTest::addColumn<QStringList>("crownable");
        // The same agent that cannot lead appears twice, which shows that each occurrence is
        // dropped and the order of the rest is kept.
        QTest::newRow("mixed") << QStringList{"plain", "codex", "plain", "claude"} << QStringList{"codex", "claude"};
        QTest::newRow("none can lead") << QStringList{"plain"} << QStringList();
    }
    void crownableAgents()
    {
        QFETCH(QStringList, agents);
        QFETCH(QStringList, crownable);
        QList<QRVNProjectQuickStart::Agent> list;
        for (const QString &id : agents)
            list << (id == QLatin1String("plain") ? std::make_shared<FakeAgentProvider>() : AgentRegistry::provider(id));
        QStringList ids;
        for (const auto &agent : QuickStartAgentModel::crownable(list))
            ids << agent->id();
        QCOMPARE(ids, crownable);
    }

    // The menu goes with the view: nothing can be chosen from it afterwards.
    void agentMenuGoesWithTheView()
    {
        // Two agents are needed, as a single one would start at once without a menu.
        FakeAgents agents({"claude", "codex"});
        // Made on the heap so that the test itself decides when the view dies.
        auto *view = new QRVNProjectQuickStart;
        agents.attach(*view);
        int started = 0;
        view->onStartAgent = [&started](QRVNProjectQuickStart::Agent) { ++started; };
        view->show();
        view->update(std::nullopt);
        view->sessionButton()->click();
        // A QPointer turns null when its object is destroyed, so the check after the delete proves
        // that the menu was deleted with the view and not merely hidden.
        const QPointer<QMenu> menu = view->agentMenu();
        QVERIFY(menu);
        delete view;
        QVERIFY(!menu);
        QCOMPARE(started, 0);
    }

    // Two updates within 15 s start one refresh of the cache; one 15 s after the last
    // refresh started starts another. The cache's notice redraws the buttons.
    void quickStartRefreshesAStaleCacheOnce()
    {
        FakeAgents agents({"claude"});
        // The constructor's own refresh is the first run, and the fake clock's current time is
        // where the 15 s begin.
        QCOMPARE(agents.probes->load(), 1);
        QRVNProjectQuickStart view;
        agents.attach(view);
        *agents.now = agents.now->addSecs(5);
        // The clock stands at 5 s here and at 14 s for the next update, both under the limit, so
        // neither may start a probe.
        view.update(QStringLiteral("/src/a"));
        *agents.now = agents.now->addSecs(9);
        view.update(QStringLiteral("/src/a"));
        // A refresh need not finish inside update(), so the test gives an unwanted one time to
        // show up in the count before checking it.
        QTest::qWait(50);
        QCOMPARE(agents.probes->load(), 1);

        *agents.now = agents.now->addSecs(1); // 15 s after the first refresh started
        // Emptied before the update, so that the second probe finds no agents and the redrawn
        // buttons can be told from the old ones.
        agents.installed->clear();
        view.update(QStringLiteral("/src/a"));
        QTRY_COMPARE(agents.probes->load(), 2);
        QTRY_VERIFY(!view.installAgentButton()->isHidden());
        QCOMPARE(view.subtitleLabel()->text(), QRVNProjectQuickStart::installSubtitle());
        // The clock has not moved since the second refresh started, so this update must find the
        // cache fresh again.
        view.update(QStringLiteral("/src/a"));
        QTest::qWait(50);
        QCOMPARE(agents.probes->load(), 2);
    }

    // A button whose callback is empty does nothing.
    void emptyCallbacksDoNothing()
    {
        FakeAgents agents({"claude"});
        QRVNProjectQuickStart view;
        agents.attach(view);
        view.update(std::nullopt);
        // Hidden buttons are covered too, because click() passes over a button only when it is
        // disabled. There is nothing to compare at the end: the test passes if no click crashes.
        for (QPushButton *button : {view.crownButton(), view.installAgentButton(), view.dutyButton(),
                                    view.sessionButton(), view.terminalButton(), view.whatsNewButton()})
            button->click();
    }

    // What the what's-new button does with each answer of the release feed.
    void whatsNew_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("stall");
        // -1 is a marker for "nothing stored yet" and is never written; whatsNew() leaves the key
        // out instead.
        QTest::addColumn<qint64>("lastSeen");
        QTest::addColumn<QList<qint64>>("shown"); // empty: the release history page opens
        // Only builds above the stored one are shown: with 5 stored, 7 and 6 pass and 5 does not.
        // The next row stores 9, above them all, and still gets build 7 so that the window isn't
        // empty.
        QTest::newRow("two newer notes") << 200 << threeNotes << false << qint64(5) << QList<qint64>{7, 6};
        QTest::newRow("all seen: the newest alone") << 200 << threeNotes << false << qint64(9) << QList<qint64>{7};
        QTest::newRow("never seen") << 200 << threeNotes << false << qint64(-1) << QList<qint64>{7, 6, 5};
        QTest::newRow("no notes") << 200 << QByteArray(R"({"releases": []})") << false << qint64(0) << QList<qint64>{};
        // The JSON breaks off in the middle, while the two rows after it parse well but lack a
        // field. One bad entry is enough to fall back to the history page.
        QTest::newRow("malformed") << 200 << QByteArray("{\"releases\": [") << false << qint64(0) << QList<qint64>{};
        QTest::newRow("note without build") << 200 << QByteArray(R"({"releases": [{"version": "1"}]})") << false
                                            << qint64(0) << QList<qint64>{};
        QTest::newRow("an entry without date")
            << 200 << QByteArray(R"({"releases": [{"version": "1.7", "build": 7, "notes": "x"}]})") << false << qint64(0)
            << QList<qint64>{};
        // The body is valid, so only the status can send this row to the history page.
        QTest::newRow("server error") << 500 << threeNotes << false << qint64(0) << QList<qint64>{};
        // The feed's own time-out has to end before the 30 s that whatsNew() waits, or this row
        // fails.
        QTest::newRow("stalled past the time-out") << 200 << QByteArray() << true << qint64(0) << QList<qint64>{};
        // Far past any real feed (a valid one, padded): cut off, not held in memory whole.
        QTest::newRow("larger than a feed can be")
            << 200
            << QByteArray(R"({"releases": [{"version": "1.7", "build": 7, "date": "d", "notes": "Seven 🚀"}]})") +
                   QByteArray(qsizetype(16) << 20, ' ')
            << false << qint64(0) << QList<qint64>{};
    }
    void whatsNew()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, stall);
        QFETCH(qint64, lastSeen);
        QFETCH(QList<qint64>, shown);
        // The server, opener and window are declared before the controller and so are destroyed
        // after it; the controller never outlives what it talks to.
        LoopbackHttpServer server;
        server.fallback.status = status;
        server.fallback.body = body;
        server.fallback.stall = stall;
        // The origin has to be replaced before the click, as the click sends the request.
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        RecordingWhatsNew window;
        QRVNWhatsNewWindow::setShared(&window);
        if (lastSeen >= 0)
            UserDefaults::standard().setValue(QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey), lastSeen);

        QRVNWindowController controller;
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, controller.sessionManager());
        controller.terminalPane()->quickStart()->whatsNewButton()->click();
        // Waits for whichever answer comes, notes or browser; the branches below then check that
        // the other one did not happen too.
        QTRY_VERIFY_WITH_TIMEOUT(!window.presented.isEmpty() || !opener.opened.isEmpty(), 30000);

        // One click means one request, even when the answer was an error or never came.
        QCOMPARE(server.requests.size(), qsizetype(1));
        const LoopbackHttpServer::Request &request = server.requests.first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(QString::fromUtf8(request.path),
                 QStringLiteral("/api/releases.json?channel=") + ProductIdentity::current().channel);
        // Spaces are taken out of the name, as a User-Agent product token can't contain any: a
        // name such as "My App" at version 1.2 becomes "MyApp/1.2".
        QString agent = ProductIdentity::current().appName;
        agent.remove(QLatin1Char(' '));
        QCOMPARE(QString::fromUtf8(request.header("User-Agent")), agent + QLatin1Char('/') + QRVNUpdater::currentVersion());

        if (shown.isEmpty()) {
            QCOMPARE(opener.opened, QList<QUrl>{WhatsNewFeed::releasesPageURL(ProductIdentity::current().channel)});
            QVERIFY(window.presented.isEmpty());
        } else {
            QCOMPARE(window.presented.size(), qsizetype(1));
            QCOMPARE(buildsOf(window.presented.first()), shown);
            QVERIFY(opener.opened.isEmpty());
            // The highest build shown, unless a higher one was seen before: it never goes down.
            QCOMPARE(UserDefaults::standard().integerValue(QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey)),
                     std::optional<qint64>(std::max<qint64>(lastSeen, 7)));
            // The text is read as plain text, so the markup is gone and the emoji must have come
            // through whole.
            QVERIFY(window.textView()->toPlainText().contains(QStringLiteral("Seven 🚀")));
        }
    }

    // With no feed and no browser, the owner is given the releases page's address.
    void whatsNewWithoutABrowser_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("told");
        QTest::newRow("a browser opens") << int(RecordingOpener::Outcome::opens) << false;
        QTest::newRow("nothing starts") << int(RecordingOpener::Outcome::nothingStarts) << true;
        QTest::newRow("the launcher gives up later") << int(RecordingOpener::Outcome::launcherGivesUp) << true;
    }
    void whatsNewWithoutABrowser()
    {
        QFETCH(int, outcome);
        QFETCH(bool, told);
        LoopbackHttpServer server;
        // The failing feed forces the fallback to the browser in each row, so only the opener's
        // outcome differs.
        server.fallback.status = 500;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        RecordingOpener opener;
        opener.outcome = RecordingOpener::Outcome(outcome);
        UrlOpener::setShared(&opener);
        ScriptedDialogPresenter presenter;
        // The scripted answer picks the alert's first button, which the checks below show to be
        // "Copy Address".
        presenter.buttons = {0};
        // Cleared first, so an address found there at the end must come from this alert.
        QGuiApplication::clipboard()->clear();

        QRVNWindowController controller;
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, controller.sessionManager());
        controller.terminalPane()->quickStart()->whatsNewButton()->click();
        // The opener records the address in failing rows too, so this wait fits all three
        // outcomes.
        QTRY_VERIFY_WITH_TIMEOUT(!opener.opened.isEmpty(), 30000);
        const QString page = WhatsNewFeed::releasesPageURL(ProductIdentity::current().channel).toString();
        if (!told) {
            // Long enough to catch an alert that would come late, as the fake launcher's own
            // failure takes only 50 ms.
            QTest::qWait(200);
            QVERIFY(presenter.alerts.isEmpty());
            return;
        }
        // Waits because the late failure arrives through a timer, after the address has already
        // been recorded.
        QTRY_COMPARE(presenter.alerts.size(), qsizetype(1));
        const DialogPresenter::Alert &alert = presenter.alerts.first();
        QCOMPARE(alert.message, QStringLiteral("No browser opened the release notes"));
        QVERIFY(alert.informativeText.contains(page));
        QCOMPARE(alert.buttons.first(), QStringLiteral("Copy Address"));
        QCOMPARE(QGuiApplication::clipboard()->text(), page);
    }

    // Only a plain-http loopback origin may stand for the web service, and only in a test
    // run (this is one).
    void serviceOriginForTesting_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("taken");
        QTest::newRow("loopback address") << "http://127.0.0.1:8080" << true;
        QTest::newRow("localhost") << "http://localhost:8080" << true;
        QTest::newRow("another host") << "http://example.com" << false;
        QTest::newRow("file") << "file:///tmp/releases.json" << false;
        QTest::newRow("custom scheme") << "quorvane://127.0.0.1" << false;
    }
    void serviceOriginForTesting()
    {
        QFETCH(QString, origin);
        QFETCH(bool, taken);
        QCOMPARE(WebService::setOriginForTesting(QUrl(origin)), taken);
        QCOMPARE(WhatsNewFeed::feedURL().host() == QUrl(origin).host(), taken);
        // An empty URL is accepted as a reset, after which the feed is reached over https again.
        // cleanup() depends on this.
        QVERIFY(WebService::setOriginForTesting(QUrl()));
        QCOMPARE(WhatsNewFeed::feedURL().scheme(), QStringLiteral("https"));
    }
};

// The two empty views as they look on a real display.
class EmptyProjectViewsXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("EmptyProjectViewsXTest"); }

    void screenshots()
    {
        QRVN_ONLY_UNDER_X();
        // This class has no init() of its own, so the flag is set here, before the first window is
        // built.
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        {
            // Each picture has its own block, so the windows of one are destroyed before the next
            // is shown. With several agents installed, the click below opens the menu instead of
            // starting one.
            FakeAgents agents({"claude", "codex", "grok"});
            QRVNWindowController controller;
            QRVNProjectQuickStart *quickStart = openQuickStart(controller, agents.cache.get(), QStringLiteral("x-quick-start"));
            QVERIFY(quickStart);
            QVERIFY(XHarness::screenshot(QStringLiteral("quick-start")));

            // A click on Start Orchestrator opens the agent menu under the button's left edge.
            QPushButton *crown = quickStart->crownButton();
            // Sent through the display at screen coordinates, so unlike click() it also proves
            // that nothing covers the button.
            QVERIFY(XHarness::click(crown->mapToGlobal(crown->rect().center())));
            QTRY_VERIFY(quickStart->agentMenu() && quickStart->agentMenu()->isVisible());
            // The menu's top left corner lies 4 pixels below the button: for a button 40 pixels
            // high that is 44 below its top edge.
            const QPoint expected = crown->mapToGlobal(QPoint(0, crown->height() + 4));
            QTRY_COMPARE(quickStart->agentMenu()->pos(), expected);
            QTest::qWait(300);
            QVERIFY(XHarness::screenshot(QStringLiteral("quick-start-agent-menu")));
            quickStart->agentMenu()->close();
        }
        {
            FakeAgents agents({});
            QRVNWindowController controller;
            QVERIFY(openQuickStart(controller, agents.cache.get(), QStringLiteral("x-no-agents")));
            QVERIFY(XHarness::screenshot(QStringLiteral("quick-start-no-agents")));
        }
        {
            QRVNWhatsNewWindow window;
            // The notes mix upper-case tags, an entity, a run of line breaks and an image that
            // can't be loaded, so the picture shows how the window renders each of them.
            window.present({{QStringLiteral("1.8.0"), 180, QStringLiteral("2026-12-10"),
                             QStringLiteral("<p>Crowns hand off <b>cleanly</b>.</p><UL><LI>Quick start with five "
                                            "actions</LI><LI>Notes &amp; fixes</LI></UL>")},
                            {QStringLiteral("1.7.2"), 172, QStringLiteral("2026-11-28"),
                             QStringLiteral("<p>Fixed a hang<br><br><br><br>after a merge.</p><img src='x.png'>")}});
            QVERIFY(XHarness::focus(*window.window()));
            QTest::qWait(300);
            QVERIFY(XHarness::screenshot(QStringLiteral("release-notes")));
            window.window()->close();
        }
        {
            QRVNWindowController controller;
            controller.sessionManager()->setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
            controller.window()->resize(1100, 680);
            controller.window()->show();
            NotificationCenter::defaultCenter().post(Session::sessionListDidChange, controller.sessionManager());
            QVERIFY(XHarness::focus(*controller.window()));
            // The null check comes first because the view may not exist yet on the early tries.
            QTRY_VERIFY(controller.terminalPane()->remoteEmpty() && controller.terminalPane()->remoteEmpty()->isVisible());
            QTest::qWait(300);
            QVERIFY(XHarness::screenshot(QStringLiteral("remote-empty")));
        }
    }
};

// Both classes carry Q_OBJECT inside a .cpp file, so the generated moc code must be included after
// their definitions; that is why an include ends the file.
QRVN_TEST(EmptyProjectViewsTest)
QRVN_TEST(EmptyProjectViewsXTest)
} // namespace TestFile_EmptyProjectViewsTest

#include "EmptyProjectViewsTest.moc"
