#pragma once
// The floating panel of shell tabs of a project window, made hidden; it places itself in
// the window. This build has no shells in it yet: it logs that once when made and shows
// nothing. Its hidden state is the widget's own.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QRVNQuickWorkspacePanel : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNQuickWorkspacePanel(QWidget *parent = nullptr);
    ~QRVNQuickWorkspacePanel() override;

    double statusBarHeight = 0;
    std::function<std::optional<QString>()> projectDirProvider;
    std::function<void(bool visible)> onVisibilityChanged;

    virtual void zoom(double step) { Q_UNUSED(step) }
    virtual void resetZoom() {}
    virtual void closeActiveTab() {}
    virtual void focusActiveTerminal() {}
    virtual void applyAppearance() {}
    // When the window closes.
    virtual void terminateAllShells() {}
};
