/*
 * Builds the window's bottom bar and keeps its branch, session count, model, inbox, microphone,
 * memory and usage displays current. Notifications and two timers lead into refresh methods that
 * reread the window's session manager or the shared services, so the bar holds little state
 * besides what was last drawn. Branch questions leave the main thread: a worker runs git, and the
 * answer returns through the main queue, where it is dropped if the bar is gone or a newer
 * question was asked. The widgets must exist before any handler runs, because the handlers use
 * them unchecked.
 */
#include "QRVNStatusBar.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentProvider.h"
#include "AppSettings.h"
#include "BranchSwitcher.h"
#include "GitRunner.h"
#include "GraphemeText.h"
#include "OwnWindow.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ProcessMemory.h"
#include "QRVNClickableRow.h"
#include "QRVNFeedbackWindow.h"
#include "QRVNInbox.h"
#include "QRVNSettingsWindow.h"
#include "QRVNUsageStatusView.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "ScreenFit.h"
#include "Session.h"
#include "SessionManager.h"
#include "Theme.h"
#include "VoiceManager.h"
#include "WindowText.h"
#include "WorktreeManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {
// Polling covers changes that post no notification, such as a checkout typed in a terminal, so the
// branch shown normally catches up within about 5 s plus the time git takes.
constexpr int kRefreshMs = 5000;
constexpr int kMemoryMs = 2000;
// The count label is not kept in a member: buildUI() gives it this name and sessionCountLabel()
// finds it by the same name, so both have to use the constant.
const QString kSessionCountName = QStringLiteral("sessionCount");

// Keeps the badge on the button's corner wherever the layout puts the button.
class BadgeFollower : public QObject
{
public:
    BadgeFollower(QObject *parent, std::function<void()> place)
        : QObject(parent), m_place(std::move(place))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Move and Resize follow the layout's passes; Show covers the button coming back after the
        // inbox was switched off and on.
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
            m_place();
        // False lets the button handle the event itself; true would swallow its own resize and
        // show handling.
        return false;
    }

private:
    std::function<void()> m_place;
};

// The branch name answers a click like a button, without looking like one.
class ClickableLabel : public QLabel
{
public:
    ClickableLabel(const QString &text, std::function<void()> clicked, QWidget *parent)
        : QLabel(text, parent), m_clicked(std::move(clicked))
    {
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acting on release inside the label lets the owner cancel by dragging off it before
        // letting go, as with a real button. Both the position and rect() are in the label's own
        // coordinates.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_clicked();
    }

private:
    std::function<void()> m_clicked;
};

QLabel *mono(const QString &text, QWidget *parent)
{
    QLabel *label = WindowText::label(text, WindowText::monospaced(11), Theme::text3(), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// An unknown symbol gives a null pixmap, which leaves the label blank but still at its fixed size,
// so the layout does not shift.
QPixmap symbolPixmap(const QString &name, const QColor &tint, qreal side)
{
    const AgentIcon icon = AgentIcons::symbolImage(name, tint, side);
    return icon.isNull() ? QPixmap() : icon.toIcon().pixmap(QSize(int(side), int(side)));
}


// One reader serves every bar in the process. It starts empty, and refreshMemory() takes an empty
// reader to mean the real process footprint.
QRVNStatusBar::MemoryReader &memoryReader()
{
    static QRVNStatusBar::MemoryReader reader;
    return reader;
}

// Branch questions have threads of their own. In the shared pool, as wide as the
// machine's cores, two questions held up by a slow git (each for up to the 5 s a status
// query is given) kept a two-core machine's next tab waiting for its branch, and every
// other task of the pool with it.
QThreadPool &branchQueries()
{
    // The pool is held by pointer and not deleted, so its threads are not torn down during static
    // destruction; the post routine below waits for them instead. That routine calls
    // branchQueries() again, which works because it runs long after this initializer has finished.
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        // With two questions stuck on a slow git, six threads are still free for the next ones;
        // beyond eight, questions queue.
        created->setMaxThreadCount(8);
        // Drained where the application drains the shared pool: an answer late for
        // a quitting application still finds the main queue there.
        qAddPostRoutine([] { branchQueries().waitForDone(); });
        return created;
    }();
    return *pool;
}

// The branch git names for the folder's HEAD ("HEAD" when detached); "main" whenever
// git cannot tell: not started, failed, timed out or silent. Blocks its thread.
QString branchOf(const QString &folder)
{
    // The folder goes in through -C, so the answer does not depend on the application's current
    // directory. A repository without a commit cannot resolve HEAD, fails here and is shown as
    // "main".
    const ProcessRunner::Result r =
        GitRunner::run({QStringLiteral("-C"), folder, QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"),
                        QStringLiteral("HEAD")},
                       GitRunner::Limit::status);
    const QString branch = r.stdOut.trimmed();
    // The timeout is tested apart from the exit code, so output from a run that was cut short is
    // not taken for a branch name.
    if (r.exitCode != 0 || r.timedOut || branch.isEmpty())
        return QStringLiteral("main");
    return branch;
}
}

// buildUI() precedes the observers and timers because their handlers dereference the widgets. The
// two calls at the end fill the inbox and the model; the branch and session count keep their
// placeholders, "main" and "0 sessions", until the first refresh().
QRVNStatusBar::QRVNStatusBar(QWidget *parent)
    : QWidget(parent)
{
    m_inbox = new QRVNInbox(this);
    // The list grabs pointer and keys while open: once the owner picked a session in
    // another window, it must not stay in the way.
    connect(m_inbox, &QRVNInbox::sessionShown, m_inbox, &QWidget::close);
    // The meters draw light text for this dark bar.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Theme::surface1());
    setPalette(dark);
    // A plain child widget does not paint its palette's window colour unless this is set, so the
    // dark colour above would have no effect without it.
    setAutoFillBackground(true);
    buildUI();

    NotificationCenter &centre = NotificationCenter::defaultCenter();
    // Observers are registered without a sender, so each post is matched against this bar's window
    // when it arrives. Without the test, a session change in one window would make every other
    // window's bar run git as well.
    const auto own = [this](void (QRVNStatusBar::*handler)()) {
        return [this, handler](const Notification &note) {
            if (OwnWindow::isOwn(this, note.object))
                (this->*handler)();
        };
    };
    // For state shared by the whole application, where the posting object does not matter: voice,
    // the model catalogue and the inbox.
    const auto any = [this](void (QRVNStatusBar::*handler)()) {
        return [this, handler](const Notification &) { (this->*handler)(); };
    };
    centre.addObserver(Session::sessionListDidChange, nullptr, this, own(&QRVNStatusBar::refresh));
    centre.addObserver(Session::activeSessionDidChange, nullptr, this, own(&QRVNStatusBar::refresh));
    centre.addObserver(HostWorkspaceMirror::didChange, nullptr, this, own(&QRVNStatusBar::refresh));
    centre.addObserver(Session::sessionUsageDidChange, nullptr, this, own(&QRVNStatusBar::updateModel));
    centre.addObserver(VoiceManager::voiceListeningDidChange, nullptr, this, any(&QRVNStatusBar::refreshMic));
    centre.addObserver(QString::fromLatin1(ModelCatalog::didChangeNotification), nullptr, this,
                       any(&QRVNStatusBar::updateModel));
    // The inbox spans every window, so posts from any of them count.
    centre.addObserver(Session::sessionsDidChange, nullptr, this, any(&QRVNStatusBar::updateInbox));
    centre.addObserver(AppSettings::inboxEnabledDidChange, nullptr, this, any(&QRVNStatusBar::updateInbox));

    // Children of the bar: they stop with it, so a tick never reaches a bar that is gone.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(kRefreshMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &QRVNStatusBar::refresh);
    m_refreshTimer->start();
    m_memTimer = new QTimer(this);
    m_memTimer->setInterval(kMemoryMs);
    connect(m_memTimer, &QTimer::timeout, this, &QRVNStatusBar::refreshMemory);
    m_memTimer->start();

    updateInbox();
    updateModel();
}

QRVNStatusBar::~QRVNStatusBar()
{
    // The observers hold a bare pointer to the bar, so one left registered would be called on a
    // destroyed object at the next post.
    NotificationCenter::defaultCenter().removeObservers(this);
}

void QRVNStatusBar::buildUI()
{
    // The 1-point line along the top edge.
    m_topLine = new QWidget(this);
    m_topLine->setObjectName(QStringLiteral("topLine"));
    WindowText::setBackground(m_topLine, Theme::surface3());
    m_topLine->setGeometry(0, 0, width(), 1);
    // The line lies over the bar's top row, outside the layout; without this it would take the
    // clicks that land there.
    m_topLine->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    // Gaps are explicit spacers instead of layout spacing. A spacer stays when the widget beside
    // it hides: with the model button hidden, its 16 and 14 remain as a gap of 30 between the
    // count and the feedback button.
    layout->setSpacing(0);

    m_settingsButton = imageButton(QStringLiteral("gearshape"), QStringLiteral("Settings"), QStringLiteral("Settings"),
                                   13, QStringLiteral("settingsButton"), &QRVNStatusBar::settingsClicked);
    layout->addWidget(m_settingsButton);
    layout->addSpacing(10);

    m_branchIcon = new QLabel(this);
    m_branchIcon->setObjectName(QStringLiteral("branchIcon"));
    m_branchIcon->setFixedSize(12, 12);
    // Remembers the colour the icon was drawn in, so that showBranch() can tell whether it has to
    // be drawn again.
    m_branchTint = Theme::text3();
    m_branchIcon->setPixmap(symbolPixmap(QStringLiteral("arrow.triangle.branch"), m_branchTint, 12));
    layout->addWidget(m_branchIcon);
    layout->addSpacing(4);

    m_branchLabel = new ClickableLabel(QStringLiteral("main"), [this] { branchClicked(); }, this);
    m_branchLabel->setObjectName(QStringLiteral("branchLabel"));
    // Git allows characters such as < and & in branch names; plain text shows them as they are
    // instead of letting the label read them as markup.
    m_branchLabel->setTextFormat(Qt::PlainText);
    m_branchLabel->setFont(WindowText::monospaced(11));
    WindowText::setTextColour(m_branchLabel, Theme::text3());
    m_branchLabel->setToolTip(QStringLiteral("Switch branch"));
    layout->addWidget(m_branchLabel);
    layout->addSpacing(16);

    QLabel *count = mono(QStringLiteral("0 sessions"), this);
    count->setObjectName(kSessionCountName);
    layout->addWidget(count);
    layout->addSpacing(16);

    m_modelButton = new QPushButton(this);
    m_modelButton->setObjectName(QStringLiteral("modelButton"));
    m_modelButton->setFlat(true);
    // Without a focus policy a click leaves the keyboard where it was, so typing goes on in the
    // session.
    m_modelButton->setFocusPolicy(Qt::NoFocus);
    m_modelButton->setFont(WindowText::monospaced(11));
    m_modelButton->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                                     .arg(Theme::text2().name(QColor::HexArgb)));
    m_modelButton->setToolTip(QStringLiteral("Switch model for the active session"));
    connect(m_modelButton, &QPushButton::clicked, this, &QRVNStatusBar::modelClicked);
    layout->addWidget(m_modelButton);
    layout->addSpacing(14);

    m_feedbackButton = imageButton(QStringLiteral("bubble.left"), QStringLiteral("Feedback"),
                                   QStringLiteral("Send feedback"), 15, QStringLiteral("feedbackBtn"),
                                   &QRVNStatusBar::feedbackClicked);
    layout->addWidget(m_feedbackButton);
    layout->addSpacing(14);

    m_inboxButton = new QToolButton(this);
    m_inboxButton->setObjectName(QStringLiteral("inboxButton"));
    m_inboxButton->setAutoRaise(true);
    m_inboxButton->setFixedSize(15, 13);
    m_inboxButton->setIconSize(QSize(13, 13));
    m_inboxButton->setAccessibleName(QStringLiteral("Inbox"));
    m_inboxButton->setToolTip(QStringLiteral("Inbox \u2014 who needs attention"));
    m_inboxButton->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    connect(m_inboxButton, &QToolButton::clicked, this, &QRVNStatusBar::inboxClicked);
    layout->addWidget(m_inboxButton);

    m_inboxBadge = new QLabel(this);
    m_inboxBadge->setObjectName(QStringLiteral("inboxBadge"));
    m_inboxBadge->setTextFormat(Qt::PlainText);
    m_inboxBadge->setAlignment(Qt::AlignCenter);
    m_inboxBadge->setFont(WindowText::monospaced(8, QFont::Bold));
    m_inboxBadge->setFixedHeight(12);
    m_inboxBadge->setMinimumWidth(12);
    // The badge overlaps the button's corner, and a click on that part has to reach the button
    // underneath.
    m_inboxBadge->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_inboxBadge->hide();
    // Installed after the badge is made, since placeBadge() uses both widgets. The badge is not in
    // the layout, so nothing else moves it along with the button.
    m_inboxButton->installEventFilter(new BadgeFollower(this, [this] { placeBadge(); }));

    // Takes up the free width: what was added before stays at the left edge, what follows at the
    // right.
    layout->addStretch(1);

    m_micIndicator = new QLabel(this);
    m_micIndicator->setObjectName(QStringLiteral("micIndicator"));
    m_micIndicator->setFixedSize(14, 14);
    m_micIndicator->setPixmap(symbolPixmap(QStringLiteral("mic.fill"), Theme::green(), 14));
    m_micIndicator->setAccessibleName(QStringLiteral("Microphone"));
    // Stays hidden until refreshMic() runs, on a listening change or from setVoiceManager().
    m_micIndicator->hide();
    layout->addWidget(m_micIndicator);
    layout->addSpacing(12);

    m_memoryIcon = new QLabel(this);
    m_memoryIcon->setObjectName(QStringLiteral("memoryIcon"));
    m_memoryIcon->setFixedSize(13, 12);
    m_memoryIcon->setAlignment(Qt::AlignCenter);
    m_memoryIcon->setPixmap(symbolPixmap(QStringLiteral("memorychip"), Theme::text3(), 12));
    m_memoryIcon->setAccessibleName(QStringLiteral("Memory"));
    layout->addWidget(m_memoryIcon);
    layout->addSpacing(5);

    m_memLabel = mono(QStringLiteral("0 MB"), this);
    m_memLabel->setObjectName(QStringLiteral("memLabel"));
    m_memLabel->setToolTip(QStringLiteral("App memory use"));
    layout->addWidget(m_memLabel);
    layout->addSpacing(14);

    m_usage = new QRVNUsageStatusView(this);
    layout->addWidget(m_usage);
    layout->addSpacing(14);

    // The key is the one the main menu's Quick Workspace item carries.
    m_quickWorkspaceButton = imageButton(QStringLiteral("terminal"), QStringLiteral("Quick Workspace"),
                                         QStringLiteral("Quick Workspace (Ctrl+Shift+Alt+A)"), 15,
                                         QStringLiteral("quickWorkspaceButton"), &QRVNStatusBar::quickWorkspaceClicked);
    layout->addWidget(m_quickWorkspaceButton);

    // Runs once everything has been added. Spacers have no widget and are skipped; the top line
    // and the badge are not layout items and keep their own geometry.
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget *item = layout->itemAt(i)->widget())
            layout->setAlignment(item, Qt::AlignVCenter);
    }
}

QPushButton *QRVNStatusBar::imageButton(const QString &symbol, const QString &description, const QString &toolTip,
                                        int width, const QString &name, void (QRVNStatusBar::*clicked)())
{
    QPushButton *button = qrvnSymbolButton(symbol, description, toolTip, 13, this);
    button->setFixedSize(width, 13);
    button->setObjectName(name);
    connect(button, &QPushButton::clicked, this, clicked);
    return button;
}

void QRVNStatusBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_topLine->setGeometry(0, 0, width(), 1);
    // Widgets created after the line stack above it, so it is raised to stay visible across the
    // whole width.
    m_topLine->raise();
    // Leaves at least 45 percent of the bar to everything else: at a width of 1000 the usage view
    // gets 550 at most.
    m_usage->setMaximumWidth(std::max(0, int(width() * 0.55)));
}

// Looked up on each call instead of being stored. The refresh methods check the result for null
// and then show an empty state.
SessionManager *QRVNStatusBar::sessionManager() const
{
    return OwnWindow::sessionManager(this);
}

QLabel *QRVNStatusBar::sessionCountLabel() const
{
    return findChild<QLabel *>(kSessionCountName, Qt::FindDirectChildrenOnly);
}

// Null returns the indicator to the shared manager. The refresh is needed because the new manager
// may already be listening, in which case no change would be posted.
void QRVNStatusBar::setVoiceManager(VoiceManager *voice)
{
    m_voice = voice;
    refreshMic();
}

// Applies to every bar, and an empty reader restores the real footprint. Nothing is redrawn here;
// the new value shows at the next memory tick, about 2 s later at most.
void QRVNStatusBar::setMemoryReader(MemoryReader reader)
{
    memoryReader() = std::move(reader);
}

// Units are binary: 1610612736 bytes give "1.50 GB" and 536870912 give "512 MB". The unit is
// chosen before rounding, so a value just under the limit, such as 1073741823, reads "1024 MB".
QString QRVNStatusBar::formatBytes(quint64 bytes)
{
    // QString::number formats in the C locale whatever the owner's locale says.
    const double gib = double(bytes) / double(1ULL << 30);
    if (gib >= 1.0)
        return QString::number(gib, 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(bytes) / double(1ULL << 20), 'f', 0) + QStringLiteral(" MB");
}

// Length is counted in graphemes, as the reader sees it: a display name of 15 is shown, one of 16
// gives way to the id, which is used whatever its length. An empty id becomes a dash.
QString QRVNStatusBar::modelTitle(const QString &shownID, const QString &displayName)
{
    QString label;
    if (shownID.isEmpty())
        label = QStringLiteral("\u2014");
    else
        label = GraphemeText::count(displayName) < 16 ? displayName : shownID;
    return QStringLiteral("\u25C7 ") + label;
}

// The worktree the host reports for the session wins over the session's own path. The result may
// be empty, when there is no session or neither source has a path.
std::optional<QString> QRVNStatusBar::hostWorktree(const Session *session)
{
    if (!session)
        return std::nullopt;
    if (const std::optional<HostSessionBinding> binding = session->hostBinding(); binding && binding->info.worktree)
        return binding->info.worktree;
    return session->worktreePath();
}

// The active session's worktree comes first, so the branch follows the selected tab; then the
// project folder, then the process's current directory, so there is a folder to ask about even
// without a manager.
QString QRVNStatusBar::branchFolder() const
{
    SessionManager *manager = sessionManager();
    if (manager) {
        if (Session *active = manager->activeSession(); active && active->worktreePath())
            return *active->worktreePath();
        if (const std::optional<QString> dir = manager->projectDir())
            return *dir;
    }
    return QDir::currentPath();
}

void QRVNStatusBar::refresh()
{
    SessionManager *manager = sessionManager();
    if (QLabel *count = sessionCountLabel()) {
        qsizetype agents = 0;
        if (manager) {
            // Plain shells are left out: two agents and one shell read "2 sessions", a single
            // agent "1 session".
            for (const Session *session : manager->sessions())
                agents += session->agent().id() != QLatin1String("shell") ? 1 : 0;
        }
        count->setText(QString::number(agents) + QStringLiteral(" session") +
                       (agents == 1 ? QString() : QStringLiteral("s")));
    }
    refreshMemory();
    updateModel();
    if (manager && (manager->hostLink() || manager->remoteProject())) {
        // No git runs here for a folder that is not on this computer: a host project's
        // branch is the host's, as its workspace mirror last heard it.
        std::optional<QString> branch;
        // A remote project without a host link leaves the branch empty, as does a worktree the
        // mirror has no branch for; both show a grey "remote".
        if (HostProjectLink *link = manager->hostLink())
            branch = link->workspace()->branchForWorktree(hostWorktree(manager->activeSession()));
        if (branch)
            showBranch(*branch, Theme::branchColor(*branch));
        else
            showBranch(QStringLiteral("remote"), Theme::text3());
        return;
    }
    startBranchQuery(branchFolder());
}

void QRVNStatusBar::startBranchQuery(const QString &folder)
{
    // The worker only carries this pointer along. It is tested on the main thread, where the bar
    // is also destroyed, so the bar cannot vanish between the test and the use.
    QPointer<QRVNStatusBar> weak(this);
    // Answers can arrive out of order. If question 4 is slow and question 5, for another tab, has
    // been asked since, the late answer 4 no longer matches the counter and is dropped instead of
    // overwriting the newer branch.
    const quint64 generation = ++m_branchGeneration;
    branchQueries().start([folder, weak, generation] {
        const QString branch = branchOf(folder);
        MainQueue::async([weak, branch, generation] {
            if (weak && generation == weak->m_branchGeneration)
                weak->showBranch(branch, Theme::branchColor(branch));
        });
    });
}

void QRVNStatusBar::showBranch(const QString &branch, const QColor &tint)
{
    // This runs at least every few seconds, mostly with nothing new, so the icon is redrawn and
    // the text set only on a real change.
    if (tint != m_branchTint) {
        m_branchTint = tint;
        m_branchIcon->setPixmap(symbolPixmap(QStringLiteral("arrow.triangle.branch"), tint, 12));
    }
    if (m_branchLabel->text() != branch)
        m_branchLabel->setText(branch);
}

void QRVNStatusBar::refreshMemory()
{
    const MemoryReader &reader = memoryReader();
    m_memLabel->setText(formatBytes(reader ? reader() : ProcessMemory::footprint()));
}

void QRVNStatusBar::updateModel()
{
    SessionManager *manager = sessionManager();
    Session *active = manager ? manager->activeSession() : nullptr;
    const ModelCatalog &catalog = ModelCatalog::shared();
    // An agent without catalogue models has nothing to switch between, so the button goes away
    // instead of opening an empty menu.
    if (!active || catalog.modelIDs(active->agent()).isEmpty()) {
        m_modelButton->hide();
        return;
    }
    m_modelButton->show();
    const QString shown = catalog.displayModelID(active->model(), active->agent());
    // The catalogue is not asked for the name of an empty id; modelTitle() turns that case into a
    // dash.
    const QString title =
        modelTitle(shown, shown.isEmpty() ? QString() : catalog.displayName(shown, active->agent()));
    if (m_modelButton->text() != title)
        m_modelButton->setText(title);
}

QMenu *QRVNStatusBar::modelMenu() const
{
    return m_modelMenu.data();
}

void QRVNStatusBar::modelClicked()
{
    SessionManager *manager = sessionManager();
    Session *active = manager ? manager->activeSession() : nullptr;
    if (!active)
        return;
    const ModelCatalog &catalog = ModelCatalog::shared();
    const AgentModelList list = catalog.list(active->agent());
    if (list.models.isEmpty())
        return;
    const QString current = catalog.displayModelID(active->model(), active->agent());
    // A menu still open from an earlier click may belong to another session's agent, so it is
    // closed before a new one is built.
    if (m_modelMenu)
        m_modelMenu->close();
    auto *menu = new QMenu(this);
    // Closing defers the deletion to the event loop, so the chosen item is still alive when
    // modelPicked() receives it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Qt menus do not show their items' tooltips by default; without this the alias set below
    // would stay unseen.
    menu->setToolTipsVisible(true);
    for (const ModelCatalogEntry &entry : list.models) {
        const QString title = entry.displayName.value_or(entry.id);
        QAction *item = menu->addAction(title);
        // The id travels in the item's data because the title may be a display name, which the
        // switch could not use.
        item->setData(entry.id);
        if (title != entry.id)
            item->setToolTip(QStringLiteral("alias: ") + entry.id);
        item->setCheckable(true);
        // Compared without regard to case, so an id written differently in the session still gets
        // its check mark.
        item->setChecked(entry.id.compare(current, Qt::CaseInsensitive) == 0);
    }
    connect(menu, &QMenu::triggered, this, &QRVNStatusBar::modelPicked);
    m_modelMenu = menu;
    // popup() returns at once, so the choice arrives through the triggered connection and the
    // window keeps running meanwhile.
    menu->popup(m_modelButton->mapToGlobal(QPoint(0, m_modelButton->height() + 4)));
}

void QRVNStatusBar::modelPicked(QAction *item)
{
    if (!item || item->data().typeId() != QMetaType::QString)
        return;
    const QString id = item->data().toString();
    SessionManager *manager = sessionManager();
    // Read again because the active session can change while the menu is open: the choice goes to
    // the session active at the time of the pick.
    Session *active = manager ? manager->activeSession() : nullptr;
    if (!active)
        return;
    // The window's switch types only ids that are safe in the agent's prompt and puts
    // the model back when the text never arrived.
    QRVNWindowController::switchModel(active, id);
    updateModel();
}

void QRVNStatusBar::placeBadge()
{
    // The badge has no layout to size it, so it is fitted to its text here, growing from a minimum
    // width of 12 when "9+" needs more.
    m_inboxBadge->adjustSize();
    const QRect button = m_inboxButton->geometry();
    QRect badge(QPoint(0, 0), m_inboxBadge->size());
    // QRect::right() is the last pixel inside the button, so the first 1 reaches its edge and the
    // second goes one past it. For a button whose top is at 3, the centre falls at 2 and the
    // 12-high badge would start at -3; the clamp below moves it to 0.
    badge.moveCenter(QPoint(button.right() + 1 + 1, button.top() - 1));
    // Kept inside the bar, which clips its children.
    badge.moveTop(std::max(0, badge.top()));
    m_inboxBadge->setGeometry(badge);
    m_inboxBadge->raise();
}

void QRVNStatusBar::updateInbox()
{
    const bool enabled = AppSettings::inboxEnabled();
    m_inboxButton->setVisible(enabled);
    // The open list is closed as well, since the button that would close it is hidden.
    if (!enabled) {
        m_inboxBadge->hide();
        m_inbox->close();
        return;
    }
    const QList<QRVNWindowController *> windows = m_inbox->windows();
    const qsizetype count = QRVNInbox::collectEntries(windows).size();
    const bool urgent = QRVNInbox::hasUrgent(windows);
    const QColor &badgeColour = urgent ? Theme::red() : Theme::accent();
    // Nine entries read "9", ten or more "9+", which keeps the badge small.
    m_inboxBadge->setText(count < 10 ? QString::number(count) : QStringLiteral("9+"));
    m_inboxBadge->setStyleSheet(QStringLiteral("QLabel { color: white; background-color: %1; border-radius: 6px; "
                                               "padding: 0 3px; }")
                                    .arg(badgeColour.name(QColor::HexArgb)));
    m_inboxBadge->setVisible(count > 0);
    // Comes after the text and style are set, because both affect the size the badge is fitted to.
    placeBadge();
    const QColor &tint = count > 0 ? badgeColour : Theme::text3();
    // The icon is drawn again on a colour change; the null test makes sure the first call sets one
    // whatever the stored tint is.
    if (tint != m_inboxTint || m_inboxButton->icon().isNull()) {
        m_inboxTint = tint;
        m_inboxButton->setIcon(AgentIcons::symbolImage(QStringLiteral("tray.full"), tint, 13).toIcon());
    }
    // A hidden list is left alone here, since inboxClicked() reloads it before showing it.
    if (m_inbox->isVisible())
        m_inbox->reload();
}

void QRVNStatusBar::inboxClicked()
{
    if (m_inbox->isVisible()) {
        m_inbox->close();
        return;
    }
    m_inbox->reload();
    // Above the bar, its leading edge at the button's: lower, over the bar, it would cover
    // the bar's top edge and the badge that stands on the button's corner.
    const int barTop = mapToGlobal(QPoint(0, 0)).y();
    // A window at the screen's right edge left the list's right part off it, and one at
    // the top had no room for it above, where it went off the top.
    const QPoint at = ScreenFit::popupAt(m_inboxButton->screen(), m_inboxButton->mapToGlobal(QPoint(0, 0)).x(),
                                         barTop, barTop + height(), m_inbox->size());
    m_inbox->move(at);
    m_inbox->show();
}

void QRVNStatusBar::branchClicked()
{
    SessionManager *manager = sessionManager();
    // A remote project's folder is not on this computer, so there is no local branch to switch.
    if (manager && manager->remoteProject())
        return;
    const QString folder = branchFolder();
    // Asking git whether this is a work tree waits on a child: the pool asks, the main
    // thread pops the menu.
    QPointer<QRVNStatusBar> weak(this);
    // The folder is fixed at the click, so changing tabs while git answers does not redirect the
    // menu to another repository. Outside a work tree the click has no visible effect.
    QThreadPool::globalInstance()->start([folder, weak] {
        const bool inWorkTree = WorktreeManager::shared().isGitRepo(folder);
        MainQueue::async([weak, folder, inWorkTree] {
            if (weak && inWorkTree)
                BranchSwitcher::showMenu(folder, weak->m_branchLabel, weak, {});
        });
    });
}

void QRVNStatusBar::quickWorkspaceClicked()
{
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(this))
        controller->toggleQuickWorkspace();
}

// Shows the given state without opening or closing anything: a filled, accented symbol for open, a
// grey outline for closed.
void QRVNStatusBar::setQuickWorkspaceOpen(bool open)
{
    m_quickWorkspaceOpen = open;
    const AgentIcon icon = AgentIcons::symbolImage(open ? QStringLiteral("terminal.fill") : QStringLiteral("terminal"),
                                                   open ? Theme::accent() : Theme::text3(), 13);
    m_quickWorkspaceButton->setIcon(icon.isNull() ? QIcon() : icon.toIcon());
}

void QRVNStatusBar::feedbackClicked()
{
    QRVNFeedbackWindow::shared().present(sessionManager());
}

void QRVNStatusBar::settingsClicked()
{
    QRVNSettingsWindow::present();
}

void QRVNStatusBar::refreshMic()
{
    // A manager set for this bar takes precedence over the shared one.
    const VoiceManager &voice = m_voice ? *m_voice : VoiceManager::shared();
    m_micIndicator->setVisible(voice.isListening());
}

#include "moc_QRVNStatusBar.cpp"
