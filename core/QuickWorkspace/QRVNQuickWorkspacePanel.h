#pragma once
// The floating panel of plain shell tabs in a project window, made hidden: a child of the
// window's content that places itself from the stored placement, is dragged by its
// header, resized from every edge and corner and maximised, and keeps its shells running
// while hidden. It covers only its own frame, so the window around it takes its clicks.
// show() and hide() (not setVisible) are how it opens and closes: they remember and give
// back the keyboard and tell onVisibilityChanged.

#include "QuickWorkspace/QuickWorkspaceGeometry.h"

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AgentTerminalView;
class AgentTerminalWidget;
class QHBoxLayout;
class QPushButton;

namespace QuickWorkspacePrivate {
class Chrome;
class HeaderDragView;
class ResizeHandleView;
}

class QRVNQuickWorkspacePanel : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNQuickWorkspacePanel(QWidget *parent = nullptr);
    ~QRVNQuickWorkspacePanel() override;

    std::function<std::optional<QString>()> projectDirProvider = [] { return std::optional<QString>(); };
    std::function<void(bool visible)> onVisibilityChanged;
    double statusBarHeight = 28;

    void show();
    void hide();
    // Opens a shell tab in the project folder, running `command` first when given, and
    // makes it active; neither shows the panel nor focuses the tab. `onFinished` runs
    // once, on a later turn of the event loop, when the command's output carries
    // the install script's closing token (DependencyChecker::sentinelToken).
    void addTab(const std::optional<QString> &command = std::nullopt, std::function<void()> onFinished = {});
    virtual void closeActiveTab();
    virtual void focusActiveTerminal();
    virtual void zoom(double step);
    virtual void resetZoom();
    virtual void applyAppearance();
    // When the window closes: every shell ends, no tab removal runs.
    virtual void terminateAllShells();

    void toggleMaximized();
    bool isMaximized() const { return m_isMaximized; }
    QuickWorkspaceGeometry::Placement placement() const { return m_placement; }
    QStringList tabNames() const;
    int activeTabIndex() const { return m_activeTabIndex; }
    AgentTerminalView *terminalAt(int index) const;
    AgentTerminalWidget *activeTerminalWidget() const;
    double fontSize() const;
    // The header and the handles, for tests that drag them.
    QWidget *header() const;
    QWidget *resizeHandle(QuickWorkspaceGeometry::Edges edges) const;
    QPushButton *maximizeButton() const { return m_maximizeButton; }
    QPushButton *hideButton() const { return m_hideButton; }
    QPushButton *addButton() const { return m_addButton; }

    // The panel's frame in content coordinates (origin bottom-left).
    QRectF frameInContent() const;
    void setFrameInContent(const QRectF &frame);
    QSizeF contentSize() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct ShellTab
    {
        QUuid id;
        QString name;
        AgentTerminalView *terminal = nullptr; // owned; deleted later, never inside its own callback
        QPointer<AgentTerminalWidget> widget;
    };

    void relayout();
    void layoutHandles();
    void rebuildStrip();
    void showActiveTerminal();
    void selectTab(int index);
    void closeTab(const QUuid &id);
    void removeTab(int index);
    int indexOf(const QUuid &id) const;
    void applyFont();
    void updateMaximizeButton();
    void dragBegan();
    void dragEnded(bool moved);

    int m_activeTabIndex = 0;
    int m_tabCounter = 0;
    bool m_isMaximized = false;
    QPointer<QWidget> m_previousResponder;
    QuickWorkspaceGeometry::Placement m_placement;
    QuickWorkspacePrivate::Chrome *m_chrome = nullptr;
    QuickWorkspacePrivate::HeaderDragView *m_header = nullptr;
    QWidget *m_tabStrip = nullptr;
    QHBoxLayout *m_tabStack = nullptr;
    QWidget *m_terminalContainer = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_maximizeButton = nullptr;
    QPushButton *m_hideButton = nullptr;
    QList<QuickWorkspacePrivate::ResizeHandleView *> m_resizeHandles;
    QList<QWidget *> m_tabViews;
    std::vector<std::unique_ptr<ShellTab>> m_tabs;
    QRectF m_dragStartFrame;
    double m_fontDelta = 0;
    QPointer<QWidget> m_observedParent;
};
