#pragma once
// The 28-point bar at the bottom of a project window. This build shows only the usage
// meters in it; the rest of the bar is not built yet (logged once when made).

#include <QWidget>

class QRVNUsageStatusView;

class QRVNStatusBar : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNStatusBar(QWidget *parent = nullptr);
    ~QRVNStatusBar() override;

    QRVNUsageStatusView *usageView() const { return m_usage; }
    // Called whenever the quick workspace panel opens or closes.
    void setQuickWorkspaceOpen(bool open) { m_quickWorkspaceOpen = open; }
    bool isQuickWorkspaceOpen() const { return m_quickWorkspaceOpen; }

private:
    QRVNUsageStatusView *m_usage = nullptr;
    bool m_quickWorkspaceOpen = false;
};
