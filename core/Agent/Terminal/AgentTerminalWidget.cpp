#include "Agent/Terminal/AgentTerminalWidget.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "AppSettings.h"
#include "Remote/HostUploadBadge.h"
#include "Remote/HostUploadPasteboard.h"
#include "ShellQuote.h"
#include "TerminalEngine.h"
#include "TerminalModes.h"
#include "TerminalTheme.h"
#include "Theme.h"

#include <QClipboard>
#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <cstdlib>

namespace {
constexpr int kCheatsheetSeconds = 3500;
constexpr int kCheatsheetFadeMilliseconds = 150;
constexpr int kCheatsheetInset = 14;

// The B key by its position, so a Cyrillic or Greek layout still shows the cheatsheet:
// xkb key codes are the kernel's plus 8, and KEY_B is 48 on every keyboard.
constexpr quint32 kScanCodeB = 48 + 8;
// Caps Lock in the X11 and xkb modifier state.
constexpr quint32 kCapsLockMask = 0x2;

bool isKeyB(const QKeyEvent *event)
{
    if (event->nativeScanCode() != 0)
        return event->nativeScanCode() == kScanCodeB;
    return event->key() == Qt::Key_B;
}

// Keys that only change modifiers: they press no key of their own for the program.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}
}

AgentTerminalWidget::AgentTerminalWidget(AgentTerminalView *view, QWidget *parent)
    : TerminalEngineView(view ? &view->engine() : nullptr, parent)
    , m_view(view)
{
    TerminalThemes::current().apply(*this);
    setTerminalFont(Theme::terminalFont(AppSettings::terminalFontSize()));
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);

    // The watches of the terminal's own events, all through one filter.
    m_inputTraceMonitor = AgentTerminalView::inputTraceEnabled();
    m_scrollWheelMonitor = true;
    m_mouseMovedMonitor = true;
    installEventFilter(this);
    viewport()->installEventFilter(this);
    verticalScrollBar()->installEventFilter(this);

    m_wasInWindow = isInWindow();
    if (m_view) {
        connect(m_view, &AgentTerminalView::screenChanged, this, &AgentTerminalWidget::scheduleRefresh);
        connect(m_view, &AgentTerminalView::refitRequested, this, [this] {
            if (!m_view || !isInWindow())
                return;
            m_view->setReportedGrid(std::nullopt);
            const QSize grid = gridForViewport();
            if (isVisible() && grid.width() > 0 && grid.height() > 0)
                applyGridSize(grid.width(), grid.height());
        });
        connect(m_view, &AgentTerminalView::tmuxHintsEnabledChanged, this, [this](bool enabled) {
            if (enabled)
                installKeyMonitor();
        });
        if (m_view->tmuxHintsEnabled())
            installKeyMonitor();
    }
}

AgentTerminalWidget::~AgentTerminalWidget()
{
    if (m_cheatsheetTimer)
        m_cheatsheetTimer->stop();
}

void AgentTerminalWidget::installKeyMonitor()
{
    m_keyMonitor = true;
}

bool AgentTerminalWidget::isKeyWindowFirstResponder() const
{
    return isActiveWindow() && hasFocus();
}

bool AgentTerminalWidget::isInWindow() const
{
    // A widget taken out of its pane has no parent and, until shown on its own, no window.
    return parentWidget() != nullptr || windowHandle() != nullptr;
}

bool AgentTerminalWidget::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Wheel:
        if (m_scrollWheelMonitor && (watched == viewport() || watched == verticalScrollBar())) {
            auto *wheel = static_cast<QWheelEvent *>(event);
            const QPointF position = viewport()->mapFromGlobal(wheel->globalPosition());
            return forwardWheelToApp(wheel, position);
        }
        break;
    case QEvent::MouseMove:
        if (m_mouseMovedMonitor && watched == viewport() && engine()) {
            // Plain motion in any-event mode is not reported; drags are.
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->buttons() == Qt::NoButton && engine()->mouseMode() == TerminalMouseMode::anyEvent)
                return true;
        }
        break;
    case QEvent::KeyPress:
        if (watched == this && isKeyWindowFirstResponder()) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (m_inputTraceMonitor)
                traceKey(key);
            if (m_keyMonitor)
                watchKey(key);
        }
        break; // the key always goes on to the terminal
    default:
        break;
    }
    return TerminalEngineView::eventFilter(watched, event);
}

void AgentTerminalWidget::traceKey(QKeyEvent *event)
{
    if (!m_view)
        return;
    QString name;
    switch (event->key()) {
    case Qt::Key_Left: name = QStringLiteral("left"); break;
    case Qt::Key_Right: name = QStringLiteral("right"); break;
    case Qt::Key_Down: name = QStringLiteral("down"); break;
    case Qt::Key_Up: name = QStringLiteral("up"); break;
    default: return;
    }
    m_view->writeInputTrace(QStringLiteral("keyDown ") + name
                            + (event->isAutoRepeat() ? QStringLiteral(" (repeat)") : QString()));
}

void AgentTerminalWidget::watchKey(QKeyEvent *event)
{
    if (isModifierKey(event->key()))
        return;
    const bool controlOnly = event->modifiers() == Qt::ControlModifier
                          && !(event->nativeModifiers() & kCapsLockMask);
    if (controlOnly && isKeyB(event))
        showCheatsheet();
    else if (isCheatsheetShown())
        hideCheatsheet();
}

void AgentTerminalWidget::showCheatsheet()
{
    if (!m_cheatsheet) {
        if (!m_cheatsheetFactory)
            return;
        m_cheatsheet = m_cheatsheetFactory(this);
        m_cheatsheet->setGraphicsEffect(new QGraphicsOpacityEffect(m_cheatsheet));
        m_cheatsheet->hide();
        m_cheatsheetTimer = new QTimer(this);
        m_cheatsheetTimer->setSingleShot(true);
        m_cheatsheetTimer->setInterval(kCheatsheetSeconds);
        connect(m_cheatsheetTimer, &QTimer::timeout, this, &AgentTerminalWidget::hideCheatsheet);
    }
    // A fade still running would take the panel away right after this show.
    if (m_cheatsheetFade)
        m_cheatsheetFade->stop();
    if (m_cheatsheet->isHidden()) {
        m_cheatsheet->show();
        placeOverlays();
    }
    m_cheatsheet->raise();
    static_cast<QGraphicsOpacityEffect *>(m_cheatsheet->graphicsEffect())->setOpacity(1.0);
    m_cheatsheetTimer->start();
}

void AgentTerminalWidget::hideCheatsheet()
{
    if (m_cheatsheetTimer)
        m_cheatsheetTimer->stop();
    if (!m_cheatsheet || m_cheatsheet->isHidden())
        return;
    if (!m_cheatsheetFade) {
        m_cheatsheetFade = new QPropertyAnimation(m_cheatsheet->graphicsEffect(), "opacity", this);
        m_cheatsheetFade->setDuration(kCheatsheetFadeMilliseconds);
        m_cheatsheetFade->setEndValue(0.0);
        connect(m_cheatsheetFade, &QPropertyAnimation::finished, this, [this] {
            if (m_cheatsheet)
                m_cheatsheet->hide();
        });
    }
    if (m_cheatsheetFade->state() != QAbstractAnimation::Running)
        m_cheatsheetFade->start();
}

bool AgentTerminalWidget::isCheatsheetShown() const
{
    return m_cheatsheet && !m_cheatsheet->isHidden();
}

bool AgentTerminalWidget::isCheatsheetTimerActive() const
{
    return m_cheatsheetTimer && m_cheatsheetTimer->isActive();
}

HostUploadBadge *AgentTerminalWidget::hostUploadBadge()
{
    if (!m_hostUploadBadge) {
        m_hostUploadBadge = new HostUploadBadge(this);
        placeOverlays();
    }
    return m_hostUploadBadge;
}

void AgentTerminalWidget::placeOverlays()
{
    const QRect area = viewport()->geometry();
    if (m_cheatsheet && !m_cheatsheet->isHidden()) {
        m_cheatsheet->adjustSize();
        m_cheatsheet->move(area.right() + 1 - kCheatsheetInset - m_cheatsheet->width(),
                           area.bottom() + 1 - kCheatsheetInset - m_cheatsheet->height());
    }
    if (m_hostUploadBadge) {
        const QSize hint = m_hostUploadBadge->sizeHint();
        const int width = std::min(hint.width(), int(area.width() * 0.8));
        m_hostUploadBadge->resize(width, hint.height());
        m_hostUploadBadge->move(area.right() + 1 - 18 - width, area.bottom() + 1 - 8 - hint.height());
        m_hostUploadBadge->raise();
    }
}

void AgentTerminalWidget::resizeEvent(QResizeEvent *event)
{
    TerminalEngineView::resizeEvent(event);
    placeOverlays();
}

bool AgentTerminalWidget::forwardWheelToApp(QWheelEvent *event, const QPointF &viewportPosition)
{
    TerminalEngine *terminal = engine();
    if (!terminal || !m_view)
        return false;
    const TerminalMouseMode mode = terminal->mouseMode();
    const bool reporting = (mode == TerminalMouseMode::normal || mode == TerminalMouseMode::buttonEvent
                            || mode == TerminalMouseMode::anyEvent)
                        && allowMouseReporting();
    // A tmux client is always on the alternate screen; without its mouse mode the engine
    // keeps the wheel (nothing to scroll), as arrow keys would recall shell history.
    if (!reporting && (!terminal->isAlternateScreenActive() || m_view->tmuxBacked()))
        return false;

    int lines = 0;
    if (!event->pixelDelta().isNull()) {
        const double cellHeight = double(viewport()->height()) / std::max(1, terminal->rows());
        lines = m_wheelAccumulator.add(event->pixelDelta().y(), cellHeight);
    } else {
        lines = TerminalWheelScroll::linesForLegacyDelta(event->angleDelta().y() / 120.0);
    }
    if (lines == 0)
        return true;

    if (reporting) {
        const TerminalWheelScroll::Cell cell =
            TerminalWheelScroll::cellAt(viewportPosition.x(), viewportPosition.y(), viewport()->width(),
                                        viewport()->height(), terminal->columns(), terminal->rows());
        const int modifiers = engineModifiers(event->modifiers());
        for (int i = 0; i < std::abs(lines); ++i) {
            // The report may end the session and this widget with it.
            QPointer<AgentTerminalWidget> alive(this);
            terminal->sendMouseButton(lines > 0 ? 4 : 5, true, cell.column, cell.row, modifiers);
            if (!alive)
                return true;
        }
        return true;
    }
    const bool up = lines > 0;
    const QByteArray arrow = terminal->isApplicationCursorMode() ? QByteArray(up ? "\x1bOA" : "\x1bOB")
                                                                 : QByteArray(up ? "\x1b[A" : "\x1b[B");
    for (int i = 0; i < std::abs(lines) && m_view; ++i)
        m_view->sendViewInput(arrow);
    return true;
}

bool AgentTerminalWidget::scrollPage(bool up)
{
    TerminalEngine *terminal = engine();
    if (!terminal || !m_view || !m_view->tmuxBacked() || !isMouseReportingActive())
        return false;
    // tmux moves its history five lines for each wheel report (its copy mode's binding),
    // so a screen's height in reports is a page; the report that enters copy mode moves
    // nothing, which makes the first page a little shorter.
    const int rows = std::max(1, terminal->rows());
    const int reports = std::max(1, (rows + 4) / 5);
    const int column = std::max(1, terminal->columns()) / 2;
    QPointer<AgentTerminalWidget> alive(this);
    for (int i = 0; i < reports; ++i) {
        terminal->sendMouseButton(up ? 4 : 5, true, column, rows / 2, TerminalModifier::none);
        if (!alive)
            return true;
    }
    return true;
}

void AgentTerminalWidget::applyGridSize(int columns, int rows)
{
    if (!m_view)
        return;
    m_view->resizeHeadless(columns, rows);
    reportGrid();
}

void AgentTerminalWidget::reportGrid()
{
    if (!m_view || !m_view->remoteInput() || !isInWindow())
        return;
    const std::pair<int, int> grid{m_view->engine().columns(), m_view->engine().rows()};
    if (m_view->reportedGrid() == grid)
        return;
    m_view->setReportedGrid(grid);
    if (auto report = m_view->onGridResize())
        report(grid.first, grid.second);
}

void AgentTerminalWidget::noteWindowChange()
{
    const bool inWindow = isInWindow();
    if (inWindow == m_wasInWindow)
        return;
    m_wasInWindow = inWindow;
    if (!m_view || !m_view->remoteInput())
        return;
    if (inWindow) {
        m_view->setReportedGrid(std::nullopt);
        const QSize grid = gridForViewport();
        if (isVisible() && grid.width() > 0 && grid.height() > 0)
            applyGridSize(grid.width(), grid.height());
    }
    noteHostVisibility();
}

void AgentTerminalWidget::noteHostVisibility()
{
    if (!m_view || !m_view->remoteInput())
        return;
    const bool visible = isInWindow() && isVisible();
    if (m_view->lastHostVisibility() == visible)
        return;
    m_view->setLastHostVisibility(visible);
    if (auto report = m_view->onHostVisibilityChange())
        report(visible);
}

bool AgentTerminalWidget::event(QEvent *event)
{
    const bool handled = TerminalEngineView::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
        noteWindowChange();
        break;
    case QEvent::Show:
    case QEvent::Hide:
        noteWindowChange();
        noteHostVisibility();
        break;
    case QEvent::LayoutRequest:
        placeOverlays(); // the badge's text changed
        break;
    default:
        break;
    }
    return handled;
}

void AgentTerminalWidget::paste()
{
    if (m_view && m_view->hostUpload()) {
        const auto sources = HostUploadPasteboard::sources(QGuiApplication::clipboard()->mimeData(), true,
                                                           QDateTime::currentDateTime());
        if (sources) {
            m_view->hostUpload()(*sources);
            return;
        }
    }
    TerminalEngineView::paste();
}

std::optional<QString> AgentTerminalWidget::typedPaths(const QList<QUrl> &urls)
{
    QStringList words;
    for (const QUrl &url : urls) {
        const QString path = url.toLocalFile();
        if (path.isEmpty())
            continue;
        for (const QChar c : path) {
            if (c.category() == QChar::Other_Control)
                return std::nullopt;
        }
        words.append(ShellQuote::word(path));
    }
    if (words.isEmpty())
        return std::nullopt;
    return words.join(QLatin1Char(' '));
}

void AgentTerminalWidget::dragEnterEvent(QDragEnterEvent *event)
{
    dragMoveEvent(event);
}

void AgentTerminalWidget::dragMoveEvent(QDragMoveEvent *event)
{
    // Only file URLs are taken; text and other data are no drop here.
    if (!HostUploadPasteboard::fileUrls(event->mimeData()).isEmpty()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void AgentTerminalWidget::dropEvent(QDropEvent *event)
{
    if (!m_view) {
        event->ignore();
        return;
    }
    if (m_view->hostUpload()) {
        const auto sources = HostUploadPasteboard::sources(event->mimeData(), false, QDateTime::currentDateTime());
        if (!sources) {
            event->ignore();
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        m_view->hostUpload()(*sources);
        return;
    }
    const std::optional<QString> text = typedPaths(HostUploadPasteboard::fileUrls(event->mimeData()));
    if (!text) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    m_view->sendText(*text);
}

#include "moc_AgentTerminalWidget.cpp"
