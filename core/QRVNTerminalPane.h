#pragma once
// The centre column of a project window: the tab bar, the host banner and a container
// that shows exactly one content view (the active session's terminal, its crown chat, a
// file editor, or the empty-project view). It owns no sessions: every operation reads
// them afresh from the window's session manager. It keeps one terminal widget per
// session, made when first shown and dropped when the session leaves the manager.

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include "CrownSessionFlow.h"
#include "Remote/HostWorkspaceMirror.h"
#include "SessionRole.h"

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;
class AgentTerminalWidget;
class QAction;
class InstalledAgentsCache;
class CrownChatView;
class QHBoxLayout;
class QLabel;
class QMenu;
class QRVNTab;
class QRVNTabStripScrollView;
class QPushButton;
class QRVNFileEditor;
class QRVNHiddenSessionsChip;
class QRVNProjectQuickStart;
class QRVNRemoteProjectEmptyView;
class QScrollArea;
struct Notification;
class HostProjectLink;
class Session;
class SessionManager;
struct RemoteSessionSpec;

class QRVNTerminalPane : public QWidget
{
    Q_OBJECT
public:
    using ChatViewFactory = std::function<CrownChatView *(Session *session)>;

    explicit QRVNTerminalPane(QWidget *parent = nullptr);
    ~QRVNTerminalPane() override;

    // The window controller's manager when the pane sits in a project window, else
    // SessionManager::current().
    SessionManager *sessionManager() const;

    void showContent();
    // Rebuilds the tab strip when its signature changed, then shows the content.
    void rebuildTabs();
    QString tabsSignature() const;
    const QList<QRVNTab *> &tabViews() const { return m_tabViews; }
    QScrollArea *tabScroll() const;
    // Scrolls the strip, once layout has run, so that the active tab (the selected file's,
    // else the active session's) shows whole, clear of the edge fades.
    void scrollActiveTabIntoView();
    // The control at the strip's end that lists every tab; shown only while the tabs do
    // not all fit.
    QPushButton *tabOverflowButton() const { return m_tabOverflow; }
    // Every tab in strip order, the shown one checked; choosing one shows it.
    QMenu *makeTabOverflowMenu();
    void showTabOverflowMenu();
    // The session tab's context menu, as it is when it opens.
    QMenu *makeTabContextMenu(qint64 index);

    // Closing, hiding, switching and renaming; indices are positions in the manager's
    // sessions (hidden ones included); an index out of range does nothing.
    void closeActiveTab();
    void requestCloseSession(qint64 index);
    void hideSession(qint64 index);
    void hideActiveSession();
    void switchToSession(qint64 index);
    void revealSession(const QUuid &id);
    void switchToVisibleSession(qint64 ordinal);
    void promptRenameSession(qint64 index);
    bool canToggleCrownChat() const;

    // New sessions: on the host when the window mirrors a host project, in the remote
    // dialog for a remote project, else a local tab.
    enum class NewSessionRoute { host, remoteDialog, local };
    NewSessionRoute newSessionRoute() const;
    void addTabClicked();
    QMenu *makeNewTabMenu();
    void openTerminalTab();
    // None: the default agent.
    void newSessionForAgent(const std::optional<QString> &agentID);
    void newDutySession();
    void newOrchestratorForAgent(const QString &agentID);
    // Reveals the window's crown when it has one; else offers past crown conversations
    // and starts the chosen one. None: the first installed crownable agent.
    // With a worktree, its past crown conversations are offered and the crown starts there.
    void newOrchestratorSession(const std::optional<QString> &agentID,
                                const std::optional<QString> &worktreePath = std::nullopt);
    // The pane's ordinary way to add a session: the remote dialog for a remote project,
    // else a local session that is shown at once (instead of an open file).
    void createSessionStep(std::shared_ptr<const AgentProvider> agent, SessionRole role,
                           const std::optional<QString> &name, const std::optional<QString> &worktreePath,
                           const QStringList &launchArgs = {},
                           const std::optional<QString> &knownAgentSessionID = std::nullopt,
                           const std::optional<QString> &knownTranscriptPath = std::nullopt);
    // The steps crowning hands to other services; empty members take the real ones.
    struct CrownSteps
    {
        // Offers the past conversations (or answers new at once) and completes once.
        std::function<void(const AgentProvider &agent, const QString &historyDir, CrownSessionFlow::Completion)>
            presentHistory;
        std::function<std::optional<QSet<QString>>(const AgentProvider &agent)> liveSessionIDs;
        std::function<void(HostProjectLink &link, const std::optional<QString> &agentID)> crownOnHost;
        std::function<void(const QString &line)> log; // the system log's "Orchestration" lines
    };
    void setCrownSteps(CrownSteps steps) { m_crownSteps = std::move(steps); }
    bool crownLaunchInFlight() const { return m_crownLaunchInFlight; }

    // The hidden-sessions chip of the tab bar and its menu.
    QRVNHiddenSessionsChip *hiddenSessions() const { return m_hiddenSessions; }
    void updateHiddenChip();
    void showHiddenSessionsMenu();
    void newRemoteSessionClicked();
    // The one way a host-linked window creates anything: "session.create" on the host,
    // whose answer becomes a mirrored tab. Role words: "crown", "duty", "plain", "shell".
    void createOnHost(const QString &role, const std::optional<QString> &agent,
                      const std::optional<QString> &name = std::nullopt,
                      const std::optional<CrownSessionEntry> &resume = std::nullopt);
    void remoteHostsClicked();

    // The host-linked window's side: the host's "+" menu, crowning there with the choice
    // of a past crown conversation, and the connection banner.
    QMenu *hostNewTabMenu(HostProjectLink &link);
    // A create item of the host menu: its data is the role word and an optional agent id.
    void hostNewItem(const QAction *item);
    void crownOnHost(HostProjectLink &link, const std::optional<QString> &agentID);
    void hostGoToCrown();
    // The agents the host's last probe found, in registry order; all of them when the
    // host was never probed or the probe found none.
    static QList<std::shared_ptr<const AgentProvider>> hostAgents(const HostProjectLink &link);
    void updateHostBanner();
    void hostReconnectClicked();
    QWidget *hostBannerView() const { return m_hostBannerView; }
    QLabel *hostBannerLabel() const { return m_hostBannerLabel; }
    QPushButton *hostBannerButton() const { return m_hostBannerButton; }
    // The sign-in page the banner's button opens; none when the button does something else.
    std::optional<QUrl> hostBannerLoginURL() const { return m_hostBannerLoginURL; }
    // Only pages a browser may open for a sign-in: https with a host, or http to this machine.
    static bool isOfferableLoginURL(const QUrl &url);

    // Where the "+" menu learns which agents are installed (the shared cache unless set).
    void setInstalledAgentsCache(InstalledAgentsCache *cache) { m_installedAgents = cache; }
    void zoomActiveContent(double step);
    void applyTerminalFontDelta(double delta);

    // Insets the window changes while its sidebar is hidden or its right column collapsed.
    double tabStackLeading() const { return m_tabStackLeading; }
    void setTabStackLeading(double constant);
    double addBtnTrailing() const { return m_addBtnTrailing; }
    void setAddBtnTrailing(double constant);

    // Open file tabs: the editors are owned by the pane.
    const QStringList &openFiles() const { return m_openFiles; }
    const QHash<QString, QRVNFileEditor *> &fileEditors() const { return m_fileEditors; }
    void addFileEditor(const QString &path, QRVNFileEditor *editor);
    void openFile(const QString &path);
    void openHostFile(const QString &path);
    void selectFileTab(const QString &path);
    void requestCloseFile(const QString &path);
    void closeFile(const QString &path);
    void noteFileVisited(const QString &path);
    void loadHostFile(const QString &path);
    // Tells the host link's mirror the folders of the open host file tabs.
    void watchHostFileFolders();
    const QStringList &fileMRU() const { return m_fileMRU; }
    static std::optional<QString> nextFileSelection(std::optional<qsizetype> closedIndex, const QStringList &openFiles,
                                                    const QStringList &mru);
    // How host files are read (the host workspace mirror unless set).
    using HostFileReader = std::function<void(HostProjectLink *link, const QString &path,
                                              std::function<void(const HostWorkspaceMirror::ReadResult &)> completion)>;
    void setHostFileReader(HostFileReader reader) { m_hostFileReader = std::move(reader); }
    std::optional<QString> selectedFile() const { return m_selectedFile; }
    void setSelectedFile(const std::optional<QString> &path) { m_selectedFile = path; }
    double editorFontDelta() const { return m_editorFontDelta; }
    void setEditorFontDelta(double delta) { m_editorFontDelta = delta; }

    // What the container shows: the installed session (none while an editor or an empty
    // view is shown) and whether it was installed showing its chat.
    std::optional<QUuid> installedSessionID() const { return m_installedSessionID; }
    std::optional<bool> installedChatMode() const { return m_installedChatMode; }
    // The terminal widget of a session, none until it was first shown.
    AgentTerminalWidget *terminalWidget(const QUuid &sessionID) const;
    CrownChatView *cachedChatView(const QUuid &sessionID) const;
    QWidget *terminalContainer() const { return m_terminalContainer; }
    QPushButton *chatToggle() const { return m_chatToggle; }
    QRVNProjectQuickStart *quickStart() const { return m_quickStart; }
    QRVNRemoteProjectEmptyView *remoteEmpty() const { return m_remoteEmpty; }
    // The quick start's buttons: the window's dependency view, and the release notes
    // (the what's-new window, else the release history page, else its address in a sheet
    // when no browser opens).
    void installAgentClicked();
    void showWhatsNew();

    // Where crowns' chat views come from (the build's own by default).
    void setChatViewFactory(ChatViewFactory factory) { m_chatViewFactory = std::move(factory); }

protected:
    void focusInEvent(QFocusEvent *event) override;

private:
    void setupUI();
    void requestEndOnHost(const Session &session, HostProjectLink &link);
    static void stopOnHost(const RemoteSessionSpec &spec);
    bool isOwnManager(const void *object) const;
    void sessionsChanged(const void *object);
    void crownChatModeChanged();
    void showActiveTerminal();
    QRVNProjectQuickStart *ensureQuickStart();
    QRVNRemoteProjectEmptyView *ensureRemoteEmpty();
    AgentTerminalWidget *terminalWidgetFor(Session *session);
    CrownChatView *chatView(Session *session);
    void updateChatToggle(Session *session);
    void chatToggleClicked();
    QRVNTab *makeSessionTab(qint64 index);
    QRVNTab *makeFileTab(const QString &path);
    // Gives the tabs their widths for the strip's visible width, then shows or hides the
    // overflow control.
    void fitTabs();
    void updateTabOverflow();
    void closeSessionById(const QUuid &id);
    void routeNewSession(const QString &hostRole, const std::optional<QString> &hostAgent,
                         std::shared_ptr<const AgentProvider> agent, const std::optional<QString> &name,
                         SessionRole role);
    // Puts `view` into the container (inset on every side) unless it is there already;
    // every other view of the container is parked out of sight.
    void install(QWidget *view, int inset);
    void removeFromContainerExcept(const QList<QWidget *> &keep);
    void dropViewsOfGoneSessions();
    double terminalFontBase() const;
    void launchCrown(std::shared_ptr<const AgentProvider> agent, const std::optional<QString> &worktreePath,
                     const QStringList &launchArgs,
                     const std::optional<QString> &knownAgentSessionID,
                     const std::optional<QString> &knownTranscriptPath);
    void crownPickerAnswered(std::shared_ptr<const AgentProvider> agent, const std::optional<QString> &worktreePath,
                             const std::optional<CrownSessionPickerChoice> &choice);
    bool revealCrownTab();
    void hostFilesChanged(const Notification &notification);
    double editorFontSize() const;

    QWidget *m_tabBar = nullptr;
    QHBoxLayout *m_tabBarLayout = nullptr;
    QWidget *m_tabStack = nullptr;
    QRVNTabStripScrollView *m_tabScroll = nullptr;
    QPushButton *m_tabOverflow = nullptr;
    QWidget *m_terminalContainer = nullptr;
    // Views taken out of the container stay here, hidden, owned by the pane.
    QWidget *m_parking = nullptr;
    QRVNRemoteProjectEmptyView *m_remoteEmpty = nullptr;
    QWidget *m_hostBannerView = nullptr;
    QLabel *m_hostBannerLabel = nullptr;
    QPushButton *m_hostBannerButton = nullptr;
    std::optional<QUrl> m_hostBannerLoginURL;
    // The link whose changes the banner follows; the manager's link is read on every use.
    QPointer<HostProjectLink> m_bannerLink;
    QRVNProjectQuickStart *m_quickStart = nullptr;
    QPushButton *m_addButton = nullptr;
    QStringList m_openFiles;
    QStringList m_fileMRU;
    bool m_observingHostFiles = false;
    HostFileReader m_hostFileReader;
    // The newest read asked of each host file tab: the host answers reads from several
    // threads, so an older read may come back after a newer one.
    QHash<QString, quint64> m_hostReads;
    quint64 m_hostReadSerial = 0;
    CrownSteps m_crownSteps;
    bool m_crownLaunchInFlight = false;
    quint64 m_crownLaunchGeneration = 0; // of the newest crown request that reached the picker
    QRVNHiddenSessionsChip *m_hiddenSessions = nullptr;
    QHash<QString, QRVNFileEditor *> m_fileEditors;
    std::optional<QString> m_selectedFile;
    double m_editorFontDelta = 0;
    double m_tabStackLeading = 4;
    double m_addBtnTrailing = -8;
    QPushButton *m_hiddenChip = nullptr;
    QPushButton *m_chatToggle = nullptr;
    QHash<QUuid, QPointer<CrownChatView>> m_chatViews;
    QHash<QUuid, QPointer<AgentTerminalWidget>> m_terminalWidgets;
    QList<QRVNTab *> m_tabViews;
    std::optional<QString> m_lastTabsSignature;
    std::optional<QUuid> m_installedSessionID;
    std::optional<bool> m_installedChatMode;
    ChatViewFactory m_chatViewFactory;
    InstalledAgentsCache *m_installedAgents = nullptr;
};
