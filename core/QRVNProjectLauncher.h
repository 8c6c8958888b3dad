#pragma once
// The start window: the known projects (local folders and remote identities), opened
// with a click or removed, a folder chosen in the folder chooser, the connection to a
// remote host and, when host mode runs here, the host's projects. It opens nothing
// itself: the choice goes to the delegate's callbacks, then the window closes. The
// window owns the launcher and goes when it closes.

#include "ProjectManager.h"
#include "Remote/QRVNRemoteSessionDialog.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class FlippedStack;
class QLabel;
class QScrollArea;
class QToolButton;
struct RemoteProject;

// A flat button, filled with the accent colour or outlined in it.
class AccentButton : public QWidget
{
    Q_OBJECT
public:
    AccentButton(const QString &title, std::function<void()> action, bool filled, QWidget *parent = nullptr);
    QString title() const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_label;
    std::function<void()> m_action;
    bool m_filled;
};

class LauncherRow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int height = 52;
    LauncherRow(const QString &name, const QString &detail, bool isRemote, bool isOpen,
                std::function<void()> onOpen, std::function<void()> onRemove, QWidget *parent = nullptr);

    QString name() const;
    QString detail() const;
    bool isRemote() const { return m_isRemote; }
    bool isOpenBadgeShown() const;
    QToolButton *removeButton() const { return m_remove; }
    bool isHovered() const { return m_hovered; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_onOpen;
    std::function<void()> m_onRemove;
    QLabel *m_name;
    QLabel *m_detail;
    QLabel *m_badge;
    QToolButton *m_remove;
    bool m_isRemote;
    bool m_hovered = false;
};

class QRVNProjectLauncher : public QObject
{
    Q_OBJECT
public:
    using OnSelect = std::function<void(const QString &path)>;
    using OnConnectRemote = std::function<void(const RemoteProject &, const QRVNRemoteSessionDialog::Choice &)>;
    using OnOpenLocalHost = std::function<void()>;

    static constexpr int windowWidth = 540;
    static constexpr int windowHeight = 600;

    // Without `onOpenLocalHost` there is no host note and no "Show Host Projects".
    QRVNProjectLauncher(OnSelect onSelect, OnConnectRemote onConnectRemote, OnOpenLocalHost onOpenLocalHost);
    ~QRVNProjectLauncher() override;

    QWidget *window() const { return m_window; }
    void rebuildList();
    void openNewClicked();
    void connectRemoteClicked();
    void openLocalHostClicked();
    // The second line of a row: the folder with the home abbreviated, or "host · path".
    static QString rowDetail(const ProjectManager::Project &project);
    // The first line: the folder's name, or the globe and the remote project's name.
    static QString rowName(const ProjectManager::Project &project);

    FlippedStack *listStack() const { return m_listStack; }
    QList<LauncherRow *> rows() const;
    QLabel *hostNote() const { return m_hostNote; }
    AccentButton *hostProjectsButton() const { return m_hostButton; }
    QLabel *sectionLabel() const { return m_sectionLabel; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    AccentButton *openProjectButton() const { return m_openButton; }
    AccentButton *connectRemoteButton() const { return m_connectButton; }

private:
    void buildUI();
    void closeWindow();
    void orderFocus();

    OnSelect m_onSelect;
    OnConnectRemote m_onConnectRemote;
    OnOpenLocalHost m_onOpenLocalHost;
    QPointer<QWidget> m_window;
    FlippedStack *m_listStack = nullptr;
    QScrollArea *m_listScroll = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_hostNote = nullptr;
    AccentButton *m_hostButton = nullptr;
    QLabel *m_sectionLabel = nullptr;
    AccentButton *m_openButton = nullptr;
    AccentButton *m_connectButton = nullptr;
};
