/*
 * Drives a real sidebar over repositories made with the real git, and over a mirrored remote
 * project, and compares what its rows show with expected text. A typical test builds a Fixture,
 * which makes its session manager the current one and waits for the first drawing, then changes
 * sessions, branches or worktrees, refreshes and reads the rows through the helper functions. The
 * git reads run in the background, so rows are read after settle() or polled for. One repository
 * is shared by the test class, and two tests count exactly five worktrees in it, so a test that
 * adds a worktree there has to take it away again. Row pointers last until the next redraw, which
 * may delete the rows.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "ClickableRow.h"
#include "FakeAgentProvider.h"
#include "FileTreeWatcher.h"
#include "FlippedStack.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "Host/HostWorkspace.h"
#include "Platform/NotificationCenter.h"
#include "QRVNSidebar.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "ShownToolTip.h"
#include "SidebarRepository.h"
#include "SidebarSettle.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QtTest>

namespace TestFile_SidebarTest {
namespace {
// The sidebar writes deletions with U+2212, not with the ASCII hyphen. The comparisons are exact,
// so a "-" typed into an expected count such as "+4 −0" fails although it looks alike.
const QString kMinus = QStringLiteral("\u2212");

// Needed between starting a refresh and reading rows: refreshWorktreesEverything() returns while
// git is still running. burstOfRefreshesSharesOneMoreRead checks that no refresh is under way once
// this returns.
void settle()
{
    settleSidebars();
}

QString labelText(const QWidget *row, const QString &name)
{
    const auto *label = row->findChild<QLabel *>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// Keeps the order of the stack from top to bottom and leaves out views that are not rows, such as
// plain labels. The pointers belong to the sidebar and dangle once it rebuilds the list.
QList<ClickableRow *> rowsOf(const QRVNSidebar &sidebar)
{
    QList<ClickableRow *> rows;
    for (QWidget *view : sidebar.worktreesStack()->arrangedSubviews()) {
        if (auto *row = dynamic_cast<ClickableRow *>(view))
            rows << row;
    }
    return rows;
}

// The worktree list as lines: "wt <text>|<detail>|<accent>" and "  s <name>|<status>|<model>".
QStringList listLines(const QRVNSidebar &sidebar)
{
    QStringList lines;
    for (QWidget *view : sidebar.worktreesStack()->arrangedSubviews()) {
        const auto *row = dynamic_cast<ClickableRow *>(view);
        // A view that is not a row still counts if it is a label: it becomes a "label ..." line,
        // so an unexpected hint in the list makes an exact comparison fail instead of going
        // unnoticed. Other views are passed over.
        if (!row) {
            if (const auto *label = qobject_cast<QLabel *>(view))
                lines << QStringLiteral("label ") + label->text();
            continue;
        }
        // Both kinds of row share one class; a row with a sessionIndex is a session, one without
        // is a worktree.
        if (row->sessionIndex) {
            lines << QStringLiteral("  s ") + labelText(row, QStringLiteral("name")) + QLatin1Char('|')
                    + labelText(row, QStringLiteral("status")) + QLatin1Char('|') + labelText(row, QStringLiteral("model"));
        } else {
            // The text label starts with two spaces of indent, which trimmed() drops. The
            // worktreeRows test checks that indent separately.
            lines << QStringLiteral("wt ") + labelText(row, QStringLiteral("text")).trimmed() + QLatin1Char('|')
                    + labelText(row, QStringLiteral("detail")) + QLatin1Char('|') + labelText(row, QStringLiteral("accent"));
        }
    }
    return lines;
}

// The project section as lines: "<text>|<detail>".
QStringList projectLines(const QRVNSidebar &sidebar)
{
    QStringList lines;
    // Direct children only, because the labels inside a row are widgets too and a deep search
    // would visit them as if they were rows. A child without a "text" label is skipped.
    for (QWidget *row : sidebar.projectStack()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (row->findChild<QLabel *>(QStringLiteral("text")))
            lines << labelText(row, QStringLiteral("text")) + QLatin1Char('|') + labelText(row, QStringLiteral("detail"));
    }
    return lines;
}

// Each worktree row's line with the session lines under it; git lists linked worktrees
// in the order of its own folder, so the groups are compared, not their order.
QMap<QString, QStringList> groups(const QRVNSidebar &sidebar)
{
    QMap<QString, QStringList> grouped;
    QString current;
    for (const QString &line : listLines(sidebar)) {
        if (line.startsWith(QLatin1String("wt ")))
            grouped.insert(current = line, {});
        else
            grouped[current] << line.trimmed();
    }
    return grouped;
}

// Session rows are excluded first, so a session's row is not taken for its worktree's. Returns
// null when the label is not listed; a caller that dereferences the result relies on the row being
// there.
ClickableRow *worktreeRow(const QRVNSidebar &sidebar, const QString &label)
{
    for (ClickableRow *row : rowsOf(sidebar)) {
        if (!row->sessionIndex && row->worktreeName == label)
            return row;
    }
    return nullptr;
}

// Matches the name as drawn, not the session's own: an orchestrator is found as "Orchestrator" and
// a long name by its shortened form. Null if no such row is drawn.
ClickableRow *sessionRow(const QRVNSidebar &sidebar, const QString &name)
{
    for (ClickableRow *row : rowsOf(sidebar)) {
        if (row->sessionIndex && labelText(row, QStringLiteral("name")) == name)
            return row;
    }
    return nullptr;
}

// Separators become "-", so the grouping of the items is compared along with their order. A row
// without a menu gives an empty list.
QStringList menuTitles(const QWidget *row)
{
    QStringList titles;
    if (const auto *menu = row->findChild<QMenu *>()) {
        for (const QAction *action : menu->actions())
            titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return titles;
}

void triggerMenuItem(const QWidget *row, const QString &title)
{
    if (const auto *menu = row->findChild<QMenu *>()) {
        for (QAction *action : menu->actions()) {
            if (action->text() == title)
                action->trigger();
        }
    }
}

// The id is set before the agent is handed out, so a Session built from it sees the right id from
// its constructor on.
std::shared_ptr<FakeAgentProvider> agentWithId(const QString &id)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = id;
    return agent;
}

// Puts a session into the manager without going through createSession(), which is enough for tests
// that look at rows. Without a worktree the session counts as working in the project itself. The
// manager is set before the session is registered. No test deletes the returned session.
Session *addSession(SessionManager &manager, const QString &name, const std::optional<QString> &worktree,
                    const QString &agentId = QStringLiteral("fake"))
{
    auto *session = new Session(name, worktree, agentWithId(agentId));
    session->setManager(&manager);
    manager.registerSession(session, false, false);
    return session;
}

// A sidebar reading `manager` as the key window's, drawn once.
struct Fixture
{
    // Declared first so that it is destroyed last: members go in reverse order, and the sidebar
    // reads this manager for as long as it exists.
    SessionManager manager;
    ScriptedDialogPresenter presenter;
    QRVNSidebar sidebar;

    // The sidebar already exists when this body runs, so the project and the current manager are
    // set before settle() lets the first reads finish. Tests can then compare rows straight after
    // construction. Without a project, pass nullopt.
    explicit Fixture(const std::optional<QString> &project)
        : sidebar(nullptr)
    {
        manager.setProjectDir(project);
        SessionManager::setCurrent(&manager);
        sidebar.resize(260, 600);
        settle();
    }
    // The body runs before the members are destroyed, so the global pointer is cleared while the
    // manager is still alive. It is reset to null, not to an earlier manager, so two fixtures must
    // not overlap.
    ~Fixture() { SessionManager::setCurrent(nullptr); }
    // For changes the sidebar is not told of, or that a test does not want to wait for: asks for a
    // full read and returns once the rows show it.
    void refresh()
    {
        sidebar.refreshWorktreesEverything();
        settle();
    }
};
}

// Qt Test runs the slots in the order they are declared and calls a slot again for each row of its
// _data partner. Sessions and sidebars are made anew in each test; only the repository is carried
// over.
class SidebarTest : public QObject
{
    Q_OBJECT
    SidebarRepository repo;

private Q_SLOTS:
    // Runs once before the other slots. If the repository cannot be made, Qt Test skips the tests
    // that depend on it instead of letting them fail one by one.
    void initTestCase() { QVERIFY(repo.make(QStringLiteral("sidebar-repo"))); }

    void projectSection_data()
    {
        // The folder column is a key that the test turns into a path. "<folder>" in the expected
        // lines is filled in there as well, because the name depends on the folder chosen.
        QTest::addColumn<QString>("folder"); // "" none, "repo", "plain", "detached"
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no project") << QString() << QStringList{QStringLiteral("No project open|<none>")};
        QTest::newRow("outside git") << QStringLiteral("plain")
                                     << QStringList{QStringLiteral("<folder>|<none>"),
                                                    QStringLiteral("  not a git repo|<none>")};
        QTest::newRow("on a branch") << QStringLiteral("repo")
                                     << QStringList{QStringLiteral("<folder>|<none>"), QStringLiteral("  main|git")};
        QTest::newRow("detached HEAD") << QStringLiteral("detached")
                                       << QStringList{QStringLiteral("<folder>|<none>"),
                                                      QStringLiteral("  detached HEAD|git")};
    }
    void projectSection()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, lines);
        // Stays empty for the "no project" row, which is a different case from a folder that is
        // not a repository: the first shows one line, the second the folder name and a note.
        std::optional<QString> project;
        if (folder == QLatin1String("repo"))
            project = repo.root;
        else if (folder == QLatin1String("detached"))
            project = repo.detached;
        else if (folder == QLatin1String("plain"))
            project = TestHome::makeDir(QStringLiteral("sidebar-plain"));
        Fixture f(project);
        if (project)
            lines.first().replace(QStringLiteral("<folder>"), QFileInfo(*project).fileName());
        QCOMPARE(projectLines(f.sidebar), lines);
        // The list is empty outside a repository, without the "add" hint.
        if (folder.isEmpty() || folder == QLatin1String("plain"))
            QCOMPARE(listLines(f.sidebar), QStringList());
    }

    void branchRowIsClickableAndRemoteProjectsShowTheirHost()
    {
        Fixture f(repo.root);
        // ClickableRow has no meta-object of its own, so the search is by its C++ type.
        QList<ClickableRow *> branch;
        // Searches at every depth, unlike projectLines(). Finding exactly one shows that the
        // branch row reacts to clicks and the folder row does not.
        for (QWidget *view : f.sidebar.projectStack()->findChildren<QWidget *>()) {
            if (auto *row = dynamic_cast<ClickableRow *>(view))
                branch << row;
        }
        QCOMPARE(branch.size(), 1);
        QCOMPARE(branch.first()->worktreePath, std::optional<QString>(repo.root));
        QCOMPARE(branch.first()->toolTip(), QStringLiteral("Switch branch"));

        // The local folder is cleared before the remote project is set, so the rows below can come
        // from the remote one alone. Its title is the last part of the remote path: "/srv/far-app"
        // shows as "far-app". With no host link attached there are no worktrees to list.
        f.manager.setProjectDir(std::nullopt);
        f.manager.setRemoteProject(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/far-app")});
        f.refresh();
        QCOMPARE(projectLines(f.sidebar), (QStringList{QStringLiteral("far-app|<none>"),
                                                       QStringLiteral("  remote: git not yet supported|<none>")}));
        QCOMPARE(listLines(f.sidebar), QStringList());
    }

    void headerButtonsReachTheirWindow()
    {
        // No call hands this presenter to the sidebars, yet their dialogs are recorded in it, so
        // it has to exist before the first click and stay alive through the last.
        ScriptedDialogPresenter presenter;
        {
            // Outside a project window the buttons do nothing.
            QRVNSidebar loose;
            for (const char *name : {"newWorktreeButton", "newProjectButton", "openProjectButton"})
                loose.findChild<QPushButton *>(QLatin1String(name))->click();
            QVERIFY(presenter.shown.isEmpty());
        }
        QRVNWindowController controller;
        QRVNSidebar *sidebar = controller.sidebar();
        // Finds a button by its object name, so renaming one in the sidebar breaks this test. The
        // result is used unchecked.
        const auto button = [&](const char *name) { return sidebar->findChild<QPushButton *>(QLatin1String(name)); };
        QCOMPARE(button("newWorktreeButton")->toolTip(), QStringLiteral("New worktree + session"));
        QCOMPARE(button("refreshButton")->accessibleName(), QStringLiteral("Refresh"));
        QCOMPARE(button("openProjectButton")->toolTip(), QStringLiteral("Open a recent project (new window)"));
        button("newWorktreeButton")->click();
        // The recorded titles pile up over both clicks, which is why each check asks whether its
        // title is contained and not whether it is the only one.
        QVERIFY(presenter.shown.contains(QStringLiteral("New Session with Worktree")));
        button("newProjectButton")->click();
        QVERIFY(presenter.shown.contains(QStringLiteral("Open Project")));
    }

    void worktreeRows_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<bool>("isBase");
        // Columns: the label without its indent, the plain count or word, the coloured count, the
        // tooltip, and whether the worktree is a base one.
        QTest::newRow("main checkout") << "main" << "current" << "<none>" << "main" << true;
        // The detail counts against the recorded base "main": three committed lines of feat.txt
        // and one uncommitted line in README.md make +4 −0. The accent, marked "~", repeats the
        // uncommitted part alone, +1 −0.
        QTest::newRow("agent worktree with base")
            << "quorvane/feat" << "+4 " + kMinus + "0" << "~+1 " + kMinus + "0"
            << "quorvane/feat vs main: +4 " + kMinus + "0\n  of which not committed yet: +1 " + kMinus + "0" << false;
        // Without a recorded base, committed work cannot be measured, so the uncommitted count
        // moves into the detail and carries the "~" there, leaving no accent. Replacing the one
        // line of README.md counts as +1 −1.
        QTest::newRow("agent worktree without base")
            << "quorvane/nobase" << "~+1 " + kMinus + "1" << "<none>"
            << "quorvane/nobase (base unknown — uncommitted only): +1 " + kMinus + "1\n  of which not committed yet: +1 "
                   + kMinus + "1"
            << false;
        // In this repository the worktrees on quorvane/ branches are the ones that are not base,
        // with or without a recorded base. "other" and the detached one are base worktrees like
        // the main checkout and show "current" instead of counts.
        QTest::newRow("second base worktree") << "other" << "current" << "<none>" << "other" << true;
        QTest::newRow("detached worktree") << "detached" << "current" << "<none>" << "detached" << true;
    }
    void worktreeRows()
    {
        QFETCH(QString, label);
        QFETCH(QString, detail);
        QFETCH(QString, accent);
        QFETCH(QString, toolTip);
        QFETCH(bool, isBase);
        Fixture f(repo.root);
        const ClickableRow *row = worktreeRow(f.sidebar, label);
        // On failure the message prints the whole list, since a null row alone would not tell
        // whether the list was empty or the label different.
        QVERIFY2(row, qPrintable(listLines(f.sidebar).join('\n')));
        QCOMPARE(labelText(row, QStringLiteral("text")), QStringLiteral("  ") + label);
        QCOMPARE(labelText(row, QStringLiteral("detail")), detail);
        QCOMPARE(labelText(row, QStringLiteral("accent")), accent);
        QCOMPARE(shownToolTip(row->toolTip()), toolTip);
        QCOMPARE(row->isBaseWorktree, isBase);
        // Checked before the next line dereferences it. The flag on the row and the sidebar's own
        // lookup by path must agree.
        QVERIFY(row->worktreePath);
        QCOMPARE(f.sidebar.isBaseWorktree(*row->worktreePath), isBase);
        QCOMPARE(row->height(), 26);
    }

    // A worktree whose row has no detail (a clean agent worktree nobody works in) may
    // carry a name far wider than the sidebar: it is cut inside its own row, and the list
    // stays as wide as the sidebar, so the other rows keep their details in view.
    void longNameWithoutDetailKeepsTheListInView_data()
    {
        QTest::addColumn<QString>("branch");
        // Git keeps a branch as a file named after it, so the part behind "quorvane/" has to fit
        // the usual limit of 255 bytes for a file name. This one takes 160 bytes; the next takes
        // 145, with two bytes for a Hebrew letter and four for an emoji.
        QTest::newRow("latin") << QStringLiteral("quorvane/") + QString(160, QLatin1Char('w'));
        QTest::newRow("right to left and emoji")
            << QStringLiteral("quorvane/עברית-") + QString(40, QChar(0x05D0))
                   + QStringLiteral("-🚀🚀🚀-") + QString(40, QLatin1Char('x'));
    }
    void longNameWithoutDetailKeepsTheListInView()
    {
        QFETCH(QString, branch);
        const QString folder = TestHome::path() + QStringLiteral("/sidebar-long-name");
        QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "add", "-q", "-b", branch, folder}).exitCode, 0);
        // Set up only after the worktree was added, so it has something to remove. The worktree
        // goes before the branch, because git refuses to delete a branch that is checked out
        // somewhere. Being declared before the fixture, the guard runs after the sidebar is gone,
        // also when a check below returns early.
        const auto removeWorktree = qScopeGuard([&] {
            GitRepoFixture::git(repo.root, {"worktree", "remove", "--force", folder});
            GitRepoFixture::git(repo.root, {"branch", "-D", branch});
        });
        Fixture f(repo.root);
        // Shown, unlike in the other tests, because the checks below are about real positions and
        // widths, which the layout settles for visible widgets. The refresh then builds the rows
        // in the visible sidebar.
        f.sidebar.show();
        f.refresh();
        ClickableRow *longRow = worktreeRow(f.sidebar, branch);
        QVERIFY2(longRow, qPrintable(listLines(f.sidebar).join('\n')));
        // The precondition of the case: with no detail beside it, nothing but the row itself
        // limits the name.
        QCOMPARE(labelText(longRow, QStringLiteral("detail")), QStringLiteral("<none>"));
        // The label keeps the full name as its text; being cut is a matter of width, so the
        // geometry is checked below.
        QCOMPARE(labelText(longRow, QStringLiteral("text")), QStringLiteral("  ") + branch);
        const QWidget *viewport = f.sidebar.worktreesScroll()->viewport();
        // Gives the x just past the view's last pixel, measured in the viewport. A view that
        // starts at 0 and is as wide as the viewport gives exactly the viewport's width, hence
        // "<=" in the checks. mapTo() requires the viewport to be an ancestor of the view.
        const auto rightEdge = [viewport](const QWidget *view) {
            return view->mapTo(viewport, QPoint(view->width(), 0)).x();
        };
        // Polled, since layouts are applied by events that may still be waiting. Once the list has
        // the right width, the rows can be measured directly.
        QTRY_VERIFY(f.sidebar.worktreesStack()->width() <= viewport->width());
        QVERIFY(rightEdge(longRow) <= viewport->width());
        const QLabel *current = worktreeRow(f.sidebar, QStringLiteral("main"))->findChild<QLabel *>(QStringLiteral("detail"));
        QCOMPARE(current->text(), QStringLiteral("current"));
        QVERIFY2(rightEdge(current) <= viewport->width(),
                 qPrintable(QStringLiteral("%1 > %2").arg(rightEdge(current)).arg(viewport->width())));
        // Lying inside the viewport is not enough: a label squeezed to a few pixels would pass
        // that too. It must also have the width its text asks for.
        QVERIFY(current->width() >= current->sizeHint().width());
    }

    void worktreeOrderAndAgentWorktreeInUse()
    {
        Fixture f(repo.root);
        // The main checkout plus the four worktrees made by SidebarRepository. Git lists the main
        // one first, so the first position can be checked, while the order of the others is left
        // open.
        QCOMPARE(f.sidebar.cachedWorktrees().size(), 5);
        QCOMPARE(f.sidebar.cachedWorktrees().first().path, repo.root);
        QVERIFY(!f.sidebar.isBaseWorktree(QStringLiteral("/not/listed")));
        // A clean agent worktree shows "active" only while a session works in it.
        const QString clean = TestHome::path() + QStringLiteral("/sidebar-clean");
        QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "add", "-q", "-b", "quorvane/clean", clean}).exitCode, 0);
        f.refresh();
        QCOMPARE(labelText(worktreeRow(f.sidebar, QStringLiteral("quorvane/clean")), QStringLiteral("detail")),
                 QStringLiteral("<none>"));
        // The session gets the resolved path, as the rest of the repository's paths are.
        // canonicalFilePath() gives an empty string for a missing folder, so this works only after
        // the worktree was added.
        addSession(f.manager, QStringLiteral("worker"), canonical(clean));
        f.refresh();
        QCOMPARE(labelText(worktreeRow(f.sidebar, QStringLiteral("quorvane/clean")), QStringLiteral("detail")),
                 QStringLiteral("active"));
        // Brings the shared repository back to five worktrees for the tests that follow; the
        // worktree first, then the branch it had checked out.
        QCOMPARE(GitRepoFixture::git(repo.root, {"worktree", "remove", "--force", clean}).exitCode, 0);
        QCOMPARE(GitRepoFixture::git(repo.root, {"branch", "-D", "quorvane/clean"}).exitCode, 0);
    }

    void sessionsStandUnderTheirWorktrees()
    {
        Fixture f(repo.root);
        // A session without a worktree is expected under each base worktree: main, other and
        // detached, but not under the agent worktrees.
        addSession(f.manager, QStringLiteral("in-project"), std::nullopt);
        // Appears nowhere in the expected groups: a session of the "shell" agent gets no row in
        // this list.
        addSession(f.manager, QStringLiteral("a-shell"), std::nullopt, QStringLiteral("shell"));
        addSession(f.manager, QStringLiteral("feature-worker"), repo.feature);
        Session *crown = addSession(f.manager, QStringLiteral("tab name of crown"), repo.feature);
        // The role replaces the shown name with "Orchestrator", while the tab's own name moves to
        // the tooltip. The model fills the last column, which reads "—" for sessions that have
        // none.
        crown->setRole(SessionRole::orchestrator);
        crown->setModel(QStringLiteral("opus"));
        // The limit is 22 characters. This name keeps its first 11 and last 10 around an ellipsis,
        // which makes 22 again and loses "l" and "m": "abcdefghijk…nopqrstuvw". The next name,
        // exactly at the limit, stays whole.
        addSession(f.manager, QStringLiteral("abcdefghijklmnopqrstuvw"), repo.nobase); // 23 characters
        addSession(f.manager, QStringLiteral("abcdefghijklmnopqrstuv"), repo.nobase);  // 22 characters
        f.refresh();
        QMap<QString, QStringList> expected;
        expected.insert("wt main|current|<none>", {"s in-project|Idle|—"});
        expected.insert("wt quorvane/feat|+4 " + kMinus + "0|~+1 " + kMinus + "0",
                        {"s feature-worker|Idle|—", "s Orchestrator|Idle|opus"});
        expected.insert("wt quorvane/nobase|~+1 " + kMinus + "1|<none>",
                        {QStringLiteral("s abcdefghijk\u2026nopqrstuvw|Idle|—"), "s abcdefghijklmnopqrstuv|Idle|—"});
        expected.insert("wt other|current|<none>", {"s in-project|Idle|—"});
        expected.insert("wt detached|current|<none>", {"s in-project|Idle|—"});
        QCOMPARE(groups(f.sidebar), expected);
        QCOMPARE(listLines(f.sidebar).first(), QStringLiteral("wt main|current|<none>"));
        const ClickableRow *crownRow = sessionRow(f.sidebar, QStringLiteral("Orchestrator"));
        QVERIFY(shownToolTip(crownRow->toolTip()).contains(QStringLiteral("tab name of crown")));
        // The crown shares its worktree with a second agent and is offered the message to all of
        // them. The row of in-project, checked below, has neither that item nor the restart.
        QCOMPARE(menuTitles(crownRow), (QStringList{"Hide Tab", "-", "Send Text…", "Send to All in Worktree…", "-",
                                                     "Restart Crown…"}));
        QCOMPARE(crownRow->height(), 22);
        // One marker gets the narrow column, a plain session none.
        QCOMPARE(crownRow->findChild<QLabel *>(QStringLiteral("marker"))->width(), 15);
        QCOMPARE(menuTitles(sessionRow(f.sidebar, QStringLiteral("in-project"))),
                 (QStringList{"Hide Tab", "-", "Send Text…"}));
    }

    // The crown names its workers and a worker names its branch: a name written like
    // markup shows as typed.
    void namesWrittenLikeMarkupShowAsTyped()
    {
        Fixture f(repo.root);
        // Holds both a tag and an entity, to catch either going wrong. If the name reached a
        // rich-text tooltip unescaped, the tags would vanish and "&amp;" would shrink to "&". The
        // lookup by name checks the row's label in the same way.
        const QString name = QStringLiteral("<b>bold</b> &amp; x");
        addSession(f.manager, name, repo.feature);
        f.refresh();
        const ClickableRow *row = sessionRow(f.sidebar, name);
        QVERIFY2(row, qPrintable(listLines(f.sidebar).join('\n')));
        QVERIFY2(shownToolTip(row->toolTip()).contains(name), qPrintable(shownToolTip(row->toolTip())));
    }

    void hiddenTabRowAndItsClick()
    {
        Fixture f(repo.root);
        addSession(f.manager, QStringLiteral("visible"), repo.feature);
        Session *hidden = addSession(f.manager, QStringLiteral("tucked"), repo.feature);
        // If the manager declines to dismiss the session, the mark is set directly, so the row is
        // a hidden one in both cases.
        if (!f.manager.dismissSession(hidden->id()))
            hidden->setDismissedAt(QDateTime::currentDateTimeUtc());
        f.refresh();
        ClickableRow *row = sessionRow(f.sidebar, QStringLiteral("tucked"));
        QVERIFY(row);
        // A hidden session stays in the list, told apart by the dimmer colour of its name.
        QCOMPARE(row->findChild<QLabel *>(QStringLiteral("name"))->palette().color(QPalette::WindowText), Theme::text3());
        QCOMPARE(menuTitles(row).first(), QStringLiteral("Show in Tab Strip"));
        QVERIFY(shownToolTip(row->toolTip()).endsWith(QStringLiteral("\nHidden — still running, no tab. Click to bring it back.")));
        // Calls the handler itself instead of sending a mouse event. One click has to do both:
        // bring the tab back and make the session the active one.
        f.sidebar.sessionRowClicked(row);
        QVERIFY(!hidden->isDismissed());
        QCOMPARE(f.manager.activeSession(), hidden);
    }

    void menuPayloadsThatNoLongerFitDoNothing()
    {
        Fixture f(repo.root);
        Session *only = addSession(f.manager, QStringLiteral("only"), repo.feature);
        // Menu items carry a session's index, or a path for the worktree menu, and the list may
        // have changed since the menu was built. Here 5 and 1 lie past the single session, and 0
        // is no path. The string "0" is the subtle one: QVariant would convert it to index 0, a
        // real session, so the type has to be checked and not just the converted value.
        f.sidebar.toggleSessionVisibilityMenu(QVariant(5));
        f.sidebar.toggleSessionVisibilityMenu(QVariant(QStringLiteral("0")));
        f.sidebar.sendToSessionMenu(QVariant(1));
        f.sidebar.broadcastWorktreeMenu(QVariant(0));
        QVERIFY(!only->isDismissed());
        QVERIFY(f.presenter.alerts.isEmpty());
        // A worktree whose sessions have all exited gives no prompt.
        only->setState(SessionState::exited);
        f.sidebar.broadcastWorktreeMenu(QVariant(repo.feature));
        QVERIFY(f.presenter.alerts.isEmpty());
    }

    void notificationsOfOtherWindowsChangeNothing()
    {
        Fixture f(repo.root);
        Session *worker = addSession(f.manager, QStringLiteral("worker"), repo.feature);
        f.refresh();
        // Watched, not compared by address: a rebuilt row may be allocated where the
        // deleted one stood.
        QPointer<ClickableRow> before = sessionRow(f.sidebar, QStringLiteral("worker"));
        QVERIFY(before);
        // Changes the session without redrawing its row: the checks below still find "Idle". The
        // row catches up when a notification makes the sidebar read the session again.
        worker->setState(SessionState::generating);

        // The sender tells whose sessions changed. Another manager's post must leave even the
        // stale "Idle" in place, which proves that no redraw took place.
        SessionManager otherWindow;
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, &otherWindow);
        QCOMPARE(sessionRow(f.sidebar, QStringLiteral("worker")), before.data());
        QCOMPARE(labelText(before, QStringLiteral("status")), QStringLiteral("Idle"));

        // A null sender concerns every window. The redraw happens inside post(), so the old row is
        // already deleted on the next lines, with no settle() between.
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, nullptr);
        QPointer<ClickableRow> after = sessionRow(f.sidebar, QStringLiteral("worker"));
        QVERIFY(after);
        QVERIFY(before.isNull());
        QCOMPARE(labelText(after, QStringLiteral("status")), QStringLiteral("Generating"));
        QCOMPARE(after->findChild<QLabel *>(QStringLiteral("status"))->palette().color(QPalette::WindowText),
                 Theme::green());

        // Repeats with nothing new keep the rows.
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, &f.manager);
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, &f.manager);
        settle();
        QVERIFY(after);
        QCOMPARE(sessionRow(f.sidebar, QStringLiteral("worker")), after.data());
    }

    void newestRefreshWins()
    {
        // A repository whose git runs take seconds (git behind a wrapper that waits for
        // it), read first; then the fast fixture repository. The slow result arrives last
        // and must not replace the newer one.
        const QString slow = GitRepoFixture::makeRepo(QStringLiteral("sidebar-slow"));
        QVERIFY(!slow.isEmpty());
        // The wrapper sees nothing but its arguments, so a run is slow only if the repository's
        // folder is named in them. It then hands over to git by absolute path, which needs git at
        // /usr/bin/git.
        const QString wrapper = TestHome::makeDir(QStringLiteral("sidebar-git")) + QStringLiteral("/git");
        QVERIFY(GitRepoFixture::writeFile(wrapper, "#!/bin/sh\ncase \"$*\" in *sidebar-slow*) sleep 2;; esac\n"
                                                   "exec /usr/bin/git \"$@\"\n"));
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        GitRunner::setExecutableForTesting(wrapper);
        // The executable is set for the whole process, and a failing check returns from the test
        // at once, so the guard is what keeps the wrapper out of later tests. Declared before the
        // fixture, it runs after the sidebar is gone.
        const auto restore = qScopeGuard([] { GitRunner::setExecutableForTesting(QString()); });

        Fixture f(repo.root);
        // The order is the point: the slow read is started and the project changed back before it
        // can end, so the read asked for last is the first to finish. No settle() may stand
        // between these calls.
        f.manager.setProjectDir(slow);
        f.sidebar.refreshWorktreesEverything();
        f.manager.setProjectDir(repo.root);
        f.sidebar.refreshWorktreesEverything();
        settle();
        QCOMPARE(projectLines(f.sidebar).first(), QFileInfo(repo.root).fileName() + QStringLiteral("|<none>"));
        // Tells the two results apart: a freshly made repository has just its main checkout, the
        // shared one has five entries.
        QCOMPARE(f.sidebar.cachedWorktrees().size(), 5);
        QCOMPARE(f.sidebar.cachedWorktrees().first().path, repo.root);
        QVERIFY(worktreeRow(f.sidebar, QStringLiteral("quorvane/feat")));
    }

    void burstOfRefreshesSharesOneMoreRead()
    {
        // Ten refreshes asked while a slow read runs, the branch switched among them: one
        // more read of each kind serves them all, and the rows show what it found.
        const QString root = GitRepoFixture::makeRepo(QStringLiteral("sidebar-burst"));
        QVERIFY(!root.isEmpty());
        QCOMPARE(GitRepoFixture::git(root, {"branch", "topic"}).exitCode, 0);
        // Made while the normal git is in use, so this first reading is not in the log and does
        // not count below.
        Fixture f(root);
        QCOMPARE(projectLines(f.sidebar).last(), QStringLiteral("  main|git"));

        const QString dir = TestHome::makeDir(QStringLiteral("sidebar-burst-git"));
        const QString log = dir + QStringLiteral("/starts.log");
        // Writes down each command line as it starts, then delays just the two reads that are
        // counted. The second of sleep keeps the first read running while the ten requests below
        // arrive.
        QVERIFY(GitRepoFixture::writeFile(dir + QStringLiteral("/git"),
                                          "#!/bin/sh\necho \"$*\" >>'" + log.toUtf8()
                                              + "'\ncase \"$*\" in *show-current*|*'worktree list'*) sleep 1;; esac\n"
                                                "exec /usr/bin/git \"$@\"\n"));
        QVERIFY(QFile::setPermissions(dir + QStringLiteral("/git"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        GitRunner::setExecutableForTesting(dir + QStringLiteral("/git"));
        const auto restore = qScopeGuard([] { GitRunner::setExecutableForTesting(QString()); });

        f.sidebar.refreshWorktreesEverything();
        // Happens while the first read is under way, which may therefore still see "main". The
        // later read starts after the switch and has to find "topic".
        QCOMPARE(GitRepoFixture::git(root, {"checkout", "-q", "topic"}).exitCode, 0);
        for (int i = 0; i < 10; ++i) {
            f.sidebar.refreshWorktreesEverything();
            // Also guards the setup: if the first read had already ended, the requests would not
            // be gathered behind it and the count would prove nothing.
            QVERIFY(f.sidebar.isRefreshing());
        }
        settle();
        QVERIFY(!f.sidebar.isRefreshing());
        QFile starts(log);
        QVERIFY(starts.open(QIODevice::ReadOnly));
        const QByteArray runs = starts.readAll();
        // The checkout's own news through the folder's watcher may come after that read,
        // and refreshes both.
        for (const char *read : {"branch --show-current", "worktree list"})
            QVERIFY2(runs.count(read) == 2 || runs.count(read) == 3, runs.constData());
        QCOMPARE(projectLines(f.sidebar).last(), QStringLiteral("  topic|git"));
        QCOMPARE(listLines(f.sidebar), QStringList{"wt topic|current|<none>"});
    }

    void addedWorktreeArrivesThroughTheWatcher()
    {
        const QString root = GitRepoFixture::makeRepo(QStringLiteral("sidebar-watched"));
        QVERIFY(!root.isEmpty());
        Fixture f(root);
        QVERIFY(f.sidebar.worktreesWatcher());
        // With no linked worktree yet there is no .git/worktrees folder to watch, so the sidebar
        // watches .git, where git creates it with the first one.
        QCOMPARE(f.sidebar.worktreesWatcher()->path(), root + QStringLiteral("/.git"));
        QCOMPARE(listLines(f.sidebar), QStringList{"wt main|current|<none>"});
        const QString added = TestHome::path() + QStringLiteral("/sidebar-watched-wt");
        QCOMPARE(GitRepoFixture::git(root, {"worktree", "add", "-q", "-b", "quorvane/late", added}).exitCode, 0);
        // No refresh is asked for here, so the row can only come from the watcher. It is polled,
        // as file system news arrives at its own time. The repository is this test's own, so
        // nothing needs removing afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(worktreeRow(f.sidebar, QStringLiteral("quorvane/late")), 10000);
        // From now on the worktrees folder is the one watched.
        QTRY_COMPARE_WITH_TIMEOUT(f.sidebar.worktreesWatcher()->path(), root + QStringLiteral("/.git/worktrees"), 10000);
    }

    // A branch switched outside the window (in a terminal, or by an agent at work in the
    // project folder) reaches the project's branch row through the watcher, as it reaches
    // the worktree list: the two never name different branches for the same checkout.
    void branchSwitchedOutsideReachesTheBranchRow()
    {
        const QString root = GitRepoFixture::makeRepo(QStringLiteral("sidebar-switched"));
        QVERIFY(!root.isEmpty());
        QCOMPARE(GitRepoFixture::git(root, {"branch", "elsewhere"}).exitCode, 0);
        Fixture f(root);
        // Without a watcher the waits below could only time out; this check names the cause at
        // once.
        QVERIFY(f.sidebar.worktreesWatcher());
        QCOMPARE(projectLines(f.sidebar).last(), QStringLiteral("  main|git"));
        QCOMPARE(GitRepoFixture::git(root, {"checkout", "-q", "elsewhere"}).exitCode, 0);
        // The list and the branch row are filled by separate git reads, so one may be up to date
        // before the other and each is waited for on its own.
        QTRY_COMPARE_WITH_TIMEOUT(listLines(f.sidebar), QStringList{"wt elsewhere|current|<none>"}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(projectLines(f.sidebar).last(), QStringLiteral("  elsewhere|git"), 10000);
    }

    void sendPromptReachesTargetsStillOpen()
    {
        Fixture f(repo.root);
        // Keeps a sheet open until answerHeldField() is called with its position, the button and
        // the text, which leaves room to change the sessions in between.
        f.presenter.holdFieldSheets = true;
        // Starts real processes, unlike addSession(): cat prints back what it is sent, so the text
        // shows on the terminal of the session that received it.
        const auto cat = [&](const QString &name, const QString &worktree) {
            auto agent = agentWithId(QStringLiteral("fake"));
            SessionManager::CreateOptions options;
            options.name = name;
            options.command = QStringLiteral("cat");
            options.worktreePath = worktree;
            options.activate = false;
            return f.manager.createSession(agent, options);
        };
        // The order of creation gives the positions used below: first is 0, second is 1, bystander
        // is 2.
        Session *first = cat(QStringLiteral("first"), repo.feature);
        Session *second = cat(QStringLiteral("second"), repo.feature);
        Session *bystander = cat(QStringLiteral("bystander"), repo.nobase);
        QVERIFY(first && second && bystander);

        f.sidebar.broadcastWorktreeMenu(QVariant(repo.feature));
        QCOMPARE(f.presenter.heldFields.size(), 1);
        // Copied, because answering takes the sheet off the held list and a reference into it
        // would dangle.
        const DialogPresenter::Alert alert = f.presenter.heldFields.first().alert;
        QCOMPARE(alert.message, QStringLiteral("Send to all in ") + QFileInfo(repo.feature).fileName());
        QCOMPARE(alert.informativeText, QStringLiteral("Send this text to 2 agents:"));
        QCOMPARE(alert.buttons, (QStringList{"Send", "Cancel"}));
        QVERIFY(alert.field);
        QCOMPARE(alert.field->placeholder, QStringLiteral("message…"));
        QCOMPARE(alert.field->width, 260);

        // The first target closes while the sheet is open: the bystander moves up into the
        // second position, and must not receive the text.
        f.manager.closeSession(0);
        f.presenter.answerHeldField(0, 0, QStringLiteral("hello-from-sidebar"));
        QTRY_VERIFY_WITH_TIMEOUT(
            second->terminalView()->currentScreenText().contains(QStringLiteral("hello-from-sidebar")), 10000);
        // That something does not arrive cannot be polled for, so a text sent to the wrong
        // terminal gets half a second to show up before the check.
        QTest::qWait(500);
        QVERIFY(!bystander->terminalView()->currentScreenText().contains(QStringLiteral("hello-from-sidebar")));

        // One target: its own wording; cancelling or an empty text sends nothing.
        f.sidebar.sendToSessionMenu(QVariant(1));
        QCOMPARE(f.presenter.heldFields.size(), 1);
        QCOMPARE(f.presenter.heldFields.first().alert.informativeText, QStringLiteral("Send this text:"));
        // The second argument is the button's position: 0 is Send, 1 is Cancel. The next answer
        // presses Send with an empty text instead.
        f.presenter.answerHeldField(0, 1, QStringLiteral("cancelled-text"));
        f.sidebar.sendToSessionMenu(QVariant(1));
        f.presenter.answerHeldField(0, 0, QString());
        f.sidebar.sendToSessionMenu(QVariant(1));
        f.presenter.answerHeldField(0, 0, QStringLiteral("for-the-bystander"));
        QTRY_VERIFY_WITH_TIMEOUT(
            bystander->terminalView()->currentScreenText().contains(QStringLiteral("for-the-bystander")), 10000);
        // Checked after the later text has arrived in the same terminal: the cancelled one, had it
        // been sent, would have been sent before it.
        QVERIFY(!bystander->terminalView()->currentScreenText().contains(QStringLiteral("cancelled-text")));
        QVERIFY(!second->terminalView()->currentScreenText().contains(QStringLiteral("for-the-bystander")));
    }

    void hostProjectFromItsMirror()
    {
        // No local project: what the sidebar shows here comes from the host link alone, with no
        // git run on a local folder.
        Fixture f(std::nullopt);
        HostProjectLink link;
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setHostName(QStringLiteral("box"));
        link.setManager(&f.manager);
        f.manager.setHostLink(&link);

        GitStatusSummary status;
        status.isRepo = true;
        status.branch = QStringLiteral("main");
        status.ahead = 1;
        status.modified = 2;
        status.upstream = QStringLiteral("origin/main");
        // The numbers are lines added and deleted against the base, then the uncommitted part of
        // each: 5, 2, 1, 0 shows as "+5 −2" and "~+1 −0". The first entry has no base and shows
        // "current".
        QList<HostWorktreeInfo> worktrees{
            {QStringLiteral("/srv/app"), QStringLiteral("main"), QStringLiteral("abc"), std::nullopt, 0, 0, 0, 0},
            {QStringLiteral("/srv/app-feat"), QStringLiteral("quorvane/feat"), QStringLiteral("def"),
             QStringLiteral("main"), 5, 2, 1, 0}};

        // The session comes from the host's record, whose worktree places it.
        ScriptedHostClient client;
        link.setClient(&client);
        const QJsonObject record{{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                 {QStringLiteral("name"), QStringLiteral("host-worker")},
                                 {QStringLiteral("agent"), QStringLiteral("claude")},
                                 {QStringLiteral("worktree"), QStringLiteral("/srv/app-feat")}};
        // Queued before the request, which takes it as its answer. The row is later found as
        // "host-worker", the name in this record, not by anything passed to createSession().
        client.replies.push_back(HostClient::Reply{QJsonValue(QJsonObject{{QStringLiteral("session"), record}}), std::nullopt});
        bool created = false;
        link.createSession(QStringLiteral("plain"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           [&](const HostProjectLink::Result<Session *> &result) { created = result.value.has_value(); });
        QTRY_VERIFY(created);

        HostWorkspaceMirror *mirror = link.workspace();
        // Builds the message with the function of the host's side, so the test covers both writing
        // and reading it and need not know its format.
        const auto payload = [](const QList<HostWorktreeInfo> &list) {
            return HostWorkspace::worktreesPayload(QString(), HostWorktreeInfo::Scan{true, list}, {});
        };
        mirror->applyWorktrees(payload(worktrees));
        mirror->applyGit(status);
        settle();
        // "↑1 ±2" stands for one commit ahead and two modified files. Being behind by 0 is left
        // out of the row, while the tooltip spells out the zeros.
        QCOMPARE(projectLines(f.sidebar),
                 (QStringList{QStringLiteral("app|<none>"), QStringLiteral("  main|\u21911 \u00b12")}));
        QWidget *gitRow = f.sidebar.projectStack()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).last();
        QCOMPARE(shownToolTip(gitRow->toolTip()), QStringLiteral("main → origin/main\n1 ahead, 0 behind\n0 staged, 2 modified, "
                                                   "0 untracked\n(on box)"));
        // The folder is on another machine, so there is nothing to watch here; news comes through
        // the mirror.
        QVERIFY(!f.sidebar.worktreesWatcher());
        const ClickableRow *hostSession = sessionRow(f.sidebar, QStringLiteral("host-worker"));
        QVERIFY(hostSession);
        // Read from the row and put into the expected line, as this test leaves open which status
        // a host session starts with.
        const QString hostStatus = labelText(hostSession, QStringLiteral("status"));
        QCOMPARE(listLines(f.sidebar), (QStringList{"wt main|current|<none>", "wt quorvane/feat|+5 " + kMinus
                                                        + "2|~+1 " + kMinus + "0",
                                                    "  s host-worker|" + hostStatus + "|—"}));
        // The tooltip of a host worktree ends with its path, a line that the tooltips of local
        // worktrees in worktreeRows do not have.
        QCOMPARE(shownToolTip(worktreeRow(f.sidebar, QStringLiteral("quorvane/feat"))->toolTip()),
                 "quorvane/feat vs main: +5 " + kMinus + "2\n  of which not committed yet: +1 " + kMinus
                     + "0\n/srv/app-feat");

        // File-tree changes of the host leave the sidebar alone; worktree changes redraw it.
        // The change is posted for another window, so that only the posts below can redraw.
        SessionManager elsewhere;
        // The mirror posts its change for the link's manager. With another one in place, the
        // mirror loses the worktree while this sidebar hears nothing and still draws the old row.
        link.setManager(&elsewhere);
        worktrees.removeLast();
        mirror->applyWorktrees(payload(worktrees));
        link.setManager(&f.manager);
        NotificationCenter::defaultCenter().post(HostWorkspaceMirror::didChange, &f.manager,
                                                 {{QStringLiteral("kind"), QStringLiteral("files")}});
        // The mirror no longer has this worktree, so a row still standing proves that a change of
        // kind "files" did not redraw the list. The next post, of kind "worktrees", has to remove
        // it.
        QVERIFY(worktreeRow(f.sidebar, QStringLiteral("quorvane/feat")));
        NotificationCenter::defaultCenter().post(HostWorkspaceMirror::didChange, &f.manager,
                                                 {{QStringLiteral("kind"), QStringLiteral("worktrees")}});
        QVERIFY(!worktreeRow(f.sidebar, QStringLiteral("quorvane/feat")));
        // The link is declared after the fixture and so is destroyed before it; the manager must
        // let go of it first.
        f.manager.setHostLink(nullptr);
    }
};

// A class with Q_OBJECT inside a .cpp file needs its moc output included after the class. The
// include stands outside the namespace because moc writes the class name with its namespace.
QRVN_TEST(SidebarTest)
} // namespace TestFile_SidebarTest

#include "SidebarTest.moc"
