/*
 * Draws the project's folder and branch and, below them, a scrolling list of git worktrees with
 * the agent sessions working in them, and runs the clicks and menus of those rows. A refresh takes
 * its data from the host's mirror when the window is linked to a host; otherwise a pool thread
 * reads git and the main thread takes the answer if ReadTurns still accepts it. The answer goes
 * into the cached worktree fields, and renderWorktrees() rebuilds the rows when a text signature
 * of what they show has changed. A rebuild deletes rows and their menus, so clicks and menu items
 * act after their event has ended. Widgets, caches and pendingRemovals belong to the main thread;
 * background work gets copies.
 */
#include "QRVNSidebar.h"

#include "LiveSessions.h"

#include "MenuPayload.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "BranchSwitcher.h"
#include "FileTreeWatcher.h"
#include "FlippedStack.h"
#include "GraphemeText.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "QRVNAppDelegate.h"
#include "QRVNClickableRow.h"
#include "QRVNSeparator.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHostStore.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "SystemBeep.h"
#include "TailTruncatingLabel.h"
#include "Theme.h"
#include "OwnWindow.h"
#include "WindowText.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

// Counts the background reads of a sidebar, for isRefreshing().
struct SidebarReads
{
    // Neither call locks: a read begins on the caller's main thread and ends in the task queued
    // back to the main thread, so the counter is not touched from the pool.
    static void began(QRVNSidebar *sidebar) { ++sidebar->m_readsUnderWay; }
    static void ended(QRVNSidebar *sidebar) { --sidebar->m_readsUnderWay; }
};

namespace {
const QString kShellAgent = QStringLiteral("shell");
// Stands for a missing value in the signatures, so that no branch at all reads differently from a
// branch whose name is empty.
const QString kNone = QStringLiteral("∅");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The path is not cleaned first: "/p/app" gives "app", but "/p/app/" gives an empty string,
// because QFileInfo takes what follows the last slash.
QString lastPathComponent(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The prefix is the one test of whether a worktree was made for an agent. It decides who gets the
// merge and removal items, which row takes the sessions without a worktree, and whether the branch
// is offered for deletion ticked.
bool isAgentBranch(const QString &branch)
{
    return branch.startsWith(QRVNSidebar::agentBranchPrefix);
}

// The worktree a session works in: the host's word for a mirrored session, else its own.
std::optional<QString> worktreeOf(const Session *session)
{
    // An empty worktree from the host counts as none, so the session falls back to its own path
    // instead of being matched against an empty one.
    if (const std::optional<HostSessionBinding> binding = session->hostBinding();
        binding && binding->info.worktree && !binding->info.worktree->isEmpty())
        return binding->info.worktree;
    return session->worktreePath();
}

// One session's part of the list signature, as id, state, model and the hidden flag joined by
// colons. A change in one of the four redraws the list; a change in something else about the
// session does not by itself.
QString sessionSignature(const Session *session)
{
    return session->id().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char(':')
        + sessionStateRawValue(session->state()) + QLatin1Char(':') + session->model() + QLatin1Char(':')
        + flag(session->isDismissed());
}

// Runs `work` on the global thread pool and hands its result to `apply` on the main
// thread while the sidebar still exists.
template<typename Result>
void readInBackground(QRVNSidebar *sidebar, std::function<Result()> work,
                      std::function<void(QRVNSidebar *, const Result &)> apply)
{
    // The pointer is tested in the main-thread task, where widgets are destroyed, so the sidebar
    // cannot go away between the test and its use.
    QPointer<QRVNSidebar> weak(sidebar);
    SidebarReads::began(sidebar);
    // Work runs to its end even when the sidebar has been destroyed meanwhile; just the result is
    // dropped. It must therefore touch no widget and capture what it needs by value.
    QThreadPool::globalInstance()->start([weak, work = std::move(work), apply = std::move(apply)] {
        const Result result = work();
        MainQueue::async([weak, apply, result] {
            if (!weak)
                return;
            // Counted down before apply runs, since apply may start the next read at once, as a
            // refused turn does. With one read under way the count goes from 1 to 0 and back to 1
            // within the same task.
            SidebarReads::ended(weak.data());
            apply(weak.data(), result);
        });
    });
}

// What one background read learns about the project folder. A default one, with no branch and no
// repository, is also the answer when no folder is open.
struct ProjectGit
{
    std::optional<QString> branch;
    bool isRepo = false;
};

// Everything the worktree list needs from git, gathered in one read so that the cached fields are
// replaced together and rows don't mix figures from two reads.
struct WorktreeListing
{
    QList<WorktreeManager::Worktree> worktrees;
    bool isRepo = false;
    // Holds just the worktrees with something to show. A path that is missing here had no changes
    // or could not be measured, and its row then falls back to "current", "active" or no detail.
    QHash<QString, WorktreeManager::BranchStat> diffByPath;
    QHash<QString, QString> baseByPath;
};

// Runs on a pool thread. Takes git's worktrees without bare ones and without those being removed,
// then looks up each one's base branch and the changes against it. The removals are a copy,
// because the sidebar's own set may change while this runs.
WorktreeListing listWorktrees(const std::optional<QString> &folder, const QSet<QString> &removals)
{
    WorktreeManager &git = WorktreeManager::shared();
    WorktreeListing listing;
    if (folder) {
        for (const WorktreeManager::Worktree &worktree : git.runWorktreeList(*folder)) {
            if (!worktree.isBare && !removals.contains(worktree.path))
                listing.worktrees << worktree;
        }
    }
    // An empty list has two meanings that the sidebar draws differently: a repository with nothing
    // to list shows a hint, a folder that is no repository shows nothing. Hence the separate
    // question to git, which a non-empty list makes needless.
    if (listing.worktrees.isEmpty()) {
        listing.isRepo = folder && git.isGitRepo(*folder);
        return listing;
    }
    listing.isRepo = true;
    QStringList paths;
    for (const WorktreeManager::Worktree &worktree : std::as_const(listing.worktrees))
        paths << worktree.path;
    // The bases are asked for in one call, through the first listed worktree, rather than by one
    // call for each path.
    listing.baseByPath = git.recordedBaseBranches(listing.worktrees.first().path, paths);
    for (const WorktreeManager::Worktree &worktree : std::as_const(listing.worktrees)) {
        const auto known = listing.baseByPath.constFind(worktree.path);
        // An unrecorded base is passed on as no value, and the row's tooltip later says that the
        // base is unknown.
        const std::optional<QString> base =
            known == listing.baseByPath.cend() ? std::nullopt : std::optional<QString>(*known);
        const std::optional<WorktreeManager::BranchStat> stat = git.branchStat(worktree.path, base);
        if (stat && (!stat->total.isZero() || !stat->uncommitted.isZero()))
            listing.diffByPath.insert(worktree.path, *stat);
    }
    return listing;
}

// The four numbers of a stat in a fixed order for the signature: 12 added and 3 deleted in total,
// of which 2 and 0 uncommitted, gives "12,3,2,0". A missing stat gives the figures of a default
// one, so the two compare equal.
QString statFigures(const std::optional<WorktreeManager::BranchStat> &stat)
{
    const WorktreeManager::BranchStat s = stat.value_or(WorktreeManager::BranchStat{});
    return QString::number(s.total.insertions) + QLatin1Char(',') + QString::number(s.total.deletions)
        + QLatin1Char(',') + QString::number(s.uncommitted.insertions) + QLatin1Char(',')
        + QString::number(s.uncommitted.deletions);
}

QLabel *plainLabel(const QString &text, int size, const QColor &colour, QWidget *parent,
                   QFont::Weight weight = QFont::Normal)
{
    return WindowText::label(text, WindowText::monospaced(size, weight), colour, parent);
}

// A 6-point round dot in a state's colour.
class StateDot : public QWidget
{
public:
    StateDot(const QColor &colour, QWidget *parent)
        : QWidget(parent)
        , m_colour(colour)
    {
        // The fixed size makes rect() a square, so the ellipse drawn in it is a circle.
        setFixedSize(6, 6);
        setObjectName(QStringLiteral("dot"));
    }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colour);
        painter.drawEllipse(rect());
    }

private:
    QColor m_colour;
};

// Puts a menu on a row: the row's context menu.
QMenu *attachMenu(QWidget *row, QMenu *menu)
{
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is the connection's context object, so the connection ends with the menu. Callers
    // make the menu a child of the row, which ties both to one lifetime, and popup() returns at
    // once instead of blocking in a nested event loop.
    QObject::connect(row, &QWidget::customContextMenuRequested, menu,
                     [row, menu](const QPoint &at) { menu->popup(row->mapToGlobal(at)); });
    return menu;
}

// A row's click runs once the row's own event has finished: what it starts may redraw
// the list and delete the row.
ClickableRow::Action deferred(QRVNSidebar *sidebar, void (QRVNSidebar::*handler)(ClickableRow *))
{
    return [sidebar, handler](ClickableRow *sender) {
        QPointer<ClickableRow> row(sender);
        // Two guards for the delay: with the sidebar as context the timer is dropped if the
        // sidebar is destroyed, and the pointer is empty if a redraw has deleted the row in the
        // meantime. In that case the click is lost rather than run on a dead row.
        QTimer::singleShot(0, sidebar, [sidebar, handler, row] {
            if (row)
                (sidebar->*handler)(row.data());
        });
    };
}

std::optional<int> indexPayload(const QVariant &value)
{
    // The type is checked first because toInt() would also convert other kinds, such as the text
    // "3", and a payload of the wrong kind must not pick a session.
    if (value.typeId() != QMetaType::Int && value.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return value.toInt();
}
}

QRVNSidebar::QRVNSidebar(QWidget *parent)
    : QWidget(parent)
{
    WindowText::setBackground(this, Theme::surface1());
    // The two stacks and the scroll area have to exist before buildUI(), which puts layouts on
    // them. The worktree stack gets no parent here; the scroll area takes ownership of it in
    // setWidget().
    m_worktreeStack = new QWidget(this);
    m_worktreesStack = new FlippedStack;
    m_worktreesScroll = new QScrollArea(this);
    buildUI();
}

QRVNSidebar::~QRVNSidebar()
{
    // The observers capture this sidebar, so they have to be gone before it is.
    NotificationCenter::defaultCenter().removeObservers(this);
}

// Looked up through the window at each call and not kept, as the sidebar is built before it is
// placed in its window. Until then the answer can be null, which the callers check.
SessionManager *QRVNSidebar::sessionManager() const
{
    return OwnWindow::sessionManager(this);
}

// Notifications are observed for senders in general, so each window's sidebar hears of the other
// windows' sessions too. This test keeps a change in one window from setting off git reads in the
// others.
bool QRVNSidebar::isOwnManager(const void *object) const
{
    return OwnWindow::isOwn(this, object);
}

QPushButton *QRVNSidebar::headerButton(const QString &symbol, const QString &description, const QString &toolTip,
                                       const QString &name, void (QRVNSidebar::*clicked)())
{
    QPushButton *button = qrvnSymbolButton(symbol, description, toolTip, 14, this);
    button->setObjectName(name);
    connect(button, &QPushButton::clicked, this, clicked);
    return button;
}

// A section header: its title at leading 16, and two buttons at the trailing edge, the
// inner one `innerGap` before the outer one, the outer 12 before the sidebar's edge.
QWidget *QRVNSidebar::headerRow(const QString &title, QPushButton *inner, int innerGap, QPushButton *outer)
{
    auto *row = new QWidget(this);
    row->setFixedHeight(14);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 0, 12, 0);
    layout->setSpacing(0);
    // The title keeps its natural width and the stretch after it takes the spare room, which
    // pushes both buttons to the trailing edge. Adding the buttons to this layout also makes the
    // row their parent.
    layout->addWidget(plainLabel(title, 9, Theme::text3(), row, QFont::Medium), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(inner, 0, Qt::AlignVCenter);
    layout->addSpacing(innerGap);
    layout->addWidget(outer, 0, Qt::AlignVCenter);
    return row;
}

void QRVNSidebar::buildUI()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(0);

    QPushButton *newProject = headerButton(QStringLiteral("folder.badge.plus"), QStringLiteral("New Project"),
                                           QStringLiteral("Open another folder (new window)"),
                                           QStringLiteral("newProjectButton"), &QRVNSidebar::newProjectClicked);
    QPushButton *openProject = headerButton(QStringLiteral("square.grid.2x2"), QStringLiteral("Open Project"),
                                            QStringLiteral("Open a recent project (new window)"),
                                            QStringLiteral("openProjectButton"), &QRVNSidebar::openProjectClicked);
    // The header's centre line sits 38 below the top, clear of the window's title row.
    column->addSpacing(36);
    column->addWidget(headerRow(QStringLiteral("PROJECT"), openProject, 12, newProject));

    column->addSpacing(6);
    // The project rows are added straight to this layout, which clearProjectStack() empties before
    // each redraw.
    m_worktreeStackLayout = new QVBoxLayout(m_worktreeStack);
    m_worktreeStackLayout->setContentsMargins(12, 0, 12, 0);
    m_worktreeStackLayout->setSpacing(2);
    column->addWidget(m_worktreeStack);

    column->addSpacing(12);
    column->addWidget(qrvnSeparator(this));
    column->addSpacing(10);

    QPushButton *newWorktree = headerButton(QStringLiteral("plus"), QStringLiteral("New Worktree"),
                                            QStringLiteral("New worktree + session"),
                                            QStringLiteral("newWorktreeButton"), &QRVNSidebar::newWorktreeClicked);
    QPushButton *refresh = headerButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"),
                                        QStringLiteral("Refresh worktrees"), QStringLiteral("refreshButton"),
                                        &QRVNSidebar::refreshWorktreesEverything);
    column->addWidget(headerRow(QStringLiteral("WORKTREES"), refresh, 10, newWorktree));

    column->addSpacing(6);
    auto *scrollRow = new QHBoxLayout;
    scrollRow->setContentsMargins(12, 0, 12, 0);
    m_worktreesScroll->setFrameShape(QFrame::NoFrame);
    // With no sideways scrolling and a resizable content widget, rows are as wide as the viewport,
    // so long names have to be shortened by their labels.
    m_worktreesScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_worktreesScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_worktreesScroll->setWidgetResizable(true);
    m_worktreesScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_worktreesScroll->viewport()->setAutoFillBackground(false);
    m_worktreesScroll->setWidget(m_worktreesStack);
    m_worktreesStack->setAutoFillBackground(false);
    scrollRow->addWidget(m_worktreesScroll);
    column->addLayout(scrollRow, 1);

    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Switching sessions, or adding or removing one, can change the project's branch as well as
    // the list, so both sections are read again.
    const auto both = [this](const Notification &n) {
        if (!isOwnManager(n.object))
            return;
        refreshWorktrees();
        refreshWorktreesList();
    };
    center.addObserver(Session::activeSessionDidChange, nullptr, this, both);
    center.addObserver(Session::sessionListDidChange, nullptr, this, both);
    // A change inside a session, such as its state, leaves git's answer as it was. The list is
    // redrawn from the cached worktrees without a new read, and the signature stops the redraw
    // when nothing shown has changed.
    center.addObserver(Session::sessionsDidChange, nullptr, this, [this](const Notification &n) {
        if (isOwnManager(n.object))
            renderWorktrees();
    });
    // The rows' menus offer one item for each installed agent, so a change in the installed agents
    // has to rebuild them. No owner test is made here, as installed agents are not a matter of one
    // window.
    center.addObserver(QString::fromLatin1(InstalledAgentsCache::didChangeNotification), nullptr, this,
                       [this](const Notification &) { renderWorktrees(); });
    center.addObserver(HostWorkspaceMirror::didChange, nullptr, this, [this](const Notification &n) {
        if (!isOwnManager(n.object))
            return;
        const QVariant kind = n.userInfo.value(QStringLiteral("kind"));
        // File-tree changes are the file tree's business.
        if (kind.typeId() == QMetaType::QString && kind.toString() == QLatin1String("files"))
            return;
        refreshWorktrees();
        refreshWorktreesList();
    });

    // The window places the sidebar after making it; its manager is known from then on.
    QTimer::singleShot(0, this, [this] {
        refreshWorktrees();
        refreshWorktreesList();
    });
}

// Both reads are independent: each has its own turns and its own signature, so one may be answered
// or skipped without the other.
void QRVNSidebar::refreshWorktreesEverything()
{
    refreshWorktrees();
    refreshWorktreesList();
}

// --- project section ---

std::optional<quint64> QRVNSidebar::ReadTurns::ask(const std::optional<QString> &folder)
{
    // The number goes up even when the request is turned away. That is how end() learns that
    // something changed after its read had started: ask for folder A gives 1, a second ask for A
    // gives nothing but leaves asked at 2.
    ++asked;
    // A second read of the same folder would just compete with the first. A request for another
    // folder does start at once, and takes over as the running one.
    if (running != 0 && runningFolder == folder)
        return std::nullopt;
    running = asked;
    runningFolder = folder;
    return asked;
}

bool QRVNSidebar::ReadTurns::end(quint64 number, const std::function<void()> &readAgain)
{
    // A read of another folder started after this one: its answer is the one that counts.
    if (number != running)
        return false;
    // The turn is given back before readAgain(), whose own ask() would otherwise find the same
    // folder still running and be refused, and the list would stay stale.
    running = 0;
    runningFolder.reset();
    // True means that nobody asked since this read began, so its answer is current. In the example
    // of 1 running and 2 asked, 1 is not 2: the answer is dropped and one new read, number 3,
    // serves however many requests came in between.
    if (number == asked)
        return true;
    readAgain();
    return false;
}

void QRVNSidebar::refreshWorktrees()
{
    SessionManager *manager = sessionManager();
    if (!manager)
        return;
    // On a host the mirror already holds the git status, so it is drawn at once without a
    // background read.
    if (HostProjectLink *link = manager->hostLink()) {
        m_projectReads.answered();
        applyHostProjectGit(link);
        return;
    }
    const std::optional<QString> folder = manager->projectDir();
    const std::optional<quint64> number = m_projectReads.ask(folder);
    if (!number)
        return;
    // The folder travels with the read, so the branch is drawn beside the folder it was read from,
    // even if the manager has moved to another project by then.
    readInBackground<ProjectGit>(
        this,
        [folder] {
            ProjectGit git;
            if (folder) {
                git.branch = WorktreeManager::shared().detectDefaultBranch(*folder);
                // A branch already proves a repository, which saves the second question. Without
                // one, isGitRepo() tells a detached HEAD from a plain folder.
                git.isRepo = git.branch || WorktreeManager::shared().isGitRepo(*folder);
            }
            return git;
        },
        [folder, number = *number](QRVNSidebar *self, const ProjectGit &git) {
            if (self->m_projectReads.end(number, [self] { self->refreshWorktrees(); }))
                self->applyProjectGit(folder, git.branch, git.isRepo);
        });
}

void QRVNSidebar::clearProjectStack()
{
    // A layout item does not own its widget, so both are deleted. The deletion is immediate, which
    // is why a click on the branch row must not reach its handler while the row is still inside
    // its mouse event.
    while (QLayoutItem *item = m_worktreeStackLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// A row without a click. The object names are used later: applyProjectGit() finds "text" to make
// the folder name bolder, and applyHostProjectGit() finds "icon" to colour it.
QWidget *QRVNSidebar::makeRow(const QString &icon, const QString &text, const std::optional<QString> &detail)
{
    auto *row = new QWidget(m_worktreeStack);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);
    QLabel *image = qrvnSymbolView(icon, Theme::text2(), row);
    image->setObjectName(QStringLiteral("icon"));
    layout->addWidget(image, 0, Qt::AlignVCenter);
    layout->addSpacing(6);
    QLabel *label = plainLabel(text, 12, Theme::text1(), row);
    label->setObjectName(QStringLiteral("text"));
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    if (detail) {
        QLabel *detailLabel = plainLabel(*detail, 10, Theme::text3(), row);
        detailLabel->setObjectName(QStringLiteral("detail"));
        layout->addWidget(detailLabel, 0, Qt::AlignVCenter);
    }
    return row;
}

QWidget *QRVNSidebar::makeBranchRow(const QString &folder, const QString &branch)
{
    auto *row = new ClickableRow(this, deferred(this, &QRVNSidebar::branchRowClicked), m_worktreeStack);
    // The click handler receives just the row, so the folder whose branches are to be listed is
    // stored on it.
    row->worktreePath = folder;
    row->setToolTip(QStringLiteral("Switch branch"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);
    QLabel *image = qrvnSymbolView(QStringLiteral("arrow.triangle.branch"), Theme::branchColor(branch), row);
    image->setObjectName(QStringLiteral("icon"));
    layout->addWidget(image, 0, Qt::AlignVCenter);
    layout->addSpacing(6);
    auto *label = new TailTruncatingLabel(row);
    label->setTextFormat(Qt::PlainText);
    label->setFont(WindowText::monospaced(12));
    WindowText::setTextColour(label, Theme::text1());
    label->setText(QStringLiteral("  ") + branch);
    label->setNaturalWidth(true);
    // The name may grow and shrink while the "git" label after it has a fixed width, so a long
    // branch name is cut at its tail and does not push the label out of the row.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    label->setObjectName(QStringLiteral("text"));
    layout->addWidget(label, 1, Qt::AlignVCenter);
    layout->addSpacing(6);
    QLabel *git = plainLabel(QStringLiteral("git"), 10, Theme::text3(), row);
    git->setObjectName(QStringLiteral("detail"));
    git->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(git, 0, Qt::AlignVCenter);
    return row;
}

// Redraws the project section when its signature differs from the last one drawn. Without a folder
// it shows the remote project, or that none is open; with one, the folder and then its branch, a
// detached HEAD or the lack of a repository.
void QRVNSidebar::applyProjectGit(const std::optional<QString> &activeDir, const std::optional<QString> &branch,
                                  bool isRepo)
{
    SessionManager *manager = sessionManager();
    const std::optional<RemoteProject> remote = manager ? manager->remoteProject() : std::nullopt;
    // For folder /p/app on branch main, without a remote project, this gives "/p/app|main|true|".
    // A refresh that finds the same returns early, so the rows are not deleted under the pointer
    // for nothing.
    const QString signature = activeDir.value_or(kNone) + QLatin1Char('|') + branch.value_or(kNone)
        + QLatin1Char('|') + flag(isRepo) + QLatin1Char('|') + (remote ? remote->identity() : QString());
    if (signature == m_lastProjectSig)
        return;
    m_lastProjectSig = signature;
    clearProjectStack();

    const auto add = [this](QWidget *row, int height) {
        row->setFixedHeight(height);
        m_worktreeStackLayout->addWidget(row);
    };
    if (!activeDir) {
        if (remote) {
            // The name falls back in two steps: a host whose name is blank after trimming is shown
            // by its host entry, and one that the store does not know stays "remote host".
            QString hostName = QStringLiteral("remote host");
            if (const std::optional<RemoteHost> host = RemoteHostStore::shared().host(remote->hostID)) {
                const QString name = host->name.trimmed();
                hostName = name.isEmpty() ? host->host : name;
            }
            add(makeRow(QStringLiteral("network"), remote->displayName(hostName), std::nullopt), 28);
            add(makeRow(QStringLiteral("info.circle"), QStringLiteral("  remote: git not yet supported"), std::nullopt),
                26);
        } else {
            add(makeRow(QStringLiteral("folder.badge.plus"), QStringLiteral("No project open"), std::nullopt), 28);
        }
        return;
    }

    QWidget *folderRow = makeRow(QStringLiteral("folder.fill"), lastPathComponent(*activeDir), std::nullopt);
    if (auto *label = folderRow->findChild<QLabel *>(QStringLiteral("text")))
        label->setFont(WindowText::monospaced(12, QFont::Medium));
    add(folderRow, 28);

    if (branch)
        add(makeBranchRow(*activeDir, *branch), 26);
    else if (isRepo)
        add(makeRow(QStringLiteral("arrow.triangle.branch"), QStringLiteral("  detached HEAD"), QStringLiteral("git")), 26);
    else
        add(makeRow(QStringLiteral("xmark.circle"), QStringLiteral("  not a git repo"), std::nullopt), 26);
}

// The project section for a window linked to a host. Its rows are plain ones, without the branch
// menu, because switching there works on a local folder.
void QRVNSidebar::applyHostProjectGit(HostProjectLink *link)
{
    const std::optional<GitStatusSummary> status = link->workspace()->gitStatus();
    const RemoteProject remote = link->remote().value_or(RemoteProject{});
    // The leading "host|" keeps this apart from the local signature held in the same field, so
    // changing between a local and a linked project redraws the section.
    const QString signature = QStringLiteral("host|") + remote.identity() + QLatin1Char('|')
        + (status ? status->description() : QStringLiteral("nil"));
    if (signature == m_lastProjectSig)
        return;
    m_lastProjectSig = signature;
    clearProjectStack();

    QWidget *hostRow = makeRow(QStringLiteral("network"), remote.displayName(link->hostName()), std::nullopt);
    hostRow->setFixedHeight(28);
    m_worktreeStackLayout->addWidget(hostRow);

    QWidget *gitRow = nullptr;
    // No status means that the host has not reported yet, shown as "…". It must not be taken for a
    // folder without git, which is a status with isRepo false.
    if (!status) {
        gitRow = makeRow(QStringLiteral("arrow.triangle.branch"), QStringLiteral("  …"), QStringLiteral("git"));
    } else if (!status->isRepo) {
        gitRow = makeRow(QStringLiteral("xmark.circle"), QStringLiteral("  not a git repo"), std::nullopt);
    } else {
        gitRow = makeRow(QStringLiteral("arrow.triangle.branch"),
                         QStringLiteral("  ") + status->branch.value_or(QStringLiteral("detached HEAD")),
                         status->sidebarDetail());
        // makeRow() draws icons in the ordinary text colour. A named branch gets a new icon in its
        // own colour at the same place and under the same object name; a detached HEAD keeps the
        // plain one.
        if (status->branch) {
            auto *image = gitRow->findChild<QLabel *>(QStringLiteral("icon"));
            QLabel *tinted = qrvnSymbolView(QStringLiteral("arrow.triangle.branch"), Theme::branchColor(*status->branch),
                                            gitRow);
            tinted->setObjectName(QStringLiteral("icon"));
            gitRow->layout()->replaceWidget(image, tinted);
            delete image;
        }
    }
    if (status)
        gitRow->setToolTip(
            WindowText::plainToolTip(status->tooltip() + QStringLiteral("\n(on ") + link->hostName() + QLatin1Char(')')));
    gitRow->setFixedHeight(26);
    m_worktreeStackLayout->addWidget(gitRow);
}

void QRVNSidebar::branchRowClicked(ClickableRow *sender)
{
    // The flag drops further clicks from the moment a menu is asked for until showMenu() calls
    // back, so a double click doesn't ask for two.
    if (!sender || !sender->worktreePath || m_branchMenuLoading)
        return;
    m_branchMenuLoading = true;
    QPointer<QRVNSidebar> self(this);
    BranchSwitcher::showMenu(*sender->worktreePath, sender, this, [self] {
        if (self)
            self->m_branchMenuLoading = false;
    });
}

// --- worktree list ---

void QRVNSidebar::refreshWorktreesList()
{
    SessionManager *manager = sessionManager();
    if (!manager)
        return;
    if (HostProjectLink *link = manager->hostLink()) {
        m_listReads.answered();
        // The worktrees lie on the host, so there is no local folder to follow.
        startWorktreesWatcher(std::nullopt);
        const HostWorkspaceMirror *workspace = link->workspace();
        // The caches are filled from nothing each time, so that a worktree or figure that has gone
        // from the host does not linger from the last update.
        m_cachedWorktrees.clear();
        m_cachedDiffByPath.clear();
        m_cachedBaseByPath.clear();
        for (const HostWorktreeInfo &info : workspace->worktrees().value_or(QList<HostWorktreeInfo>{})) {
            m_cachedWorktrees << WorktreeManager::Worktree{info.path, info.branch, info.head, false};
            // The same rule as in listWorktrees(): a stat is stored just when one of its figures
            // is not zero, so rendering need not know where the data came from.
            if (info.insertions || info.deletions || info.uncommittedInsertions || info.uncommittedDeletions) {
                WorktreeManager::BranchStat stat;
                stat.total = {0, info.insertions, info.deletions};
                stat.uncommitted = {0, info.uncommittedInsertions, info.uncommittedDeletions};
                m_cachedDiffByPath.insert(info.path, stat);
            }
            if (info.base)
                m_cachedBaseByPath.insert(info.path, *info.base);
        }
        m_cachedIsRepo = workspace->isRepo();
        renderWorktrees();
        return;
    }

    const std::optional<QString> folder = manager->projectDir();
    // Called before the turn is asked for, so the watcher follows the right folder even when the
    // read itself is turned away.
    startWorktreesWatcher(folder);
    const std::optional<quint64> number = m_listReads.ask(folder);
    if (!number)
        return;
    // If a removal starts while this read runs, removeWorktree() refreshes again, which raises the
    // asked number. The listing made with the older copy is then thrown away, so the removed row
    // does not come back for a moment.
    const QSet<QString> removals = pendingRemovals;
    readInBackground<WorktreeListing>(
        this, [folder, removals] { return listWorktrees(folder, removals); },
        [number = *number](QRVNSidebar *self, const WorktreeListing &listing) {
            if (!self->m_listReads.end(number, [self] { self->refreshWorktreesList(); }))
                return;
            self->m_cachedWorktrees = listing.worktrees;
            self->m_cachedIsRepo = listing.isRepo;
            self->m_cachedDiffByPath = listing.diffByPath;
            self->m_cachedBaseByPath = listing.baseByPath;
            self->renderWorktrees();
        });
}

// Git makes .git/worktrees when the first linked worktree is added. Until then .git itself is
// followed, and as this runs at each list refresh, the watcher moves to the narrower folder once
// it exists. Without a folder or a .git there is no target.
void QRVNSidebar::startWorktreesWatcher(const std::optional<QString> &folder)
{
    std::optional<QString> target;
    if (folder) {
        const QString worktrees = *folder + QStringLiteral("/.git/worktrees");
        const QString gitDir = *folder + QStringLiteral("/.git");
        if (QFileInfo(worktrees).isDir())
            target = worktrees;
        else if (QFileInfo::exists(gitDir))
            target = gitDir;
    }
    // The project's branch row as well: a checkout made outside the window changes what
    // it names, and it would go on naming the old branch beside a list showing the new.
    FileTreeWatcher::follow(m_worktreesWatcher, target, this, [this] { refreshWorktreesEverything(); });
}

// Looks in the cached list, not in git: a path that is not listed there is no base worktree. It
// serves openSession(), which has just the path and must know whether sessions without a worktree
// belong to it.
bool QRVNSidebar::isBaseWorktree(const QString &path) const
{
    for (const WorktreeManager::Worktree &worktree : m_cachedWorktrees) {
        if (worktree.path == path)
            return !isAgentBranch(worktree.branch);
    }
    return false;
}

// Pairs each session with its position in the manager's full list, because that is what switchTo()
// and the menus take. Shells are left out but still counted: in the order shell, A, B, with B in
// the asked worktree, the pair is 2 and B. A session without a worktree is listed where isMain is
// true.
QList<QPair<int, Session *>> QRVNSidebar::sessionsForWorktree(const QString &path, bool isMain) const
{
    QList<QPair<int, Session *>> listed;
    SessionManager *manager = sessionManager();
    if (!manager)
        return listed;
    const QList<Session *> &sessions = manager->sessions();
    for (int index = 0; index < sessions.size(); ++index) {
        Session *session = sessions.at(index);
        if (session->agent().id() == kShellAgent)
            continue;
        const std::optional<QString> worktree = worktreeOf(session);
        if (worktree ? *worktree == path : isMain)
            listed.append({index, session});
    }
    return listed;
}

// One worktree's part of the signature: path, branch, in use, the change figures and its sessions.
// It decides which changes redraw the list, so something new that a row is to show must be added
// here too, or the row keeps its old look.
QString QRVNSidebar::worktreeSignature(const WorktreeManager::Worktree &worktree, bool inUse) const
{
    QStringList sessions;
    for (const auto &[index, session] : sessionsForWorktree(worktree.path, !isAgentBranch(worktree.branch)))
        sessions << sessionSignature(session);
    const auto stat = m_cachedDiffByPath.constFind(worktree.path);
    return worktree.path + QLatin1Char('|') + worktree.branch + QLatin1Char('|') + flag(inUse) + QLatin1Char('|')
        + statFigures(stat == m_cachedDiffByPath.cend() ? std::nullopt
                                                        : std::optional<WorktreeManager::BranchStat>(*stat))
        + QLatin1Char('|') + sessions.join(QLatin1Char(','));
}

// Rebuilds the list from the cached worktrees and the manager's present sessions, without asking
// git, which makes it cheap enough to call at each session notice.
void QRVNSidebar::renderWorktrees()
{
    SessionManager *manager = sessionManager();
    if (!manager)
        return;
    // Shells count here, although they get no row: a worktree with just a shell in it still reads
    // as "active".
    QSet<QString> inUse;
    for (const Session *session : manager->sessions()) {
        if (const std::optional<QString> worktree = worktreeOf(session))
            inUse.insert(*worktree);
    }
    QStringList installed;
    for (const auto &agent : installedAgents().filter(AgentRegistry::all()))
        installed << agent->id();
    HostProjectLink *link = manager->hostLink();

    // Without a repository the signature is the lone mark for none, so repeated refreshes of such
    // a folder end at the comparison. A repository without worktrees gives a longer text, which is
    // what lets its hint appear.
    QString signature = kNone;
    if (m_cachedIsRepo) {
        QStringList worktrees;
        for (const WorktreeManager::Worktree &worktree : std::as_const(m_cachedWorktrees))
            worktrees << worktreeSignature(worktree, inUse.contains(worktree.path));
        // Besides the worktrees this holds what the rows depend on indirectly: the host link and
        // the installed agents shape the menus, and the active position decides which session row
        // is highlighted.
        signature = QStringLiteral("host") + flag(link != nullptr) + QStringLiteral(";installed") + installed.join(QLatin1Char(','))
            + QStringLiteral(";active") + QString::number(manager->activeSessionIndex()) + QLatin1Char(';')
            + worktrees.join(QLatin1Char(';'));
    }
    if (signature == m_lastWorktreesSig)
        return;
    // Remembered before the rows are removed, so the early returns below for no repository and for
    // no worktrees count as drawn too.
    m_lastWorktreesSig = signature;
    m_worktreesStack->removeAllArrangedSubviews();
    if (!m_cachedIsRepo)
        return;
    if (m_cachedWorktrees.isEmpty()) {
        m_worktreesStack->addArrangedSubview(plainLabel(QStringLiteral("No worktrees — + to add"), 11, Theme::text3(),
                                                        m_worktreesStack));
        return;
    }

    for (const WorktreeManager::Worktree &worktree : std::as_const(m_cachedWorktrees)) {
        const bool agent = isAgentBranch(worktree.branch);
        // The label of a detached worktree also becomes the row's worktreeName, and with it the
        // name of a session opened by clicking that row.
        const QString label = worktree.branch.isEmpty() ? QStringLiteral("detached") : worktree.branch;
        const auto statIt = m_cachedDiffByPath.constFind(worktree.path);
        const std::optional<WorktreeManager::BranchStat> stat =
            statIt == m_cachedDiffByPath.cend() ? std::nullopt : std::optional<WorktreeManager::BranchStat>(*statIt);

        ClickableRowContent content;
        content.icon = QStringLiteral("arrow.triangle.branch");
        content.text = QStringLiteral("  ") + label;
        content.iconTint = Theme::branchColor(label);
        content.detailAccentColor = Theme::accent();
        const std::optional<WorktreeManager::SidebarSegments> segments =
            stat ? WorktreeManager::sidebarSegments(*stat) : std::nullopt;
        // Change figures win over the words. Without them a branch lacking the agent prefix reads
        // "current", an agent's branch with a session in it "active", and an idle agent's branch
        // shows nothing.
        if (segments) {
            content.detail = segments->total;
            content.detailAccent = segments->uncommitted;
        } else if (!agent) {
            content.detail = QStringLiteral("current");
        } else if (inUse.contains(worktree.path)) {
            content.detail = QStringLiteral("active");
        }
        ClickableRow *row = qrvnClickableRow(content, this, deferred(this, &QRVNSidebar::worktreeRowClicked),
                                             m_worktreesStack);

        // For branch fix, based on main, with 12 lines added and 3 deleted, 2 of the added ones
        // uncommitted, this reads "fix vs main: +12 −3" and on the next line "of which not
        // committed yet: +2 −0".
        QString toolTip = label;
        if (stat) {
            const auto base = m_cachedBaseByPath.constFind(worktree.path);
            toolTip += QLatin1Char(' ')
                + (base != m_cachedBaseByPath.cend() ? QStringLiteral("vs ") + *base
                                                     : QStringLiteral("(base unknown — uncommitted only)"))
                + QStringLiteral(": +") + QString::number(stat->total.insertions) + QStringLiteral(" −")
                + QString::number(stat->total.deletions) + QStringLiteral("\n  of which not committed yet: +")
                + QString::number(stat->uncommitted.insertions) + QStringLiteral(" −")
                + QString::number(stat->uncommitted.deletions);
        }
        if (link)
            toolTip += QLatin1Char('\n') + worktree.path;
        row->setToolTip(WindowText::plainToolTip(toolTip));
        row->worktreeName = label;
        row->worktreePath = worktree.path;
        row->isBaseWorktree = !agent;
        // A host's paths mean nothing to the local file manager, git or a new local session, so
        // linked windows get a menu of their own. The row is the menu's parent and takes it along
        // when the list is redrawn.
        attachMenu(row, link ? hostWorktreeMenu(worktree.path, row) : worktreeMenu(worktree, row));
        row->setFixedHeight(26);
        m_worktreesStack->addArrangedSubview(row);

        // The same question with the same main flag as in worktreeSignature(), so the rows drawn
        // are those that the signature described.
        for (const auto &[index, session] : sessionsForWorktree(worktree.path, !agent)) {
            ClickableRow *sessionRow = makeSessionRow(session, index);
            sessionRow->setFixedHeight(22);
            m_worktreesStack->addArrangedSubview(sessionRow);
        }
    }
}

// --- session rows ---

ClickableRow *QRVNSidebar::makeSessionRow(Session *session, int index)
{
    SessionManager *manager = sessionManager();
    const bool active = manager && manager->activeSessionIndex() == index;
    auto *row = new ClickableRow(this, deferred(this, &QRVNSidebar::sessionRowClicked), m_worktreesStack);
    // The position is stored on the row and read at the click, so it refers to the manager's list
    // as it was when the row was drawn.
    row->sessionIndex = index;
    if (active)
        WindowText::setBackground(row, Theme::surface2());

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(1, 0, 6, 0);
    layout->setSpacing(0);

    const QString marker = SessionTabLabel::markerPrefix(session->role(), session->isAuthStalled(),
                                                         session->hasUnrelayedNotice(), session->isRemote())
                               .trimmed();
    QLabel *markerLabel = plainLabel(marker, 10, Theme::text1(), row);
    markerLabel->setObjectName(QStringLiteral("marker"));
    markerLabel->setAlignment(Qt::AlignCenter);
    // An empty marker takes the same 15 points as a single one, which keeps dots and names in line
    // from row to row. Graphemes are counted, not UTF-16 units, since one emoji may consist of
    // several.
    markerLabel->setFixedWidth(GraphemeText::count(marker) <= 1 ? 15 : 30);
    layout->addWidget(markerLabel, 0, Qt::AlignVCenter);
    layout->addSpacing(2);

    const QColor stateColour = SessionTabLabel::stateColour(session->state());
    layout->addWidget(new StateDot(stateColour, row), 0, Qt::AlignVCenter);
    layout->addSpacing(6);

    // A role with a title shows that title; other sessions show their own name, shortened in the
    // middle to sessionNameLimit. The label may still cut its tail when the sidebar is narrow, and
    // the tooltip gets the full name.
    const QString name = SessionTabLabel::roleTitle(session->role())
                             .value_or(SessionTabLabel::truncatedMiddle(session->name(), sessionNameLimit));
    auto *nameLabel = new TailTruncatingLabel(row);
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setFont(WindowText::monospaced(11));
    // Hidden wins over active: a dismissed session stays dim even while it is the one being shown.
    WindowText::setTextColour(nameLabel, session->isDismissed() ? Theme::text3() : active ? Theme::text1() : Theme::text2());
    nameLabel->setText(name);
    nameLabel->setNaturalWidth(true);
    nameLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    nameLabel->setObjectName(QStringLiteral("name"));
    layout->addWidget(nameLabel, 1, Qt::AlignVCenter);
    layout->addSpacing(6);

    const QString status =
        SessionTabLabel::statusLabel(session->state(), session->isAuthStalled(), session->remoteLinkIfRemote());
    // A stalled sign-in turns the status red whatever the state is, while the dot keeps the
    // state's colour.
    QLabel *statusLabel = plainLabel(status, 9, session->isAuthStalled() ? Theme::red() : stateColour, row);
    statusLabel->setObjectName(QStringLiteral("status"));
    statusLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(statusLabel, 0, Qt::AlignVCenter);
    layout->addSpacing(6);

    QLabel *model = plainLabel(session->model().isEmpty() ? QStringLiteral("—") : session->model(), 9, Theme::text3(), row);
    model->setObjectName(QStringLiteral("model"));
    model->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(model, 0, Qt::AlignVCenter);

    QString toolTip = SessionTabLabel::tooltip(session->role(), session->name(), session->branch(),
                                               session->isAuthStalled(), session->remoteDescription());
    if (session->isDismissed())
        toolTip += QStringLiteral("\nHidden — still running, no tab. Click to bring it back.");
    // Names and branches are the agents' and the workers' to choose.
    row->setToolTip(WindowText::plainToolTip(toolTip));

    QMenu *menu = attachMenu(row, new QMenu(row));
    const auto addItem = [this, menu](const QString &title, const QVariant &payload,
                                      void (QRVNSidebar::*handler)(const QVariant &)) {
        addMenuItem(menu, title, payload, handler);
    };
    addItem(session->isDismissed() ? QStringLiteral("Show in Tab Strip") : QStringLiteral("Hide Tab"), index,
            &QRVNSidebar::toggleSessionVisibilityMenu);
    menu->addSeparator();
    addItem(QStringLiteral("Send Text…"), index, &QRVNSidebar::sendToSessionMenu);
    // Asks for the session's own worktree, not the host's word for it, because
    // broadcastWorktreeMenu() picks its targets by that same path. A session without one has no
    // such group and gets no item.
    if (const std::optional<QString> worktree = session->worktreePath())
        addItem(QStringLiteral("Send to All in Worktree…"), *worktree, &QRVNSidebar::broadcastWorktreeMenu);
    // Restarting makes sense just for an orchestrator that still runs. The item carries no
    // payload, so it is connected here and not through addMenuItem(), but queued for the same
    // reason.
    if (session->role() == SessionRole::orchestrator && session->state() != SessionState::exited) {
        menu->addSeparator();
        QAction *restart = menu->addAction(QStringLiteral("Restart Crown…"));
        connect(restart, &QAction::triggered, this, [this] { restartCrownMenu(); }, Qt::QueuedConnection);
    }
    return row;
}

void QRVNSidebar::sessionRowClicked(ClickableRow *sender)
{
    SessionManager *manager = sessionManager();
    if (!sender || !sender->sessionIndex || !manager)
        return;
    manager->switchTo(*sender->sessionIndex);
}

void QRVNSidebar::toggleSessionVisibilityMenu(const QVariant &payload)
{
    SessionManager *manager = sessionManager();
    const std::optional<int> index = indexPayload(payload);
    // The position was put in the menu when the row was drawn, and sessions may have closed since,
    // so it is checked against the present list.
    if (!manager || !index || *index < 0 || *index >= manager->sessions().size())
        return;
    Session *session = manager->sessions().at(*index);
    if (session->isDismissed())
        manager->undismissSession(session->id());
    else
        manager->dismissSession(session->id());
}

void QRVNSidebar::sendToSessionMenu(const QVariant &payload)
{
    SessionManager *manager = sessionManager();
    const std::optional<int> index = indexPayload(payload);
    if (!manager || !index || *index < 0 || *index >= manager->sessions().size())
        return;
    promptSend({*index}, manager->sessions().at(*index)->name());
}

void QRVNSidebar::broadcastWorktreeMenu(const QVariant &payload)
{
    SessionManager *manager = sessionManager();
    if (!manager || payload.typeId() != QMetaType::QString)
        return;
    const QString path = payload.toString();
    QList<int> targets;
    const QList<Session *> &sessions = manager->sessions();
    for (int index = 0; index < sessions.size(); ++index) {
        const Session *session = sessions.at(index);
        // Shells would run the text as a command and exited sessions cannot read it, so both are
        // passed over. A session without a worktree has no path to equal this one. If nobody is
        // left, promptSend() returns without a sheet.
        if (session->worktreePath() == path && session->agent().id() != kShellAgent
            && session->state() != SessionState::exited)
            targets << index;
    }
    promptSend(targets, QStringLiteral("all in ") + lastPathComponent(path));
}

void QRVNSidebar::restartCrownMenu()
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(this))
        controller->restartCrown()->begin();
}

// Asks for a text and sends it to the sessions at the given positions; both the single and the
// group item end here. No positions means no sheet.
void QRVNSidebar::promptSend(const QList<int> &indices, const QString &targetLabel)
{
    SessionManager *manager = sessionManager();
    if (indices.isEmpty() || !manager)
        return;
    // The targets are the sessions on these positions now: a tab closed or moved while the
    // sheet is open never receives a text meant for another.
    QList<QUuid> targets;
    for (const int index : indices) {
        if (index >= 0 && index < manager->sessions().size())
            targets << manager->sessions().at(index)->id();
    }
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Send to ") + targetLabel;
    alert.informativeText = indices.size() == 1
        ? QStringLiteral("Send this text:")
        : QStringLiteral("Send this text to ") + QString::number(indices.size()) + QStringLiteral(" agents:");
    alert.buttons = {QStringLiteral("Send"), QStringLiteral("Cancel")};
    alert.cancelButton = 1;
    alert.field = DialogPresenter::Alert::TextField{QString(), QStringLiteral("message…"), 260, 24};

    QPointer<QRVNSidebar> weak(this);
    // The sheet answers later, when the sidebar or the window's sessions may be gone, so both are
    // held weakly and tested in the callback.
    QPointer<SessionManager> weakManager(manager);
    DialogPresenter::shared().showFieldSheet(
        alert, window(), [weak, weakManager, targets](const DialogPresenter::FieldAnswer &answer) {
            // Button 0 is Send, by its place in the buttons list. An empty text is treated like a
            // cancel.
            if (!weak || !weakManager || answer.button != 0 || answer.text.isEmpty())
                return;
            for (const QUuid &id : targets) {
                // Looked up again by id at the time of sending: a session closed while the sheet
                // was open is not found and is skipped, and the others still get the text.
                if (Session *session = weakManager->sessionWithId(id))
                    session->sendText(answer.text, true);
            }
        });
}

// --- worktree rows ---

namespace {
std::optional<WorktreeAgentTarget> agentPayload(const QVariant &value)
{
    // The cast below does no checking of its own, so the stored type must be this exact one;
    // another payload gives no value.
    if (value.typeId() != qMetaTypeId<WorktreeAgentTarget>())
        return std::nullopt;
    // value<T>() needs a default-constructed T, which a target never is.
    return *static_cast<const WorktreeAgentTarget *>(value.constData());
}
}

InstalledAgentsCache &QRVNSidebar::installedAgents() const
{
    // A cache set on the sidebar wins over the shared one; rendering and the menus both ask here,
    // so they agree on which agents are installed.
    return m_installedAgents ? *m_installedAgents : InstalledAgentsCache::shared();
}

void QRVNSidebar::setBeepForTesting(std::function<void()> hook)
{
    SystemBeep::setForTesting(std::move(hook));
}

// An item may rebuild the list, deleting its row and menu: it acts after the menu has
// finished, on its payload alone.
QAction *QRVNSidebar::addMenuItem(QMenu *menu, const QString &title, const QVariant &payload,
                                  void (QRVNSidebar::*handler)(const QVariant &))
{
    QAction *item = menu->addAction(title);
    item->setData(payload);
    // The queued connection delays the handler until control is back in the event loop. The
    // payload is copied into the connection, so it does not matter that the item it came from may
    // be deleted by then.
    connect(item, &QAction::triggered, this, [this, payload, handler] { (this->*handler)(payload); },
            Qt::QueuedConnection);
    return item;
}

// Builds the menu of a local worktree row: sessions to open, one item for each installed agent and
// each one fit to orchestrate, then the folder's items and, for agent branches, merging and
// removal. The installed agents are part of the list signature, so a change there builds the menu
// anew.
QMenu *QRVNSidebar::worktreeMenu(const WorktreeManager::Worktree &worktree, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const auto addItem = [this, menu](const QString &title, const QVariant &payload,
                                      void (QRVNSidebar::*handler)(const QVariant &)) {
        return addMenuItem(menu, title, payload, handler);
    };
    const QString &path = worktree.path;
    addItem(QStringLiteral("Open Session Here"), path, &QRVNSidebar::openWorktreeSession);
    InstalledAgentsCache &installed = installedAgents();
    for (const auto &agent : installed.filter(AgentRegistry::all())) {
        QAction *item = addItem(QStringLiteral("New ") + agent->displayName() + QStringLiteral(" Session Here"),
                                QVariant::fromValue(WorktreeAgentTarget(path, agent->id())),
                                &QRVNSidebar::newAgentInWorktree);
        item->setIcon(AgentIcons::mark(agent->markStyle(), agent->accentColor(), 18).toIcon());
    }
    const auto crownable = installed.filter(AgentRegistry::crownable());
    for (const auto &agent : crownable) {
        // The agent's name is needed just when there is a choice: with one candidate the item
        // reads "New Orchestrator Here", with two each title names its agent.
        const QString title = crownable.size() == 1
            ? QStringLiteral("New Orchestrator Here")
            : QStringLiteral("New ") + agent->displayName() + QStringLiteral(" Orchestrator Here");
        QAction *item = addItem(title, QVariant::fromValue(WorktreeAgentTarget(path, agent->id())),
                                &QRVNSidebar::newOrchestratorInWorktree);
        item->setIcon(AgentIcons::crown().toIcon());
    }
    menu->addSeparator();
    addItem(QStringLiteral("Show in File Manager"), path, &QRVNSidebar::showWorktreeInFinder);
    addItem(QStringLiteral("Copy Path"), path, &QRVNSidebar::copyWorktreePath);
    SessionManager *manager = sessionManager();
    const std::optional<QString> projectDir = manager ? manager->projectDir() : std::nullopt;
    // Merging and removing need a repository root to work from, hence the project folder. Other
    // branches get none of these items, so the project's own checkout cannot be removed from here.
    if (isAgentBranch(worktree.branch) && projectDir) {
        menu->addSeparator();
        // "&&": a single "&" would make the next letter a shortcut and vanish.
        addItem(QStringLiteral("Review && Merge…"), path, &QRVNSidebar::reviewMergeMenu);
        addItem(QStringLiteral("Create PR…"), path, &QRVNSidebar::createPRMenu);
        const WorktreeRemovalRequest request{
            path, *projectDir, worktree.branch.isEmpty() ? std::nullopt : std::optional<QString>(worktree.branch)};
        addItem(QStringLiteral("Remove Worktree"), QVariant::fromValue(request), &QRVNSidebar::removeWorktreeFromMenu);
    }
    return menu;
}

// Both items share their handlers with the local menu. openSession() sees the host link by itself
// and then just shows a session that exists, without starting one.
QMenu *QRVNSidebar::hostWorktreeMenu(const QString &path, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    for (const auto &[title, handler] :
         {std::pair{QStringLiteral("Show Its Session"), &QRVNSidebar::openWorktreeSession},
          std::pair{QStringLiteral("Copy Path on Host"), &QRVNSidebar::copyWorktreePath}})
        addMenuItem(menu, title, path, handler);
    return menu;
}

void QRVNSidebar::worktreeRowClicked(ClickableRow *sender)
{
    if (!sender || !sender->worktreePath)
        return;
    // A click passes the row's label as the name for a new session, while the menu item passes
    // none, so a session opened from the menu is named after the folder.
    openSession(*sender->worktreePath, sender->worktreeName);
}

void QRVNSidebar::openWorktreeSession(const QVariant &payload)
{
    if (const std::optional<QString> path = MenuPayload::path(payload))
        openSession(*path, std::nullopt);
}

// Shows the first session working in the worktree and, in a local project, starts one with the
// default agent when there is none.
void QRVNSidebar::openSession(const QString &path, const std::optional<QString> &name)
{
    SessionManager *manager = sessionManager();
    if (!manager)
        return;
    const QList<Session *> &sessions = manager->sessions();
    if (manager->hostLink()) {
        const bool base = isBaseWorktree(path);
        for (int index = 0; index < sessions.size(); ++index) {
            const Session *session = sessions.at(index);
            if (session->agent().id() == kShellAgent)
                continue;
            const std::optional<QString> worktree = worktreeOf(session);
            // The host's main worktree also takes sessions that name no worktree, as the list
            // draws them under it. Without this a click on that row could beep although a session
            // is shown right below.
            if (worktree == path || (base && !worktree)) {
                manager->switchTo(index);
                return;
            }
        }
        // A linked window does not start sessions from here, so the beep is the answer when there
        // is nothing to show.
        SystemBeep::play();
        return;
    }
    for (int index = 0; index < sessions.size(); ++index) {
        // Shells are not skipped here, unlike in the host's case: a shell opened in this worktree
        // is shown rather than a second session started.
        if (sessions.at(index)->worktreePath() == path) {
            manager->switchTo(index);
            return;
        }
    }
    QRVNWindowController *controller = QRVNWindowController::forWindow(this);
    QRVNTerminalPane *pane = controller ? controller->terminalPane() : nullptr;
    if (!pane)
        return;
    pane->createSessionStep(AgentRegistry::defaultProvider(), SessionRole::plain,
                            name ? *name : lastPathComponent(path), path);
}

void QRVNSidebar::newAgentInWorktree(const QVariant &payload)
{
    const std::optional<WorktreeAgentTarget> target = agentPayload(payload);
    QRVNWindowController *controller = QRVNWindowController::forWindow(this);
    QRVNTerminalPane *pane = controller ? controller->terminalPane() : nullptr;
    if (!target || !pane)
        return;
    pane->createSessionStep(AgentRegistry::provider(target->agentID()), SessionRole::plain, std::nullopt,
                            target->path());
}

void QRVNSidebar::newOrchestratorInWorktree(const QVariant &payload)
{
    const std::optional<WorktreeAgentTarget> target = agentPayload(payload);
    // The agent is checked again although the menu listed just crownable ones, as the payload is
    // all that this handler relies on.
    if (!target || !AgentRegistry::provider(target->agentID())->canBeCrowned())
        return;
    QRVNWindowController *controller = QRVNWindowController::forWindow(this);
    if (!controller || !controller->terminalPane())
        return;
    // The pane reveals a crown running anywhere in the window, keeps one request at a time
    // and offers the past crown conversations of this worktree.
    controller->terminalPane()->newOrchestratorSession(target->agentID(), target->path());
}

void QRVNSidebar::showWorktreeInFinder(const QVariant &payload)
{
    if (const std::optional<QString> path = MenuPayload::path(payload))
        UrlOpener::shared().reveal(*path);
}

void QRVNSidebar::copyWorktreePath(const QVariant &payload)
{
    MenuPayload::copyPath(payload);
}

// Opens the review for the branch that the worktree is on now. It is read again in the background
// rather than taken from the row, whose label may be older. If no branch is found, nothing opens.
void QRVNSidebar::reviewMergeMenu(const QVariant &payload)
{
    const std::optional<QString> path = MenuPayload::path(payload);
    SessionManager *manager = sessionManager();
    if (!path || !manager || !manager->projectDir())
        return;
    // Copied now, because the project folder could change while the branch is being read, and the
    // merge belongs to the project the menu was opened in.
    const QString root = *manager->projectDir();
    const QString worktree = *path;
    readInBackground<std::optional<QString>>(
        this, [worktree] { return WorktreeManager::shared().detectDefaultBranch(worktree); },
        [worktree, root](QRVNSidebar *sidebar, const std::optional<QString> &branch) {
            QRVNWindowController *controller = QRVNWindowController::forWindow(sidebar);
            if (!branch || !controller)
                return;
            controller->reviewAndMerge(worktree, *branch, root);
        });
}

void QRVNSidebar::createPRMenu(const QVariant &payload)
{
    // The pull request is made from the review panel's own button.
    reviewMergeMenu(payload);
}

namespace {
struct UnmergedCount
{
    // No value means that the count could not be made, for one because no base was found; that is
    // different from 0, where the branch has nothing the base lacks.
    std::optional<qint64> count;
    QString base;
};
}

void QRVNSidebar::removeWorktreeFromMenu(const QVariant &payload)
{
    if (payload.typeId() != qMetaTypeId<WorktreeRemovalRequest>())
        return;
    const WorktreeRemovalRequest request = payload.value<WorktreeRemovalRequest>();
    // Without a branch there is nothing to delete besides the folder, so there are no commits to
    // count and the question can come at once.
    if (!request.branch) {
        confirmRemoval(request, std::nullopt, QString());
        return;
    }
    // The alert is the only warning before the branch goes: it tells what would be lost.
    readInBackground<UnmergedCount>(
        this,
        [request] {
            WorktreeManager &git = WorktreeManager::shared();
            // The base recorded for this worktree comes first, since the branch may have been
            // started from something else than the main checkout's branch. That one is the
            // fallback.
            std::optional<QString> base = git.recordedBaseBranch(request.repoRoot, request.path);
            if (!base)
                base = git.detectDefaultBranch(request.repoRoot);
            if (!base)
                return UnmergedCount{};
            return UnmergedCount{WorktreeManager::commitsNotIn(*request.branch, *base, request.repoRoot), *base};
        },
        [request](QRVNSidebar *sidebar, const UnmergedCount &unmerged) {
            sidebar->confirmRemoval(request, unmerged.count, unmerged.base);
        });
}

// Asks before anything is touched, and lists what would be lost: uncommitted changes, the running
// sessions by name, and commits that the base lacks.
void QRVNSidebar::confirmRemoval(const WorktreeRemovalRequest &request, std::optional<qint64> unmerged,
                                 const QString &base)
{
    QWidget *sheetWindow = window();
    if (!sheetWindow)
        return;
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Remove Worktree?");
    alert.informativeText = QStringLiteral("This removes the worktree at:\n") + request.path
        + QStringLiteral("\n\nAny uncommitted changes will be lost.");
    // Removing ends the sessions working there, which the owner should know by name.
    if (SessionManager *manager = sessionManager()) {
        QList<Session *> inWorktree;
        for (Session *session : manager->sessions()) {
            if (session->worktreePath() == request.path)
                inWorktree << session;
        }
        if (const QList<Session *> live = LiveSessions::agentsIn(inWorktree); !live.isEmpty())
            alert.informativeText += QLatin1Char(' ') + LiveSessions::endingText(live);
    }
    // With 3 such commits the text gains a warning and the box for deleting the branch starts
    // unticked; with 0 there is no warning, and for an agent's branch the box starts ticked.
    const bool hasUnmerged = request.branch && unmerged && *unmerged > 0;
    if (hasUnmerged)
        alert.informativeText += QStringLiteral("\n\n") + QString::number(*unmerged) + QStringLiteral(" commits on ")
            + *request.branch + QStringLiteral(" are not in ") + base
            + QStringLiteral("; deleting the branch loses them.");
    alert.style = DialogPresenter::Style::warning;
    alert.buttons = {QStringLiteral("Remove"), QStringLiteral("Cancel")};
    alert.cancelButton = 1;
    if (request.branch)
        alert.checkbox = DialogPresenter::Alert::CheckBox{QStringLiteral("Also delete branch ") + *request.branch,
                                                          isAgentBranch(*request.branch) && !hasUnmerged};
    QPointer<QRVNSidebar> self(this);
    DialogPresenter::shared().showFieldSheet(alert, sheetWindow, [self, request](const DialogPresenter::FieldAnswer &answer) {
        if (!self || answer.button != 0)
            return;
        // Just a ticked box hands the branch on; without it the worktree goes and the branch
        // stays.
        self->removeWorktree(request, request.branch && answer.checked ? request.branch : std::nullopt);
    });
}

namespace {
struct RemovalOutcome
{
    std::optional<WorktreeError> removal;
    std::optional<QString> branchError;
};
}

// Works in a fixed order: close the sessions, hide the row, let git remove the folder, delete the
// branch if asked, then show a failure and refresh. There is no question here; confirmRemoval()
// has asked already.
void QRVNSidebar::removeWorktree(const WorktreeRemovalRequest &request, const std::optional<QString> &branchToDelete)
{
    // Every session working in the folder goes before git deletes it, by id: each closing
    // shifts the positions of those after it.
    if (SessionManager *manager = sessionManager()) {
        QList<QUuid> inWorktree;
        for (const Session *session : manager->sessions()) {
            if (session->worktreePath() == request.path)
                inWorktree << session->id();
        }
        for (const QUuid &id : std::as_const(inWorktree)) {
            // With sessions at 1 and 2 to close, closing 1 moves the other to 1, so the position
            // is looked up anew for each id. An id that is gone gives a null session, which is
            // found at -1 and skipped.
            const qsizetype index = manager->sessions().indexOf(manager->sessionWithId(id));
            if (index >= 0)
                manager->closeSession(index);
        }
    }
    // Hides the row at once while git still works. It has to come before the refresh, which copies
    // this set for its read.
    pendingRemovals.insert(request.path);
    refreshWorktreesList();
    readInBackground<RemovalOutcome>(
        this,
        [request, branchToDelete] {
            RemovalOutcome outcome;
            outcome.removal = WorktreeManager::shared().removeWorktree(request.repoRoot, request.path);
            // The branch waits for the folder, because git refuses to delete a branch that a
            // worktree has checked out. If the removal failed, the branch is left alone.
            if (!outcome.removal && branchToDelete)
                outcome.branchError = WorktreeManager::shared().deleteBranch(*branchToDelete, request.repoRoot);
            return outcome;
        },
        [request](QRVNSidebar *sidebar, const RemovalOutcome &outcome) {
            // Taken out whatever the outcome was, and before the last refresh: after a failure the
            // worktree still exists, and its row must return.
            sidebar->pendingRemovals.remove(request.path);
            DialogPresenter::Alert alert;
            if (outcome.removal) {
                alert.message = QStringLiteral("Remove Failed");
                alert.informativeText = outcome.removal->localizedDescription();
            } else if (outcome.branchError) {
                alert.message = QStringLiteral("Branch Not Deleted");
                alert.informativeText =
                    QStringLiteral("The worktree was removed, but its branch could not be deleted:\n\n") + *outcome.branchError;
            }
            // A success sets no message, so the empty text means that there is nothing to tell.
            if (!alert.message.isEmpty())
                DialogPresenter::shared().runAlert(alert, sidebar->window());
            sidebar->refreshWorktreesList();
            // Tells the rest of the window as well as this list, whose own observer redraws from
            // the cache; the refresh above brings the new listing when its read is done.
            NotificationCenter::defaultCenter().post(Session::sessionsDidChange, sidebar->sessionManager());
        });
}

// --- header buttons ---

void QRVNSidebar::newWorktreeClicked()
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(this))
        controller->promptNewWorktreeSession();
}

void QRVNSidebar::newProjectClicked()
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(this))
        controller->promptOpenProject();
}

void QRVNSidebar::openProjectClicked()
{
    // A sidebar outside a project window does nothing, although the launcher itself belongs to the
    // application and not to the window.
    if (!QRVNWindowController::forWindow(this))
        return;
    if (QRVNAppDelegate *delegate = QRVNAppDelegate::shared())
        delegate->presentLauncher();
}

#include "moc_QRVNSidebar.cpp"
