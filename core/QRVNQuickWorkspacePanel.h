#pragma once
// The floating panel of shell tabs of a project window, made hidden; it places itself in
// the window. This build has no shells in it yet: it logs that once when made and shows
// nothing, and what would toggle it is disabled with notBuiltText() as its tooltip. Its
// hidden state is the widget's own.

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

    // An empty panel over the window would swallow the clicks meant for it.
    static constexpr bool isBuilt = false;
    static QString notBuiltText() { return QStringLiteral("The quick workspace is not in this build yet."); }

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
