#include "QRVNMenuBarStatus.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/SystemLog.h"
#include "QRVNAppDelegate.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionInWindow.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "WindowText.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {
constexpr int kRefreshDelayMs = 250;

// Tray panels may be light or dark: a light glyph with a dark rim reads on both.
const QColor kGlyph(236, 236, 236);
const QColor kRim(0, 0, 0, 110);
// Behind the number, so that it reads over the symbol it overlaps.
const QColor kPlate(0, 0, 0, 190);

void drawShape(QPainter &painter, const QPainterPath &shape, qreal rim)
{
    painter.setPen(QPen(kRim, rim));
    painter.setBrush(kGlyph);
    painter.drawPath(shape);
}

// The state dot of a menu item, or for a crown or the duty watcher their icon with the
// dot in its corner.
QIcon sessionIcon(const Session &session)
{
    QIcon icon;
    for (const int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = SessionTabLabel::stateColour(session.state());
        if (session.role() == SessionRole::plain) {
            const qreal r = side * 0.25;
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(QPointF(side / 2.0, side / 2.0), r, r);
        } else {
            const AgentIcon &role = session.role() == SessionRole::orchestrator ? AgentIcons::crown() : AgentIcons::shield();
            role.paint(painter, QRectF(0, 0, side, side));
            const qreal r = side * 0.19;
            painter.setPen(QPen(QColor(0, 0, 0, 160), side / 16.0));
            painter.setBrush(colour);
            painter.drawEllipse(QPointF(side - r - 0.5, side - r - 0.5), r, r);
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString headerTitle(QRVNWindowController *controller)
{
    const std::optional<QString> dir = controller->sessionManager()->projectDir();
    if (dir && !dir->isEmpty())
        return WindowText::plainMenuText(QFileInfo(QDir::cleanPath(*dir)).fileName());
    if (const QWidget *window = controller->window())
        return WindowText::plainMenuText(window->windowTitle());
    return QStringLiteral("Quorvane");
}
}

QRVNMenuBarStatus::QRVNMenuBarStatus()
{
    statesProvider = [this] {
        QList<SessionState> states;
        for (QRVNWindowController *controller : windows()) {
            if (!controller)
                continue;
            for (const Session *session : controller->sessionManager()->sessions())
                states.append(session->state());
        }
        return states;
    };
}

QRVNMenuBarStatus::~QRVNMenuBarStatus()
{
    // The shared instance ends with the process, after the application: its item and menu
    // are left to the exit then.
    if (QCoreApplication::instance())
        stop();
}

QList<QRVNWindowController *> QRVNMenuBarStatus::windows() const
{
    if (m_windows)
        return m_windows();
    if (QRVNAppDelegate *delegate = QRVNAppDelegate::shared())
        return delegate->windowControllers();
    return {};
}

void QRVNMenuBarStatus::start()
{
    if (m_statusItem)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Made all the same: the item docks when a tray comes up later.
        static bool logged = false;
        if (!logged) {
            logged = true;
            SystemLog::write(SystemLog::Level::Info, QStringLiteral("tray"),
                             QStringLiteral("no system tray is running; the sessions item shows once one is"));
        }
    }
    m_statusItem = new QSystemTrayIcon;
    m_menu = new QMenu;
    WindowText::scrollWhenTall(m_menu);
    connect(m_menu, &QMenu::aboutToShow, this, &QRVNMenuBarStatus::menuNeedsUpdate);
    m_statusItem->setContextMenu(m_menu);
    // A tray's left click opens the same menu as its right click.
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && m_menu && !m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    });
    m_pendingRefresh = new QTimer;
    m_pendingRefresh->setSingleShot(true);
    m_pendingRefresh->setInterval(kRefreshDelayMs);
    connect(m_pendingRefresh, &QTimer::timeout, this, &QRVNMenuBarStatus::refresh);

    NotificationCenter &centre = NotificationCenter::defaultCenter();
    for (const QLatin1String name : {Session::sessionStateDidChange, Session::sessionListDidChange,
                                     Session::sessionsDidChange, Session::activeSessionDidChange})
        centre.addObserver(name, nullptr, this, [this](const Notification &) { scheduleRefresh(); });
    refresh();
    m_statusItem->show();
}

void QRVNMenuBarStatus::stop()
{
    NotificationCenter::defaultCenter().removeObservers(this);
    delete m_pendingRefresh.data();
    if (m_statusItem) {
        m_statusItem->hide();
        delete m_statusItem.data();
    }
    delete m_menu.data();
}

QSystemTrayIcon *QRVNMenuBarStatus::statusItem() const
{
    return m_statusItem.data();
}

QMenu *QRVNMenuBarStatus::menu() const
{
    return m_menu.data();
}

bool QRVNMenuBarStatus::isRefreshPending() const
{
    return m_pendingRefresh && m_pendingRefresh->isActive();
}

void QRVNMenuBarStatus::scheduleRefresh()
{
    // A burst of posts closer together than the delay refreshes once, after the last.
    if (m_pendingRefresh)
        m_pendingRefresh->start();
}

void QRVNMenuBarStatus::refresh()
{
    if (!m_statusItem)
        return;
    const MenuBarStatusModel::Summary summary = MenuBarStatusModel::summary(statesProvider());
    if (summary == m_shown && !m_statusItem->icon().isNull())
        return;
    m_shown = summary;
    m_statusItem->setIcon(icon(summary));
    m_statusItem->setToolTip(summary.tooltip);
}

QString QRVNMenuBarStatus::numberText(int count)
{
    if (count <= 0)
        return {};
    // Three characters are what a square of 16 pixels holds legibly; the tooltip keeps
    // the exact count.
    return count <= 99 ? QString::number(count) : QStringLiteral("99+");
}

void QRVNMenuBarStatus::paintIcon(QPainter &painter, const QRectF &square, const MenuBarStatusModel::Summary &summary)
{
    const qreal side = square.width();
    const std::optional<QPainterPath> symbol = AgentIcons::symbol(summary.symbolName);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal rim = std::max(1.0, side / 20.0);
    // The rim is stroked half outside a shape: shapes keep that far from the edges.
    const qreal inset = rim / 2;
    const QString number = numberText(summary.count);
    // A tray gives a square and no title: with a number the symbol moves up and left and
    // the number sits on a dark plate over its lower right corner, as a badge.
    const qreal symbolSide = number.isEmpty() ? side * 0.9 : side * 0.78;
    if (symbol) {
        const QPointF at = number.isEmpty() ? square.center() - QPointF(symbolSide, symbolSide) / 2
                                            : square.topLeft() + QPointF(inset, inset);
        QTransform place;
        place.translate(at.x(), at.y());
        place.scale(symbolSide, symbolSide);
        drawShape(painter, place.map(*symbol), rim);
    }
    if (!number.isEmpty()) {
        const qreal pad = rim;
        const qreal room = side - 2 * inset - 2 * pad;
        // As tall as the square allows; squeezed sideways to fit its width, and smaller
        // only where squeezing would no longer read as digits.
        constexpr qreal narrowest = 0.72;
        QFont font = QApplication::font();
        font.setBold(true);
        qreal pixels = side * 0.58;
        QPainterPath digits;
        qreal squeeze = 1.0;
        for (;;) {
            font.setPixelSize(std::max(1, int(pixels)));
            digits = QPainterPath();
            digits.addText(0, 0, font, number);
            const qreal width = digits.boundingRect().width();
            squeeze = width > room ? room / width : 1.0;
            if (squeeze >= narrowest || font.pixelSize() <= 1)
                break;
            pixels = std::min(pixels - 1, pixels * squeeze / narrowest);
        }
        digits = QTransform::fromScale(squeeze, 1).map(digits);
        const QRectF bounds = digits.boundingRect();
        QRectF plate(0, 0, std::min(room, bounds.width()) + 2 * pad, bounds.height() + 2 * pad);
        plate.moveBottomRight(square.bottomRight() - QPointF(inset, inset));
        digits.translate(plate.center() - bounds.center());
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPlate);
        painter.drawRoundedRect(plate, pad * 1.5, pad * 1.5);
        drawShape(painter, digits, rim * 0.8);
    }
    painter.restore();
}

QImage QRVNMenuBarStatus::iconImage(const MenuBarStatusModel::Summary &summary, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintIcon(painter, QRectF(0, 0, side, side), summary);
    painter.end();
    return image;
}

QIcon QRVNMenuBarStatus::icon(const MenuBarStatusModel::Summary &summary)
{
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(iconImage(summary, side)));
    return icon;
}

namespace {
// The project window used last, else the launcher.
void openLatestWindow(const QList<QRVNWindowController *> &controllers)
{
    QRVNWindowController *latest = nullptr;
    for (QRVNWindowController *controller : controllers) {
        if (controller)
            latest = controller;
    }
    if (latest && latest->window()) {
        QWidget *window = latest->window();
        window->showNormal();
        window->raise();
        window->activateWindow();
    } else if (QRVNAppDelegate *app = QRVNAppDelegate::shared()) {
        app->presentLauncher();
    }
}
}

void QRVNMenuBarStatus::menuNeedsUpdate()
{
    if (!m_menu)
        return;
    m_menu->clear();
    QList<QRVNWindowController *> withSessions;
    for (QRVNWindowController *controller : windows()) {
        if (controller && !controller->sessionManager()->sessions().isEmpty())
            withSessions.append(controller);
    }
    if (withSessions.isEmpty())
        m_menu->addAction(QStringLiteral("No sessions"))->setEnabled(false);
    for (QRVNWindowController *controller : std::as_const(withSessions)) {
        if (controller != withSessions.first())
            m_menu->addSeparator();
        m_menu->addAction(headerTitle(controller))->setEnabled(false);
        const qsizetype count = controller->sessionManager()->sessions().size();
        for (int j = 0; j < count; ++j)
            addSessionItem(controller, j);
    }
    // A tray icon is where a Linux desktop looks for the way back to the windows, and out.
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("Open Quorvane")), &QAction::triggered, this,
            [this] { openLatestWindow(windows()); });
    connect(m_menu->addAction(QStringLiteral("Quit Quorvane")), &QAction::triggered, this, [] {
        if (QRVNAppDelegate *app = QRVNAppDelegate::shared())
            app->requestQuit();
    });
}

QAction *QRVNMenuBarStatus::addSessionItem(QRVNWindowController *controller, int index)
{
    const Session &session = *controller->sessionManager()->sessions().at(index);
    // A menu item holds one plain text: the state word follows the name after two spaces,
    // the state's dot is the item's icon.
    const QString name = SessionTabLabel::truncatedMiddle(session.name(), SessionTabLabel::menuLimit);
    auto *action = new QAction(sessionIcon(session),
                               WindowText::plainMenuText(name) + QStringLiteral("  ")
                                   + SessionTabLabel::statusLabel(session.state(), false, std::nullopt),
                               m_menu);
    action->setIconVisibleInMenu(true);
    action->setData(index);
    // The id, not the position: tabs may close or move before the item is chosen.
    const QPointer<QRVNWindowController> target(controller);
    const QUuid id = session.id();
    connect(action, &QAction::triggered, this, [this, target, id] { menuSelectSession(target.data(), id); });
    m_menu->addAction(action);
    return action;
}

void QRVNMenuBarStatus::menuSelectSession(QRVNWindowController *controller, const QUuid &sessionID)
{
    SessionInWindow::show(controller, sessionID);
}

QRVNMenuBarStatus &QRVNMenuBarStatus::shared()
{
    return ReplaceableShared<QRVNMenuBarStatus>::get();
}

void QRVNMenuBarStatus::setShared(QRVNMenuBarStatus *replacement)
{
    ReplaceableShared<QRVNMenuBarStatus>::set(replacement);
}

#include "moc_QRVNMenuBarStatus.cpp"
