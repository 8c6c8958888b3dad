#pragma once
// The all-sessions overlay of a project window: a grid of cards, one per session of the
// window, each with the session's avatar, name, live state, place and model, and buttons
// that terminate or restart it. Made hidden; its window shows it and calls rebuildCards().
// While shown it follows its own window's session posts: the grid is rebuilt when the
// list changes, and one card refreshes when its session's state or usage changes.

#include "SingleClickButton.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>

class PixelAvatar;
class QLabel;
class QScrollArea;
class Session;
class SessionManager;

// A card's flat button: its colour at 15 % behind its title, which a click briefly
// deepens to 50 %.
class DashboardCardButton : public SingleClickButton
{
public:
    DashboardCardButton(const QString &title, const QColor &colour, QWidget *parent);
    QColor colour() const { return m_colour; }
    QColor background() const { return m_background; }
    void setBackground(const QColor &background);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
    QColor m_background;
};

class DashboardCard : public QWidget
{
public:
    // The manager the buttons act on, asked at each click.
    using ManagerSource = std::function<SessionManager *()>;

    DashboardCard(Session *session, ManagerSource manager, QWidget *parent = nullptr);

    // Re-reads the session's state, auth stall and model into the dot, the state word and
    // the model line. A card whose session is gone keeps what it shows.
    void refreshDynamic();

    Session *session() const { return m_session.data(); }
    QUuid sessionID() const { return m_sessionID; }
    QWidget *dot() const { return m_dot; }
    QColor dotColour() const { return m_dotColour; }
    QLabel *nameLabel() const { return m_nameLabel; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QLabel *locationLabel() const { return m_locationLabel; }
    QLabel *modelLabel() const { return m_modelLabel; }
    DashboardCardButton *terminateButton() const { return m_terminate; }
    DashboardCardButton *restartButton() const { return m_restart; }

    void terminateSession(DashboardCardButton *sender);
    void restartSession(DashboardCardButton *sender);

    static constexpr int width = 300;
    static constexpr int height = 160;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setDotColour(const QColor &colour);
    static void flashButton(DashboardCardButton *button, const QColor &colour);

    // Held weakly: a card outlives its session until the next rebuild; the buttons then
    // find nobody and do nothing.
    QPointer<Session> m_session;
    QUuid m_sessionID;
    ManagerSource m_manager;
    QWidget *m_dot = nullptr;
    QColor m_dotColour;
    QLabel *m_nameLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QLabel *m_locationLabel = nullptr;
    QLabel *m_modelLabel = nullptr;
    DashboardCardButton *m_terminate = nullptr;
    DashboardCardButton *m_restart = nullptr;
};

class QRVNDashboard : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNDashboard(QWidget *parent = nullptr);
    ~QRVNDashboard() override;

    // Throws the grid away and builds it again from the window's session list.
    void rebuildCards();
    // Places the cards for the current widths: 300 x 160 each, 16 apart, as many columns
    // as fit.
    void layoutCards();

    QScrollArea *scrollView() const { return m_scrollView; }
    QWidget *gridContainer() const { return m_gridContainer; }
    const QList<DashboardCard *> &cardViews() const { return m_cardViews; }
    // The empty text while the window has no session, else null.
    QLabel *emptyLabel() const { return m_emptyLabel; }

    // The window's own manager, else the current one.
    SessionManager *sessionManager() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    bool isOwnManager(const void *object) const;
    void placeChildren();
    void refreshCard(const QVariant &sessionID);

    QScrollArea *m_scrollView = nullptr;
    QWidget *m_gridContainer = nullptr;
    QList<DashboardCard *> m_cardViews;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_emptyLabel = nullptr;
};
