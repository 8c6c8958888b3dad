#pragma once
// The tray item that sums up every project window's sessions: a symbol with a number
// painted beside it says whether agents work, wait for the owner, or all is quiet, and
// its menu, rebuilt each time it opens, lists every window's sessions; choosing one brings
// that window forward on that session. Session posts refresh it, debounced.

#include "MenuBarStatusModel.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>

class QAction;
class QIcon;
class QMenu;
class QPainter;
class QRectF;
class QSystemTrayIcon;
class QTimer;
class QRVNWindowController;

class QRVNMenuBarStatus : public QObject
{
    Q_OBJECT
public:
    using StatesProvider = std::function<QList<SessionState>()>;
    using WindowSource = std::function<QList<QRVNWindowController *>()>;

    QRVNMenuBarStatus();
    ~QRVNMenuBarStatus() override;

    // Creates the item, its menu and the observers and shows the first summary; nothing
    // while the item exists.
    virtual void start();
    // Removes the observers, drops a pending refresh and removes the item.
    virtual void stop();

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNMenuBarStatus &shared();
    static void setShared(QRVNMenuBarStatus *replacement);

    // Where the summary's states come from; by default every session of windows().
    StatesProvider statesProvider;
    // The project windows, in order; by default the application delegate's.
    void setWindowSource(WindowSource source) { m_windows = std::move(source); }
    QList<QRVNWindowController *> windows() const;

    void scheduleRefresh();
    void refresh();
    // Rebuilds the menu from the live windows; runs each time the menu is about to open.
    void menuNeedsUpdate();
    // Brings the window forward on the session with that id, found where it stands now;
    // nothing when either is gone.
    void menuSelectSession(QRVNWindowController *controller, const QUuid &sessionID);

    QSystemTrayIcon *statusItem() const;
    QMenu *menu() const;
    bool isRefreshPending() const;
    // What the item shows since the last refresh.
    const MenuBarStatusModel::Summary &shown() const { return m_shown; }

    // The item's picture: the summary's symbol, and its number over its corner when there
    // is one. paintIcon draws it into `square` and nowhere outside it.
    static QImage iconImage(const MenuBarStatusModel::Summary &summary, int side);
    static void paintIcon(QPainter &painter, const QRectF &square, const MenuBarStatusModel::Summary &summary);
    // What the icon writes for a count: nothing for none, at most "99+".
    static QString numberText(int count);
    static QIcon icon(const MenuBarStatusModel::Summary &summary);

private:
    QAction *addSessionItem(QRVNWindowController *controller, int index);

    WindowSource m_windows;
    QPointer<QSystemTrayIcon> m_statusItem;
    QPointer<QMenu> m_menu;
    QPointer<QTimer> m_pendingRefresh;
    MenuBarStatusModel::Summary m_shown;
};
