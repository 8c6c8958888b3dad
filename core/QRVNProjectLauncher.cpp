/*
 * Shows the start window: a list of the projects ProjectManager holds, above buttons that open a
 * folder or connect to a remote host. The constructor builds the fixed parts once with buildUI(),
 * bounds the window to the screen, then fills the list with rebuildList(), which runs again
 * whenever a row is removed. Rows and buttons know nothing of projects; each runs the closure it
 * was made with. Those closures lead back into the launcher, which passes the choice to the
 * callback given at construction and then closes the window. Closing deletes the window, and its
 * destruction takes the launcher with it, so closures handed to dialogs and rows hold a QPointer.
 */
#include "QRVNProjectLauncher.h"

#include "Agent/Catalog/AgentIcons.h"
#include "FlippedStack.h"
#include "QRVNAppDelegate.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteProject.h"
#include "Platform/DialogPresenter.h"
#include "ProductIdentity.h"
#include "ScreenFit.h"
#include "SessionManager.h"
#include "QRVNWindowController.h"
#include "Theme.h"
#include "WindowText.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Strips just spaces and tabs, so line breaks stay, unlike with QString::trimmed(). For " \tbox "
// start stops at 2 and end at 5, which gives "box". When the text is all blanks, start reaches
// end, the second loop does not run and the result is empty.
QString trimmedSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

// Takes what follows the last slash: "/home/a/app" gives "app", while a path that ends in a slash
// gives an empty name.
QString folderName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// Whether some open project window shows this entry, compared unchanged.
bool isShownInWindow(const QString &path)
{
    QRVNAppDelegate *delegate = QRVNAppDelegate::shared();
    if (!delegate)
        return false;
    for (QRVNWindowController *controller : delegate->windowControllers()) {
        // A window without an identity is passed over. The match is on the exact string, so the
        // same folder written with a trailing slash would not count as open.
        if (const std::optional<QString> identity = QRVNAppDelegate::windowIdentity(controller);
            identity && *identity == path)
            return true;
    }
    return false;
}

// The keys that press a focused button or open a focused row.
bool isActivationKey(const QKeyEvent *event)
{
    const int key = event->key();
    // The Enter key of the number pad arrives with KeypadModifier set, so that bit is masked out;
    // Shift, Ctrl and the like still rule the key out. Auto-repeat is refused so that holding
    // Return does not run the action again and again.
    return !event->isAutoRepeat() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
           && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space);
}

void drawFocusRing(QPainter &painter, const QRectF &box, qreal radius)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::text1(), 2));
    painter.setBrush(Qt::NoBrush);
    // A pen 2 wide is centred on its path, so pulling the path in by 1 keeps the whole stroke
    // inside the box instead of being clipped at the widget's edge.
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius, radius);
}
}

// ---- AccentButton

AccentButton::AccentButton(const QString &title, std::function<void()> action, bool filled, QWidget *parent)
    : QWidget(parent)
    , m_label(WindowText::label(title, WindowText::monospaced(13, QFont::Medium), filled ? QColor(Qt::black) : Theme::accent(), this))
    , m_action(std::move(action))
    , m_filled(filled)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label, 0, Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    // The widget paints itself and is no QPushButton, so a screen reader gets the button's name
    // from here.
    setAccessibleName(title);
    // The launcher is the first window: without the keyboard reaching its buttons, a
    // person without a mouse could not get past it.
    setFocusPolicy(Qt::StrongFocus);
}

QString AccentButton::title() const
{
    return m_label->text();
}

void AccentButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Acts on release and only while the pointer is still inside, so a press can be called off by
    // dragging away. The action runs directly and may close the window; that only schedules the
    // deletion, so this button outlives the handler.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_action)
        m_action();
}

void AccentButton::keyPressEvent(QKeyEvent *event)
{
    if (!isActivationKey(event)) {
        // The base class leaves the event ignored, which lets a key this button has no use for
        // travel on to its parents.
        QWidget::keyPressEvent(event);
        return;
    }
    if (m_action)
        m_action();
}

void AccentButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts a 1-wide outline on whole pixels: at a width of 200 the path runs
    // from 0.5 to 199.5 and the stroke covers 0 to 200.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent());
    } else {
        painter.setPen(QPen(Theme::accent(), 1));
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawRoundedRect(box, 8, 8);
    if (hasFocus())
        drawFocusRing(painter, box, 8);
}

// ---- LauncherRow

LauncherRow::LauncherRow(const QString &name, const QString &detail, bool isRemote, bool isOpen,
                         std::function<void()> onOpen, std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent)
    , m_onOpen(std::move(onOpen))
    , m_onRemove(std::move(onRemove))
    , m_name(WindowText::label(name, WindowText::monospaced(13, QFont::Medium), Theme::text1(), this))
    , m_detail(WindowText::label(QString(), WindowText::monospaced(11), Theme::text3(), this))
    , m_badge(WindowText::label(QStringLiteral("open"), WindowText::monospaced(10, QFont::Medium), Theme::accent(), this))
    , m_remove(new QToolButton(this))
    , m_isRemote(isRemote)
{
    setFixedHeight(height);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);

    auto *icon = new QLabel(this);
    const AgentIcon symbol =
        AgentIcons::symbolImage(isRemote ? QStringLiteral("network") : QStringLiteral("folder"), Theme::accent(), 18);
    icon->setPixmap(symbol.toIcon().pixmap(18, 18, QIcon::Normal));
    icon->setFixedSize(18, 18);

    // The detail gives way first: it is cut in the middle to whatever width is left.
    m_detail->setToolTip(WindowText::plainToolTip(detail));
    // paintEvent() overwrites the label's text with a shortened one, so the full text is kept in
    // this property; detail() and every later shortening start from it.
    m_detail->setProperty("fullText", detail);
    m_detail->setText(detail);
    m_detail->setMinimumWidth(20);
    // With Ignored the label's own text width has no say in the layout, so a long path cannot
    // widen the row; the label gets what is left, down to the minimum of 20.
    m_detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Set once when the row is made. A project window opened or closed later shows in the badge
    // only after the list is rebuilt.
    m_badge->setVisible(isOpen);

    m_remove->setIcon(AgentIcons::symbolImage(QStringLiteral("xmark.circle.fill"), Theme::text3(), 16).toIcon());
    m_remove->setIconSize(QSize(16, 16));
    m_remove->setFixedSize(16, 16);
    m_remove->setAutoRaise(true);
    m_remove->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                           "QToolButton:focus { border: 1px solid %1; border-radius: 3px; }")
                                .arg(Theme::text1().name()));
    m_remove->setAccessibleName(QStringLiteral("Remove"));
    m_remove->setToolTip(QStringLiteral("Remove"));
    // Queued: removing rebuilds the list, which deletes this row and its button.
    connect(m_remove, &QToolButton::clicked, this, [this] { if (m_onRemove) m_onRemove(); }, Qt::QueuedConnection);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 9, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(m_name);
    texts->addWidget(m_detail);
    texts->addStretch(1);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(0);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addSpacing(12);
    // The stretch hands all spare width to the texts, which keeps the badge and the remove button
    // at the right edge.
    layout->addLayout(texts, 1);
    layout->addSpacing(8);
    layout->addWidget(m_badge, 0, Qt::AlignVCenter);
    layout->addSpacing(8);
    layout->addWidget(m_remove, 0, Qt::AlignVCenter);
}

QString LauncherRow::name() const
{
    return m_name->text();
}

QString LauncherRow::detail() const
{
    return m_detail->property("fullText").toString();
}

bool LauncherRow::isOpenBadgeShown() const
{
    // Asks for the row's own setting, not isVisible(), which would be false for as long as the
    // window itself is not on the screen.
    return !m_badge->isHidden();
}

void LauncherRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    // Opening closes the launcher; the call leaves this handler before anything is deleted.
    QMetaObject::invokeMethod(this, [this] { if (m_onOpen) m_onOpen(); }, Qt::QueuedConnection);
}

void LauncherRow::keyPressEvent(QKeyEvent *event)
{
    if (!isActivationKey(event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Queued for the same reason as the mouse click. The row is the context object, so if it is
    // deleted before the event loop gets to the call, Qt drops the call.
    QMetaObject::invokeMethod(this, [this] { if (m_onOpen) m_onOpen(); }, Qt::QueuedConnection);
}

void LauncherRow::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    update();
}

void LauncherRow::leaveEvent(QEvent *)
{
    m_hovered = false;
    update();
}

void LauncherRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_hovered || hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::surface2());
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    if (hasFocus())
        drawFocusRing(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6);
    // Cut in the middle to the width the layout left.
    const QString full = m_detail->property("fullText").toString();
    // The final width is known only after layout, so the shortening is done at paint time and
    // follows any later change of width.
    const QString shown = m_detail->fontMetrics().elidedText(full, Qt::ElideMiddle, m_detail->width());
    // Setting a label's text asks for another repaint; doing it only on a change keeps painting
    // from triggering itself without end.
    if (m_detail->text() != shown)
        m_detail->setText(shown);
}

// ---- QRVNProjectLauncher

QRVNProjectLauncher::QRVNProjectLauncher(OnSelect onSelect, OnConnectRemote onConnectRemote,
                                         OnOpenLocalHost onOpenLocalHost)
    : m_onSelect(std::move(onSelect))
    , m_onConnectRemote(std::move(onConnectRemote))
    , m_onOpenLocalHost(std::move(onOpenLocalHost))
    , m_window(new QWidget)
{
    m_listStack = new FlippedStack;
    m_listStack->layout()->setSpacing(4);
    m_listScroll = new QScrollArea;

    m_window->setAttribute(Qt::WA_DeleteOnClose);
    m_window->setWindowTitle(ProductIdentity::current().appName);
    WindowText::setBackground(m_window, Theme::bg());
    // The window owns the launcher: closing it ends both.
    connect(m_window, &QObject::destroyed, this, &QObject::deleteLater);

    // Has to come first: the size below is bounded by the minimum of the layout made here, and
    // rebuildList() ends in orderFocus(), which needs the buttons.
    buildUI();
    // Fixed, but never taller or wider than the screen: at twice the scale a 900-pixel
    // screen is 450 points high, and a window of 600 put its title bar and its lower
    // button off the screen. The list is what gives way; it scrolls.
    const QSize size = ScreenFit::bounded(QSize(windowWidth, windowHeight), m_window->layout()->totalMinimumSize());
    m_window->setFixedSize(size);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // Centres the window on the part of the screen that panels leave free. On an area of 1440
        // by 900 at the origin, the centre is (719, 449), so a window of 400 by 600 would go to
        // (519, 149). One that had to be made lower than windowHeight is moved up further, by half
        // the frame allowance.
        const QRect area = screen->availableGeometry();
        m_window->move(area.center() - QPoint(size.width() / 2, size.height() / 2)
                       - QPoint(0, size.height() < windowHeight ? ScreenFit::kFrameAllowance / 2 : 0));
    }
    ScreenFit::keepOnScreen(m_window);
    rebuildList();
}

QRVNProjectLauncher::~QRVNProjectLauncher()
{
    // If the window went first, the pointer is already null and the delete does nothing; if the
    // launcher goes first, its window goes with it.
    delete m_window.data();
}

void QRVNProjectLauncher::buildUI()
{
    const QString appName = ProductIdentity::current().appName;
    auto *content = new QVBoxLayout(m_window);
    content->setContentsMargins(24, 54, 24, 24);
    content->setSpacing(0);

    // Text lines are set in 8 further than the buttons and the list, 32 from the window's edge
    // instead of 24. The row has no parent until addLayout() takes it over.
    auto indented = [](QWidget *widget) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(8, 0, 8, 0);
        row->addWidget(widget);
        return row;
    };

    auto *title = WindowText::label(appName, WindowText::monospaced(22, QFont::Bold), Theme::text1());
    content->addLayout(indented(title));
    content->addSpacing(4);
    m_subtitle = WindowText::label(QStringLiteral("Choose a project to open"), WindowText::monospaced(12), Theme::text3());
    content->addLayout(indented(m_subtitle));

    // The host note and button exist only when the callback was given; orderFocus() tests
    // m_hostButton to tell the two cases apart.
    if (m_onOpenLocalHost) {
        content->addSpacing(18);
        m_hostNote = WindowText::label(
            QStringLiteral("This computer runs %1 host mode — projects are driven by the host. Open them here as a "
                           "view of the host, or connect via Remote Hosts from another computer.")
                .arg(appName),
            WindowText::monospaced(11), Theme::text2());
        m_hostNote->setWordWrap(true);
        content->addLayout(indented(m_hostNote));
        content->addSpacing(10);
        // The closure can hold the launcher directly, as the launcher's destructor deletes the
        // window and this button in it, so the button cannot outlive it.
        m_hostButton = new AccentButton(QStringLiteral("Show Host Projects"), [this] { openLocalHostClicked(); }, true);
        m_hostButton->setFixedHeight(36);
        content->addWidget(m_hostButton);
        content->addSpacing(22);
    } else {
        content->addSpacing(28);
    }

    m_sectionLabel = WindowText::label(QStringLiteral("RECENT PROJECTS"), WindowText::monospaced(9, QFont::Medium), Theme::text3());
    content->addLayout(indented(m_sectionLabel));
    content->addSpacing(10);

    m_listScroll->setFrameShape(QFrame::NoFrame);
    // Together with the resizable widget below, this ties the rows to the width of the viewport: a
    // long detail is shortened instead of making the list scroll sideways.
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listScroll->setWidgetResizable(true);
    // The rows take the focus themselves; the list scrolls to the one that has it.
    m_listScroll->setFocusPolicy(Qt::NoFocus);
    m_listScroll->setWidget(m_listStack);
    WindowText::setBackground(m_listScroll->viewport(), Theme::bg());
    WindowText::setBackground(m_listStack, Theme::bg());
    content->addWidget(m_listScroll, 1);
    content->addSpacing(12);

    m_openButton = new AccentButton(QStringLiteral("Open Project…"), [this] { openNewClicked(); }, true);
    m_openButton->setFixedHeight(40);
    content->addWidget(m_openButton);
    content->addSpacing(10);
    m_connectButton = new AccentButton(QStringLiteral("🌐  Connect to Remote Host…"), [this] { connectRemoteClicked(); }, false);
    m_connectButton->setFixedHeight(40);
    content->addWidget(m_connectButton);
}

void QRVNProjectLauncher::rebuildList()
{
    // The list is made anew each time, never patched, so names, details and badges all reflect the
    // moment of the rebuild.
    m_listStack->removeAllArrangedSubviews();
    const QList<ProjectManager::Project> projects = ProjectManager::shared().projects();
    if (projects.isEmpty()) {
        // This label sits in the same stack as the rows would; rows() leaves it out because it is
        // not a LauncherRow.
        m_listStack->addArrangedSubview(WindowText::label(QStringLiteral("No recent projects — open one to get started."),
                                                          WindowText::monospaced(12), Theme::text3()));
        orderFocus();
        return;
    }
    QPointer<QRVNProjectLauncher> self(this);
    for (const ProjectManager::Project &project : projects) {
        const QString path = project.path;
        auto onOpen = [self, path] {
            if (!self)
                return;
            if (self->m_onSelect)
                self->m_onSelect(path);
            self->closeWindow();
        };
        auto onRemove = [self, path] {
            // The project is removed first, so that the rebuild reads the shortened list. The
            // removal does not depend on the launcher still being there; only the redraw does.
            ProjectManager::shared().removeProject(path);
            if (self)
                self->rebuildList();
        };
        m_listStack->addArrangedSubview(new LauncherRow(rowName(project), rowDetail(project),
                                                        path.startsWith(QLatin1String("remote://")),
                                                        isShownInWindow(path), onOpen, onRemove));
    }
    orderFocus();
}

void QRVNProjectLauncher::orderFocus()
{
    // Tab goes down the window as it reads: the host button, each row and its remove
    // button, then the two buttons below the list. The first row has the focus, so
    // Return opens the most recent project, as a click on it would.
    QList<QWidget *> chain;
    if (m_hostButton)
        chain.append(m_hostButton);
    const QList<LauncherRow *> listed = rows();
    for (LauncherRow *row : listed)
        chain << row << row->removeButton();
    chain << m_openButton << m_connectButton;
    // Each call puts the second widget right after the first, so the pairs must be linked from
    // front to back. With a host button and two rows the chain has 1 + 4 + 2 = 7 widgets and gets
    // six links.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
    // With an empty list the focus goes to the Open Project button. After a removal this also
    // gives the focus a new place, since the button that was pressed belonged to a deleted row.
    QWidget *first = listed.isEmpty() ? static_cast<QWidget *>(m_openButton) : listed.first();
    first->setFocus(Qt::OtherFocusReason);
}

QList<LauncherRow *> QRVNProjectLauncher::rows() const
{
    QList<LauncherRow *> rows;
    for (QWidget *view : m_listStack->arrangedSubviews()) {
        if (auto *row = qobject_cast<LauncherRow *>(view))
            rows.append(row);
    }
    return rows;
}

QString QRVNProjectLauncher::rowName(const ProjectManager::Project &project)
{
    if (!project.path.startsWith(QLatin1String("remote://")))
        return folderName(project.path);
    const QString globe = QStringLiteral("🌐 ");
    // The name of the host saved with the project is used here, or "Remote" when there is none;
    // rowDetail() looks the host up in the store instead.
    if (const std::optional<RemoteProject> remote = RemoteProject::parse(project.path))
        return globe + remote->displayName(project.hostName.value_or(QStringLiteral("Remote")));
    return globe + folderName(project.path);
}

QString QRVNProjectLauncher::rowDetail(const ProjectManager::Project &project)
{
    const std::optional<RemoteProject> remote = RemoteProject::parse(project.path);
    if (!remote) {
        const QString home = QDir::homePath();
        if (project.path == home)
            return QStringLiteral("~");
        // The slash is part of the test so that only whole folder names match: with the home
        // "/home/a", "/home/a/app" becomes "~/app" but "/home/ab/app" stays as it is. The home
        // folder itself has no slash after it and is handled above.
        if (project.path.startsWith(home + u'/'))
            return u'~' + project.path.mid(home.size());
        return project.path;
    }
    std::optional<QString> label;
    // The stored host wins over the name saved with the project, so a renamed host shows its new
    // name. A blank name falls back to the host's address field, and a host no longer in the store
    // to the saved name. The name " box " with the path "~/app" gives "box · ~/app".
    if (const std::optional<RemoteHost> host = RemoteHostStore::shared().host(remote->hostID)) {
        const QString name = trimmedSpacesAndTabs(host->name);
        label = name.isEmpty() ? host->host : name;
    } else {
        label = project.hostName;
    }
    if (!label)
        return remote->path;
    return *label + QStringLiteral(" · ") + remote->path;
}

void QRVNProjectLauncher::openNewClicked()
{
    if (!m_window)
        return;
    QPointer<QRVNProjectLauncher> self(this);
    DialogPresenter::shared().chooseFolder(QStringLiteral("Open Project"), QDir::homePath(), m_window,
                                           [self](std::optional<QString> folder) {
                                               // The answer comes through a callback, by which time
                                               // the launcher may be gone. An answer without a
                                               // folder leaves the launcher open for another
                                               // choice.
                                               if (!self || !folder)
                                                   return;
                                               if (self->m_onSelect)
                                                   self->m_onSelect(*folder);
                                               self->closeWindow();
                                           });
}

void QRVNProjectLauncher::connectRemoteClicked()
{
    const QList<RemoteHost> hosts = RemoteHostStore::shared().load();
    // Without hosts the dialog would have nothing to offer, so the hosts window opens instead. The
    // launcher stays open, and the button can be pressed again once a host is added.
    if (hosts.isEmpty()) {
        QRVNRemoteHostsWindow::shared().present(std::nullopt, QStringLiteral("Add your remote machine, then press Connect…"));
        return;
    }
    QPointer<QRVNProjectLauncher> self(this);
    QRVNRemoteSessionDialog dialog(hosts, QRVNRemoteSessionDialog::Mode::connect, std::nullopt);
    dialog.show(m_window, [self](const QRVNRemoteSessionDialog::Choice &choice) {
        if (!self)
            return;
        QString directory = trimmedSpacesAndTabs(choice.directory);
        // A directory left blank, or made up of spaces and tabs, stands for the home folder on the
        // host.
        if (directory.isEmpty())
            directory = QStringLiteral("~");
        const RemoteProject project{choice.host.id, directory};
        if (self->m_onConnectRemote)
            self->m_onConnectRemote(project, choice);
        self->closeWindow();
    });
}

void QRVNProjectLauncher::openLocalHostClicked()
{
    if (m_onOpenLocalHost)
        m_onOpenLocalHost();
    // The callback runs before the close, as in the other paths that open a project. By Qt's
    // default the application ends when its last visible window closes, so a window the callback
    // shows should be up by then.
    closeWindow();
}

void QRVNProjectLauncher::closeWindow()
{
    // Closing hides the window at once but deletes it only when control is back in the event loop,
    // so callers can still finish their work. After that the pointer is null and a further call
    // does nothing.
    if (m_window)
        m_window->close();
}
