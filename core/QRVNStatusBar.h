#pragma once
// The 28-point bar at the bottom of a project window. This build shows the inbox button
// with its badge and the usage meters; the rest of the bar is not built yet (logged once
// when made).

#include <QColor>
#include <QWidget>

class QLabel;
class QRVNInbox;
class QRVNUsageStatusView;
class QToolButton;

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

    QToolButton *inboxButton() const { return m_inboxButton; }
    QLabel *inboxBadge() const { return m_inboxBadge; }
    QRVNInbox *inbox() const { return m_inbox; }
    // The button's tint, as last set.
    QColor inboxTint() const { return m_inboxTint; }

    // Count, badge and tint from the waiting sessions of every window; the open list
    // follows too.
    void updateInbox();
    void inboxClicked();

private:
    void placeBadge();

    QRVNUsageStatusView *m_usage = nullptr;
    QToolButton *m_inboxButton = nullptr;
    QLabel *m_inboxBadge = nullptr;
    QRVNInbox *m_inbox = nullptr;
    QColor m_inboxTint;
    bool m_quickWorkspaceOpen = false;
};
