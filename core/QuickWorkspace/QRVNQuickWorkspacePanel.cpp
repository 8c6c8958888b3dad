/*
 * A floating panel of shell tabs laid over its parent widget, with a title bar that drags it and
 * edge strips that resize it. Drags and stored placements are worked out in content coordinates
 * with the origin at the bottom left; setFrameInContent converts them to widget geometry, and
 * resizeEvent then lays out the children. Each tab pairs a terminal with the widget that displays
 * it, and m_activeTabIndex picks the one kept in the container's layout. Code that changes the
 * tabs or the active index must then call rebuildStrip and showActiveTerminal, in that order here.
 * Removing the last tab hides the panel, and the next show starts a new shell.
 */
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"

#include "Agent/Providers/LoginShell.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "AppSettings.h"
#include "Onboarding/DependencyChecker.h"
#include "SessionEnvironment.h"
#include "SessionLaunchCommand.h"
#include "ShellQuote.h"
#include "TerminalTheme.h"
#include "Theme.h"
#include "WindowText.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace QG = QuickWorkspaceGeometry;

namespace QuickWorkspacePrivate {
// Shared by the painted header band and by resizeEvent, which places the drag view and the
// terminal area, so the drawing and the clickable area stay aligned.
constexpr int kHeaderHeight = 32;

// The rounded body: background, header band with its bottom line, and the border.
class Chrome : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset centres the one-pixel border on pixels; on the bare rect half of
        // the stroke would fall outside the widget.
        const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath outline;
        outline.addRoundedRect(body, 8, 8);
        painter.fillPath(outline, Theme::bg());
        painter.save();
        // The clip keeps the square header band inside the rounded top corners. It is lifted
        // before the border is drawn, because the stroke straddles the outline and its outer half
        // would be cut away.
        painter.setClipPath(outline);
        painter.fillRect(QRectF(0, 0, width(), kHeaderHeight), Theme::surface1());
        painter.fillRect(QRectF(0, kHeaderHeight - 1, width(), 1), Theme::surface3());
        painter.restore();
        painter.setPen(QPen(Theme::surface3(), 1));
        painter.drawPath(outline);
    }
};

// Reports a left-button drag as offsets from the press, in content coordinates (y up).
class DragView : public QWidget
{
public:
    using QWidget::QWidget;
    // A left press calls onDragBegan, every move while it is held calls onDragMoved with the whole
    // offset since the press, and the release calls onDragEnded. Unset callbacks are skipped.
    std::function<void()> onDragBegan;
    std::function<void(double dx, double dy)> onDragMoved;
    std::function<void(bool moved)> onDragEnded;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        m_dragging = true;
        m_didMove = false;
        // Global coordinates are needed because the drag moves this widget too; a local position
        // would shift with the widget and distort the offset.
        m_startLocation = event->globalPosition();
        if (onDragBegan)
            onDragBegan();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_dragging)
            return;
        const QPointF delta = event->globalPosition() - m_startLocation;
        // Once set, this stays true until the release, so a drag that returns to its starting
        // point still counts as moved.
        if (!delta.isNull())
            m_didMove = true;
        // Qt's y grows downwards, so the sign is flipped: a pointer 10 pixels lower is reported as
        // dy = -10.
        if (onDragMoved)
            onDragMoved(delta.x(), -delta.y());
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton || !m_dragging)
            return;
        m_dragging = false;
        const bool moved = m_didMove;
        m_didMove = false;
        if (onDragEnded)
            onDragEnded(moved);
    }
    // Drops the drag without calling onDragEnded; the release that follows finds m_dragging false
    // and is ignored.
    void cancelDrag()
    {
        m_dragging = false;
        m_didMove = false;
    }

private:
    QPointF m_startLocation;
    bool m_didMove = false;
    bool m_dragging = false;
};

// The title bar: drags the panel, and a double-click maximises it.
class HeaderDragView : public DragView
{
public:
    using DragView::DragView;
    std::function<void()> onDoubleClick;

protected:
    // The second press of a double-click starts no drag: moving on after it does nothing.
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        cancelDrag();
        if (onDoubleClick)
            onDoubleClick();
    }
};

// One of the eight edge and corner strips; it drags with its edges.
class ResizeHandleView : public DragView
{
public:
    ResizeHandleView(QG::Edges edges, QWidget *parent)
        : DragView(parent)
        , edges(edges)
    {
        // The cursor follows the axis of the resize. The default case serves the two corners not
        // named above, top right and bottom left, which share the other diagonal.
        switch (edges) {
        case QG::top:
        case QG::bottom: setCursor(Qt::SizeVerCursor); break;
        case QG::left:
        case QG::right: setCursor(Qt::SizeHorCursor); break;
        case QG::topLeft:
        case QG::bottomRight: setCursor(Qt::SizeFDiagCursor); break;
        default: setCursor(Qt::SizeBDiagCursor); break;
        }
    }
    const QG::Edges edges;
};

// One tab of the strip: its title and its close button on a 22-point rounded plate.
class TabView : public QWidget
{
public:
    TabView(bool active, QWidget *parent)
        : QWidget(parent)
        , m_active(active)
    {
        setFixedHeight(22);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // An inactive tab paints no plate, so the header's background shows through behind its
        // title.
        if (!m_active)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter.fillPath(plate, Theme::surface2());
        QColor border = Theme::accent();
        border.setAlphaF(0.5);
        painter.setPen(QPen(border, 1));
        painter.drawPath(plate);
    }

private:
    bool m_active;
};

enum class Glyph { minus, maximize, restore };

// Our own drawings of the header's symbols, in the tint of captions.
QIcon glyphIcon(Glyph glyph)
{
    const qreal side = 18;
    // 36 device pixels at a ratio of 2 make an 18-point icon, so the coordinates below run from 0
    // to 18 and the lines stay sharp on dense screens.
    QPixmap pixmap(QSize(36, 36));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::text3(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A shaft and a right-angled head at its tip.
    const auto arrow = [&painter](QPointF from, QPointF to) {
        painter.drawLine(from, to);
        // The head's two strokes run from the tip back towards the start. For the arrow from (8,
        // 10) to (3.5, 14.5), sx is 4 and sy is -4, so they end at (7.5, 14.5) and (3.5, 10.5).
        const qreal sx = from.x() > to.x() ? 4 : -4, sy = from.y() > to.y() ? 4 : -4;
        painter.drawLine(to, to + QPointF(sx, 0));
        painter.drawLine(to, to + QPointF(0, sy));
    };
    switch (glyph) {
    case Glyph::minus: painter.drawLine(QPointF(4.5, side / 2), QPointF(side - 4.5, side / 2)); break;
    case Glyph::maximize:
        arrow({8, 10}, {3.5, 14.5});
        arrow({10, 8}, {14.5, 3.5});
        break;
    // The same two shafts as maximize with their ends swapped, so the heads point inwards.
    case Glyph::restore:
        arrow({3.5, 14.5}, {8, 10});
        arrow({14.5, 3.5}, {10, 8});
        break;
    }
    return QIcon(pixmap);
}

QPushButton *headerButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFlat(true);
    // Without a focus policy, a click on a header button leaves the keyboard focus in the
    // terminal.
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    return button;
}

void setTint(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}
}

using namespace QuickWorkspacePrivate;

QRVNQuickWorkspacePanel::QRVNQuickWorkspacePanel(QWidget *parent)
    : QWidget(parent)
    , m_placement(QuickWorkspacePlacementStore::load().value_or(QG::defaultPlacement))
{
    // An explicit hide keeps the panel closed when its parent is shown, and makes isHidden() true,
    // which show() tests before it opens the panel.
    setVisible(false);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 128));
    setGraphicsEffect(shadow);

    m_chrome = new Chrome(this);
    m_header = new HeaderDragView(m_chrome);
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(10, 0, 10, 0);
    headerRow->setSpacing(0);
    m_tabStrip = new QWidget(m_header);
    m_tabStack = new QHBoxLayout(m_tabStrip);
    m_tabStack->setContentsMargins(0, 0, 0, 0);
    m_tabStack->setSpacing(2);
    headerRow->addWidget(m_tabStrip, 0, Qt::AlignVCenter);
    headerRow->addSpacing(6);

    m_addButton = headerButton(m_header);
    m_addButton->setText(QStringLiteral("+"));
    m_addButton->setFont(WindowText::monospaced(14, QFont::Medium));
    m_addButton->setFixedSize(22, 22);
    m_addButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                                   .arg(Theme::text3().name(QColor::HexArgb)));
    m_addButton->setToolTip(QStringLiteral("New shell tab (Ctrl+Shift+T)"));
    connect(m_addButton, &QPushButton::clicked, this, [this] {
        addTab();
        focusActiveTerminal();
    });
    headerRow->addWidget(m_addButton, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    headerRow->addSpacing(8);

    m_maximizeButton = headerButton(m_header);
    m_maximizeButton->setFixedSize(18, 18);
    m_maximizeButton->setIconSize(QSize(18, 18));
    m_maximizeButton->setAccessibleName(QStringLiteral("Maximize"));
    connect(m_maximizeButton, &QPushButton::clicked, this, &QRVNQuickWorkspacePanel::toggleMaximized);
    headerRow->addWidget(m_maximizeButton, 0, Qt::AlignVCenter);
    headerRow->addSpacing(8);

    m_hideButton = headerButton(m_header);
    m_hideButton->setFixedSize(18, 18);
    m_hideButton->setIconSize(QSize(18, 18));
    m_hideButton->setIcon(glyphIcon(Glyph::minus));
    m_hideButton->setAccessibleName(QStringLiteral("Hide"));
    m_hideButton->setToolTip(QStringLiteral("Hide panel (Ctrl+Shift+Alt+A) — shells keep running"));
    connect(m_hideButton, &QPushButton::clicked, this, &QRVNQuickWorkspacePanel::hide);
    headerRow->addWidget(m_hideButton, 0, Qt::AlignVCenter);
    updateMaximizeButton();

    m_header->onDragBegan = [this] { dragBegan(); };
    // Each move is applied to the frame saved at the press, not to the current one, so rounding
    // and limits met on the way do not add up. A maximized panel ignores the drag.
    m_header->onDragMoved = [this](double dx, double dy) {
        if (!m_isMaximized)
            setFrameInContent(QG::headerDrag(m_dragStartFrame, dx, dy, contentSize(), statusBarHeight));
    };
    m_header->onDragEnded = [this](bool moved) { dragEnded(moved); };
    m_header->onDoubleClick = [this] { toggleMaximized(); };

    m_terminalContainer = new QWidget(m_chrome);
    auto *containerLayout = new QVBoxLayout(m_terminalContainer);
    containerLayout->setContentsMargins(8, 8, 8, 8);

    for (const QG::Edges edges : QG::handleOrder) {
        // The strips are children of the panel itself, beside the chrome, so that layoutHandles
        // can raise them above it and they receive the mouse first.
        auto *handle = new ResizeHandleView(edges, this);
        handle->onDragBegan = [this] { dragBegan(); };
        handle->onDragMoved = [this, edges](double dx, double dy) {
            if (!m_isMaximized)
                setFrameInContent(QG::edgeDrag(m_dragStartFrame, edges, dx, dy, contentSize(), statusBarHeight));
        };
        handle->onDragEnded = [this](bool moved) { dragEnded(moved); };
        m_resizeHandles.append(handle);
    }
    // The panel filters its own events to notice a change of parent, and the parent's events to
    // follow its size.
    installEventFilter(this);
    if (parent) {
        m_observedParent = parent;
        parent->installEventFilter(this);
    }
    rebuildStrip();
}

QRVNQuickWorkspacePanel::~QRVNQuickWorkspacePanel()
{
    // The shells must be stopped while the members are still whole; the base destructor would come
    // too late to detach their callbacks.
    terminateAllShells();
}

// --- frame ---

QSizeF QRVNQuickWorkspacePanel::contentSize() const
{
    // Without a parent this is an invalid size with negative sides, which relayout takes as a
    // reason to leave the geometry alone.
    return parentWidget() ? QSizeF(parentWidget()->size()) : QSizeF();
}

// The one place that turns content coordinates (origin bottom-left) into the widget's.
QRectF QRVNQuickWorkspacePanel::frameInContent() const
{
    const QRect g = geometry();
    // With content 800 high, a panel at y = 100 and 300 high has its lower edge at 800 - 100 - 300
    // = 400. setFrameInContent reverses this: 800 - 400 - 300 = 100.
    return QRectF(g.x(), contentSize().height() - g.y() - g.height(), g.width(), g.height());
}

void QRVNQuickWorkspacePanel::setFrameInContent(const QRectF &frame)
{
    const double top = contentSize().height() - frame.y() - frame.height();
    setGeometry(qRound(frame.x()), qRound(top), qRound(frame.width()), qRound(frame.height()));
}

void QRVNQuickWorkspacePanel::relayout()
{
    const QSizeF content = contentSize();
    if (content.width() <= 0 || content.height() <= 0)
        return;
    // Maximizing leaves m_placement untouched, so restoring simply computes the frame from it
    // again. Both forms depend on the content size and must be recomputed whenever the parent is
    // resized.
    setFrameInContent(m_isMaximized ? QG::maximizedFrame(content, statusBarHeight)
                                    : QG::frameFromPlacement(m_placement, content, statusBarHeight));
}

void QRVNQuickWorkspacePanel::layoutHandles()
{
    const QSizeF panel = size();
    for (QuickWorkspacePrivate::ResizeHandleView *handle : std::as_const(m_resizeHandles)) {
        const QRectF f = QG::handleFrame(handle->edges, panel);
        // handleFrame also counts y from the bottom, here within the panel, so it is flipped
        // against the panel's own height.
        handle->setGeometry(qRound(f.x()), qRound(panel.height() - f.y() - f.height()), qRound(f.width()),
                            qRound(f.height()));
        handle->raise();
    }
}

void QRVNQuickWorkspacePanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_chrome->setGeometry(rect());
    m_header->setGeometry(0, 0, width(), kHeaderHeight);
    // A panel shorter than its header gives the terminal area a height of zero instead of a
    // negative one.
    m_terminalContainer->setGeometry(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
    layoutHandles();
}

void QRVNQuickWorkspacePanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    raise();
}

bool QRVNQuickWorkspacePanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::ParentChange) {
        // The filter moves from the old parent to the new one; left behind, it would keep
        // reporting a widget the panel no longer sits in.
        if (m_observedParent)
            m_observedParent->removeEventFilter(this);
        m_observedParent = parentWidget();
        if (m_observedParent)
            m_observedParent->installEventFilter(this);
        relayout();
    } else if (watched == m_observedParent && event->type() == QEvent::Resize) {
        relayout();
    }
    return QWidget::eventFilter(watched, event);
}

void QRVNQuickWorkspacePanel::toggleMaximized()
{
    // The flag changes first, because the button's icon, relayout and the drag callbacks all read
    // it. The handles are hidden since a maximized panel has no edges to drag.
    m_isMaximized = !m_isMaximized;
    for (QWidget *handle : std::as_const(m_resizeHandles))
        handle->setVisible(!m_isMaximized);
    updateMaximizeButton();
    relayout();
}

void QRVNQuickWorkspacePanel::updateMaximizeButton()
{
    m_maximizeButton->setIcon(glyphIcon(m_isMaximized ? Glyph::restore : Glyph::maximize));
    m_maximizeButton->setToolTip(m_isMaximized ? QStringLiteral("Restore panel size") : QStringLiteral("Maximize panel"));
}

void QRVNQuickWorkspacePanel::dragBegan()
{
    m_dragStartFrame = frameInContent();
}

void QRVNQuickWorkspacePanel::dragEnded(bool moved)
{
    // A plain click writes nothing to the store, and a maximized frame never replaces the
    // placement that restoring returns to.
    if (!moved || m_isMaximized)
        return;
    m_placement = QG::placementFromFrame(frameInContent(), contentSize(), statusBarHeight);
    QuickWorkspacePlacementStore::save(m_placement);
}

QWidget *QRVNQuickWorkspacePanel::header() const
{
    return m_header;
}

QWidget *QRVNQuickWorkspacePanel::resizeHandle(QG::Edges edges) const
{
    for (QuickWorkspacePrivate::ResizeHandleView *handle : m_resizeHandles) {
        if (handle->edges == edges)
            return handle;
    }
    return nullptr;
}

// --- showing ---

void QRVNQuickWorkspacePanel::show()
{
    // Tests the panel's own hidden flag, not whether it is on screen, which also depends on its
    // parents. A panel already open skips this block and only takes the focus.
    if (isHidden()) {
        // The focus is remembered before the terminal takes it, so that hide() can hand it back.
        if (QWidget *top = window(); top && top != this)
            m_previousResponder = top->focusWidget();
        if (m_tabs.empty())
            addTab();
        relayout();
        setVisible(true);
        raise();
        if (onVisibilityChanged)
            onVisibilityChanged(true);
    }
    focusActiveTerminal();
}

void QRVNQuickWorkspacePanel::hide()
{
    // A second call does nothing, so onVisibilityChanged is not repeated and the focus is not
    // pulled away from where the user has since put it.
    if (isHidden())
        return;
    setVisible(false);
    if (onVisibilityChanged)
        onVisibilityChanged(false);
    if (m_previousResponder)
        m_previousResponder->setFocus(Qt::OtherFocusReason);
    m_previousResponder.clear();
}

// --- tabs ---

QStringList QRVNQuickWorkspacePanel::tabNames() const
{
    QStringList names;
    for (const auto &tab : m_tabs)
        names << tab->name;
    return names;
}

AgentTerminalView *QRVNQuickWorkspacePanel::terminalAt(int index) const
{
    return index >= 0 && index < int(m_tabs.size()) ? m_tabs[size_t(index)]->terminal : nullptr;
}

AgentTerminalWidget *QRVNQuickWorkspacePanel::activeTerminalWidget() const
{
    const int i = m_activeTabIndex;
    // With no tabs the index is 0 and the size is 0, so this gives null; callers have to check for
    // it.
    return i >= 0 && i < int(m_tabs.size()) ? m_tabs[size_t(i)]->widget.data() : nullptr;
}

int QRVNQuickWorkspacePanel::indexOf(const QUuid &id) const
{
    for (size_t i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs[i]->id == id)
            return int(i);
    }
    return -1;
}

double QRVNQuickWorkspacePanel::fontSize() const
{
    // The configured size plus this panel's zoom, held between 8 and 40 even when the setting
    // changes after the zoom was chosen.
    return std::clamp(AppSettings::terminalFontSize() + m_fontDelta, 8.0, 40.0);
}

void QRVNQuickWorkspacePanel::addTab(const std::optional<QString> &command, std::function<void()> onFinished)
{
    // Names come from a running counter, not from the number of tabs: after closing "shell 1" of
    // two, the next is "shell 3". The count starts over once the last tab is gone.
    ++m_tabCounter;
    auto tab = std::make_unique<ShellTab>();
    tab->id = QUuid::createUuid();
    tab->name = QStringLiteral("shell ") + QString::number(m_tabCounter);
    tab->terminal = new AgentTerminalView(100, 30);
    tab->widget = new AgentTerminalWidget(tab->terminal, m_terminalContainer);
    // The widget stays hidden until showActiveTerminal puts it into the layout; otherwise it would
    // appear unplaced over the container.
    tab->widget->setVisible(false);
    TerminalThemes::current().apply(*tab->widget);
    tab->widget->setTerminalFont(Theme::terminalFont(fontSize()));

    const SessionEnvironment::Environment parentEnv = SessionEnvironment::processEnvironment();
    const QString shell = SessionEnvironment::resolveShellPath(parentEnv);
    SessionEnvironment::Environment childEnv = SessionEnvironment::childEnvironment(parentEnv, shell);
    SessionEnvironment::adoptLoginPath(childEnv, shell);
    const QStringList environment = SessionEnvironment::toList(childEnv);
    // A login shell that changes into the project, runs the command, then becomes the
    // interactive shell the tab keeps.
    QString line;
    if (const std::optional<QString> folder = projectDirProvider ? projectDirProvider() : std::nullopt)
        line += QStringLiteral("cd ") + ShellQuote::word(*folder) + QStringLiteral(" && ");
    // The command goes in as shell text, unquoted. For folder /src/app and command make, quoting
    // aside, the line is: cd /src/app && { make; }; exec followed by the shell. A failed cd skips
    // the command, yet the shell after the semicolon still starts. The braces open no subshell, so
    // a directory change made by the command carries over.
    line += command ? QStringLiteral("{ ") + *command + QStringLiteral("; }; exec ") : QStringLiteral("exec ");
    line += ShellQuote::word(shell) + QLatin1Char(' ') + LoginShell::interactiveLoginFlags(shell);

    // The tab is known by its id, since indexes shift when other tabs close. If the tab is already
    // gone by the time the timer fires, indexOf gives -1 and nothing happens.
    const QUuid id = tab->id;
    QPointer<QRVNQuickWorkspacePanel> weak(this);
    // Removal waits for the next turn: the terminal that calls is one the removal deletes.
    const auto removeLater = [weak, id] {
        QTimer::singleShot(0, weak.data(), [weak, id] {
            if (!weak)
                return;
            if (const int index = weak->indexOf(id); index >= 0)
                weak->removeTab(index);
        });
    };
    tab->terminal->setOnProcessTerminated([removeLater](std::optional<int>) { removeLater(); });
    if (onFinished) {
        // Held by a shared pointer so that every copy of the callback feeds the same scanner and
        // its state lasts from one chunk of output to the next.
        auto scanner = std::make_shared<SentinelScanner>(QString::fromLatin1(DependencyChecker::sentinelToken));
        QPointer<AgentTerminalView> terminal(tab->terminal);
        tab->terminal->setOnPtyData([scanner, terminal, onFinished](const QByteArray &bytes) {
            if (!scanner->feed(QString::fromUtf8(bytes)))
                return;
            // Clearing the callback destroys this very closure and what it holds: keep
            // the completion first.
            std::function<void()> finished = onFinished;
            if (terminal)
                terminal->setOnPtyData({});
            // Queued on the application object, not on the panel, so the completion still runs if
            // the panel is destroyed in between. It runs once, as the data callback has just been
            // cleared.
            QTimer::singleShot(0, QCoreApplication::instance(), std::move(finished));
        });
    }
    // Taken before the move below, which leaves tab empty; the process is started through this
    // pointer after the tab is in the list and on display.
    AgentTerminalView *terminal = tab->terminal;
    m_tabs.push_back(std::move(tab));
    m_activeTabIndex = int(m_tabs.size()) - 1;
    rebuildStrip();
    showActiveTerminal();
    const SessionLaunchCommand::Process process = SessionLaunchCommand::process(shell, line, childEnv.value(QStringLiteral("PATH")));
    if (terminal->startProcess(process.program, process.arguments, environment, QString()))
        removeLater(); // a shell that cannot start goes as one that ended at once
}

void QRVNQuickWorkspacePanel::showActiveTerminal()
{
    QLayout *layout = m_terminalContainer->layout();
    AgentTerminalWidget *active = activeTerminalWidget();
    // The layout holds at most one terminal, so the others leave it before the active one is
    // added. Calling this again without a change does nothing.
    for (const auto &tab : m_tabs) {
        if (tab->widget && tab->widget != active && layout->indexOf(tab->widget) >= 0) {
            layout->removeWidget(tab->widget);
            tab->widget->setVisible(false);
        }
    }
    if (active && layout->indexOf(active) < 0) {
        layout->addWidget(active);
        active->setVisible(true);
    }
}

void QRVNQuickWorkspacePanel::rebuildStrip()
{
    // Deleted later: the strip is rebuilt from the clicked handlers of its own buttons.
    for (QWidget *view : std::as_const(m_tabViews)) {
        m_tabStack->removeWidget(view);
        view->hide();
        view->deleteLater();
    }
    m_tabViews.clear();
    for (int i = 0; i < int(m_tabs.size()); ++i) {
        const bool active = i == m_activeTabIndex;
        auto *view = new TabView(active, m_tabStrip);
        auto *row = new QHBoxLayout(view);
        row->setContentsMargins(2, 0, 2, 0);
        row->setSpacing(-2);
        auto *title = headerButton(view);
        // The captured index stays right because addTab, selectTab and removeTab each rebuild the
        // strip with fresh buttons.
        title->setText(QLatin1Char(' ') + m_tabs[size_t(i)]->name + QLatin1Char(' '));
        title->setFont(WindowText::monospaced(11, active ? QFont::Medium : QFont::Normal));
        title->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                                 .arg((active ? Theme::text1() : Theme::text3()).name(QColor::HexArgb)));
        title->setProperty("tag", i);
        connect(title, &QPushButton::clicked, this, [this, i] { selectTab(i); });
        auto *close = headerButton(view);
        close->setText(QStringLiteral("×"));
        close->setFont(WindowText::monospaced(10));
        close->setFixedWidth(14);
        close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                                 .arg(Theme::text3().name(QColor::HexArgb)));
        close->setToolTip(QStringLiteral("Close tab (Ctrl+Shift+W)"));
        close->setProperty("tag", i);
        connect(close, &QPushButton::clicked, this, [this, i] {
            // The bound is checked and the id looked up at click time, as closeTab works by id.
            if (i < int(m_tabs.size()))
                closeTab(m_tabs[size_t(i)]->id);
        });
        row->addWidget(title);
        row->addWidget(close);
        m_tabStack->addWidget(view);
        m_tabViews.append(view);
    }
}

void QRVNQuickWorkspacePanel::selectTab(int index)
{
    // A click on the active tab changes nothing, and the strip is not rebuilt for it.
    if (index < 0 || index >= int(m_tabs.size()) || index == m_activeTabIndex)
        return;
    m_activeTabIndex = index;
    rebuildStrip();
    showActiveTerminal();
    focusActiveTerminal();
}

void QRVNQuickWorkspacePanel::closeActiveTab()
{
    if (m_activeTabIndex >= 0 && m_activeTabIndex < int(m_tabs.size()))
        closeTab(m_tabs[size_t(m_activeTabIndex)]->id);
}

void QRVNQuickWorkspacePanel::closeTab(const QUuid &id)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    AgentTerminalView *terminal = m_tabs[size_t(index)]->terminal;
    // Detached before the process is stopped, so its end does not schedule a second removal of a
    // tab that is removed right here.
    terminal->setOnProcessTerminated({});
    if (terminal->isProcessRunning())
        terminal->terminateProcess();
    removeTab(index);
}

void QRVNQuickWorkspacePanel::removeTab(int index)
{
    // The caller must pass a valid index. The tab leaves the list first, so the rebuilding below
    // no longer sees it; its widget and terminal are deleted later because a signal from one of
    // them may still be running.
    std::unique_ptr<ShellTab> tab = std::move(m_tabs[size_t(index)]);
    m_tabs.erase(m_tabs.begin() + index);
    if (tab->widget) {
        m_terminalContainer->layout()->removeWidget(tab->widget);
        tab->widget->deleteLater();
    }
    // This also drops a completion whose sentinel has not arrived, so onFinished is not called for
    // it afterwards.
    tab->terminal->setOnPtyData({});
    tab->terminal->setOnProcessTerminated({});
    tab->terminal->deleteLater();
    if (!m_tabs.empty()) {
        // Closing the last of three tabs while it is active takes the index from 2 to 1. Closing
        // an active middle tab keeps the index, and the tab after it moves into its place.
        if (m_activeTabIndex >= int(m_tabs.size()))
            m_activeTabIndex = int(m_tabs.size()) - 1;
        rebuildStrip();
        showActiveTerminal();
        focusActiveTerminal();
        return;
    }
    // Back to the initial state, so the next show() opens a tab named "shell 1". Hiding also
    // returns the focus to the widget that had it before.
    m_activeTabIndex = 0;
    m_tabCounter = 0;
    rebuildStrip();
    showActiveTerminal();
    hide();
}

void QRVNQuickWorkspacePanel::focusActiveTerminal()
{
    // A panel without a parent is its own window, and then the focus is left alone.
    if (AgentTerminalWidget *widget = activeTerminalWidget(); widget && window() != this)
        widget->setFocus(Qt::OtherFocusReason);
}

void QRVNQuickWorkspacePanel::terminateAllShells()
{
    for (const auto &tab : m_tabs) {
        // Both callbacks go before the process is stopped, so that stopping it cannot queue work
        // for a panel being destroyed. The objects are deleted at once, the widget before the
        // terminal it displays.
        tab->terminal->setOnProcessTerminated({});
        tab->terminal->setOnPtyData({});
        if (tab->terminal->isProcessRunning())
            tab->terminal->terminateProcess();
        if (tab->widget)
            delete tab->widget.data();
        delete tab->terminal;
    }
    m_tabs.clear();
}

// --- appearance ---

void QRVNQuickWorkspacePanel::applyFont()
{
    const QFont font = Theme::terminalFont(fontSize());
    for (const auto &tab : m_tabs) {
        if (tab->widget)
            tab->widget->setTerminalFont(font);
    }
}

void QRVNQuickWorkspacePanel::zoom(double step)
{
    const double base = AppSettings::terminalFontSize();
    // The clamped total is stored as a difference. With a setting of 13 and a zoom of 26, a step
    // of 5 gives 44, held to 40, so the zoom becomes 27; the next step down takes effect
    // immediately instead of first using up the excess.
    m_fontDelta = std::clamp(base + m_fontDelta + step, 8.0, 40.0) - base;
    applyFont();
}

void QRVNQuickWorkspacePanel::resetZoom()
{
    // Returns to the configured size; the zoom never altered the setting itself.
    m_fontDelta = 0;
    applyFont();
}

void QRVNQuickWorkspacePanel::applyAppearance()
{
    for (const auto &tab : m_tabs) {
        if (tab->widget)
            TerminalThemes::current().apply(*tab->widget);
    }
    // The font is applied again as well, which picks up a terminal size changed in the settings
    // while keeping this panel's zoom.
    applyFont();
}

#include "moc_QRVNQuickWorkspacePanel.cpp"
