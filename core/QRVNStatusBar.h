#pragma once
// The 28-point bar at the bottom of a project window. Left: settings, the branch of the
// active session's folder (click: the branch menu), the window's agent-session count, the
// active session's model (click: pick another), feedback and the inbox of every window's
// waiting sessions. Right: the microphone while dictation listens, the application's
// memory, the usage meters and the quick workspace toggle. It keeps itself current from
// the session notifications and two timers; git runs on the thread pool, never here.

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QRVNInbox;
class QRVNUsageStatusView;
class QTimer;
class QToolButton;
class Session;
class SessionManager;
class VoiceManager;

class QRVNStatusBar : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNStatusBar(QWidget *parent = nullptr);
    ~QRVNStatusBar() override;

    QRVNUsageStatusView *usageView() const { return m_usage; }
    // Called whenever the quick workspace panel opens or closes.
    void setQuickWorkspaceOpen(bool open);
    bool isQuickWorkspaceOpen() const { return m_quickWorkspaceOpen; }

    // "%.2f GB" from a gibibyte up, else whole mebibytes "%.0f MB"; never the locale's
    // decimal mark.
    static QString formatBytes(quint64 bytes);
    // The model button's title for a shown model id and its display name: "◇ " and the
    // name when it is short, the id when the name runs to 16 characters, "—" without id.
    static QString modelTitle(const QString &shownID, const QString &displayName);
    // What the memory label shows; the process's private memory unless a test replaced
    // it (an empty function puts that back).
    using MemoryReader = std::function<quint64()>;
    static void setMemoryReader(MemoryReader reader);

    // The manager of this bar's window, else the current one.
    SessionManager *sessionManager() const;
    // Where the microphone's state is read; the shared dictation unless a test gives
    // its own.
    void setVoiceManager(VoiceManager *voice);

    void refresh();
    void refreshMemory();
    void updateModel();
    void updateInbox();
    void refreshMic();

    void settingsClicked();
    void branchClicked();
    void modelClicked();
    void modelPicked(QAction *item);
    void feedbackClicked();
    void inboxClicked();
    void quickWorkspaceClicked();

    QPushButton *settingsButton() const { return m_settingsButton; }
    QLabel *branchIcon() const { return m_branchIcon; }
    QLabel *branchLabel() const { return m_branchLabel; }
    // The branch icon's tint, as last set.
    QColor branchTint() const { return m_branchTint; }
    QLabel *sessionCountLabel() const;
    QPushButton *modelButton() const { return m_modelButton; }
    // The model picker while it is open.
    QMenu *modelMenu() const;
    QPushButton *feedbackButton() const { return m_feedbackButton; }
    QToolButton *inboxButton() const { return m_inboxButton; }
    QLabel *inboxBadge() const { return m_inboxBadge; }
    QRVNInbox *inbox() const { return m_inbox; }
    // The button's tint, as last set.
    QColor inboxTint() const { return m_inboxTint; }
    QLabel *micIndicator() const { return m_micIndicator; }
    QLabel *memoryIcon() const { return m_memoryIcon; }
    QLabel *memLabel() const { return m_memLabel; }
    QPushButton *quickWorkspaceButton() const { return m_quickWorkspaceButton; }
    QTimer *refreshTimer() const { return m_refreshTimer; }
    QTimer *memTimer() const { return m_memTimer; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUI();
    void placeBadge();
    // A borderless button showing only its symbol, `width` x 13 with the symbol 13 high.
    QPushButton *imageButton(const QString &symbol, const QString &description, const QString &toolTip, int width,
                             const QString &name, void (QRVNStatusBar::*clicked)());
    // The active session's worktree, else the project folder, else the current folder.
    QString branchFolder() const;
    // A mirrored session's worktree on the host, else its own worktree path.
    static std::optional<QString> hostWorktree(const Session *session);
    void startBranchQuery(const QString &folder);
    void showBranch(const QString &branch, const QColor &tint);

    QWidget *m_topLine = nullptr;
    QRVNUsageStatusView *m_usage = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QLabel *m_branchIcon = nullptr;
    QLabel *m_branchLabel = nullptr;
    QColor m_branchTint;
    // Each refresh asks git anew; an answer lands only while no later query was started,
    // so a late answer for the tab left behind never replaces the new tab's branch.
    quint64 m_branchGeneration = 0;
    QPushButton *m_modelButton = nullptr;
    QPointer<QMenu> m_modelMenu;
    QPushButton *m_feedbackButton = nullptr;
    QToolButton *m_inboxButton = nullptr;
    QLabel *m_inboxBadge = nullptr;
    QRVNInbox *m_inbox = nullptr;
    QColor m_inboxTint;
    QLabel *m_micIndicator = nullptr;
    QLabel *m_memoryIcon = nullptr;
    QLabel *m_memLabel = nullptr;
    QPushButton *m_quickWorkspaceButton = nullptr;
    QTimer *m_refreshTimer = nullptr;
    QTimer *m_memTimer = nullptr;
    QPointer<VoiceManager> m_voice;
    bool m_quickWorkspaceOpen = false;
};
