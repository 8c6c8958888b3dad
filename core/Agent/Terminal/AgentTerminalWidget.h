#pragma once
// The visible side of an AgentTerminalView: draws its terminal and adds what a session's
// tab needs on top of a plain terminal view: wheel scrolling for full-screen programs,
// the tmux cheatsheet, dropped files typed as quoted paths, uploads for mirrored host
// sessions, and the grid and visibility reports of a mirroring view. It attaches to the
// headless view, which keeps running when the widget goes; host mode never creates one.

#include "Agent/Terminal/TerminalWheelScroll.h"
#include "Platform/TerminalEngineView.h"

#include <QPointer>

#include <functional>
#include <optional>

class AgentTerminalView;
class HostUploadBadge;
class QPropertyAnimation;
class QTimer;
class QUrl;
class QWheelEvent;

class AgentTerminalWidget : public TerminalEngineView
{
    Q_OBJECT
public:
    explicit AgentTerminalWidget(AgentTerminalView *view, QWidget *parent = nullptr);
    ~AgentTerminalWidget() override;

    AgentTerminalView *terminalView() const { return m_view; }

    // The Control-B watch of tmux tabs; installed once, on demand.
    void installKeyMonitor();
    bool isKeyMonitorInstalled() const { return m_keyMonitor; }

    // The panel of tmux's keys shown over the terminal after Control-B. It belongs to the
    // window around the terminal, so the widget's owner offers it; none offered, none shown.
    using CheatsheetFactory = std::function<QWidget *(QWidget *parent)>;
    void setCheatsheetFactory(CheatsheetFactory factory) { m_cheatsheetFactory = std::move(factory); }
    void showCheatsheet();
    void hideCheatsheet();
    // None until first shown.
    QWidget *cheatsheet() const { return m_cheatsheet; }
    // The cheatsheet is on screen (also while it fades out).
    bool isCheatsheetShown() const;
    // Running from a show until the hide it schedules.
    bool isCheatsheetTimerActive() const;

    // Created and laid out on first access.
    HostUploadBadge *hostUploadBadge();

    TerminalWheelScroll::DeltaAccumulator &wheelAccumulator() { return m_wheelAccumulator; }
    // Scrolls a full-screen program by the wheel: true when the event was turned into
    // wheel reports or arrow keys and must not scroll the scrollback.
    bool forwardWheelToApp(QWheelEvent *event, const QPointF &viewportPosition);

    // The dropped files' paths as typed text: each one a single-quoted shell word,
    // joined by blanks. None when a path holds a control character (a line feed would
    // run the command line) or there is no path.
    static std::optional<QString> typedPaths(const QList<QUrl> &urls);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void applyGridSize(int columns, int rows) override;
    bool scrollPage(bool up) override;
    void paste() override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool isKeyWindowFirstResponder() const;
    bool isInWindow() const;
    void noteWindowChange();
    void reportGrid();
    void noteHostVisibility();
    void watchKey(QKeyEvent *event);
    void traceKey(QKeyEvent *event);
    void placeOverlays();

    QPointer<AgentTerminalView> m_view;
    // Which of the watches over the view's events are installed (one event filter).
    bool m_keyMonitor = false;
    bool m_inputTraceMonitor = false;
    bool m_scrollWheelMonitor = false;
    bool m_mouseMovedMonitor = false;
    bool m_wasInWindow = false;

    CheatsheetFactory m_cheatsheetFactory;
    QWidget *m_cheatsheet = nullptr;
    QTimer *m_cheatsheetTimer = nullptr;
    QPropertyAnimation *m_cheatsheetFade = nullptr;
    HostUploadBadge *m_hostUploadBadge = nullptr;
    TerminalWheelScroll::DeltaAccumulator m_wheelAccumulator;
};
