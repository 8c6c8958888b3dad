#include "QRVNStatusBar.h"

#include "Agent/Catalog/AgentIcons.h"
#include "AppSettings.h"
#include "Platform/NotInThisBuild.h"
#include "Platform/NotificationCenter.h"
#include "QRVNInbox.h"
#include "QRVNUsageStatusView.h"
#include "Session.h"
#include "Theme.h"
#include "WindowText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace {
// Keeps the badge on the button's corner wherever the layout puts the button.
class BadgeFollower : public QObject
{
public:
    BadgeFollower(QObject *parent, std::function<void()> place)
        : QObject(parent), m_place(std::move(place))
    {
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
            m_place();
        return false;
    }

private:
    std::function<void()> m_place;
};
}

QRVNStatusBar::QRVNStatusBar(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNStatusBar"));
    m_inbox = new QRVNInbox(this);
    // The list grabs pointer and keys while open: once the owner picked a session in
    // another window, it must not stay in the way.
    connect(m_inbox, &QRVNInbox::sessionShown, m_inbox, &QWidget::close);
    // The meters draw light text for this dark bar.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Theme::surface1());
    setPalette(dark);
    setAutoFillBackground(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(0);

    m_inboxButton = new QToolButton(this);
    m_inboxButton->setObjectName(QStringLiteral("inboxButton"));
    m_inboxButton->setAutoRaise(true);
    m_inboxButton->setFixedSize(15, 13);
    m_inboxButton->setIconSize(QSize(13, 13));
    m_inboxButton->setAccessibleName(QStringLiteral("Inbox"));
    m_inboxButton->setToolTip(QStringLiteral("Inbox \u2014 who needs attention"));
    m_inboxButton->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    connect(m_inboxButton, &QToolButton::clicked, this, &QRVNStatusBar::inboxClicked);
    layout->addWidget(m_inboxButton);
    layout->addSpacing(14);

    m_inboxBadge = new QLabel(this);
    m_inboxBadge->setObjectName(QStringLiteral("inboxBadge"));
    m_inboxBadge->setTextFormat(Qt::PlainText);
    m_inboxBadge->setAlignment(Qt::AlignCenter);
    m_inboxBadge->setFont(WindowText::monospaced(8, QFont::Bold));
    m_inboxBadge->setFixedHeight(12);
    m_inboxBadge->setMinimumWidth(12);
    m_inboxBadge->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_inboxBadge->hide();
    m_inboxButton->installEventFilter(new BadgeFollower(this, [this] { placeBadge(); }));

    m_usage = new QRVNUsageStatusView(this);
    layout->addWidget(m_usage, 1);

    // The inbox spans every window, so posts from any of them count.
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    centre.addObserver(Session::sessionsDidChange, nullptr, this, [this](const Notification &) { updateInbox(); });
    centre.addObserver(AppSettings::inboxEnabledDidChange, nullptr, this,
                       [this](const Notification &) { updateInbox(); });
    updateInbox();
}

QRVNStatusBar::~QRVNStatusBar()
{
    NotificationCenter::defaultCenter().removeObservers(this);
}

void QRVNStatusBar::placeBadge()
{
    m_inboxBadge->adjustSize();
    const QRect button = m_inboxButton->geometry();
    QRect badge(QPoint(0, 0), m_inboxBadge->size());
    badge.moveCenter(QPoint(button.right() + 1 + 1, button.top() - 1));
    // Kept inside the bar, which clips its children.
    badge.moveTop(std::max(0, badge.top()));
    m_inboxBadge->setGeometry(badge);
    m_inboxBadge->raise();
}

void QRVNStatusBar::updateInbox()
{
    const bool enabled = AppSettings::inboxEnabled();
    m_inboxButton->setVisible(enabled);
    if (!enabled) {
        m_inboxBadge->hide();
        m_inbox->close();
        return;
    }
    const QList<QRVNWindowController *> windows = m_inbox->windows();
    const qsizetype count = QRVNInbox::collectEntries(windows).size();
    const bool urgent = QRVNInbox::hasUrgent(windows);
    const QColor &badgeColour = urgent ? Theme::red() : Theme::accent();
    m_inboxBadge->setText(count < 10 ? QString::number(count) : QStringLiteral("9+"));
    m_inboxBadge->setStyleSheet(QStringLiteral("QLabel { color: white; background-color: %1; border-radius: 6px; "
                                               "padding: 0 3px; }")
                                    .arg(badgeColour.name(QColor::HexArgb)));
    m_inboxBadge->setVisible(count > 0);
    placeBadge();
    const QColor &tint = count > 0 ? badgeColour : Theme::text3();
    if (tint != m_inboxTint || m_inboxButton->icon().isNull()) {
        m_inboxTint = tint;
        m_inboxButton->setIcon(AgentIcons::symbolImage(QStringLiteral("tray.full"), tint, 13).toIcon());
    }
    if (m_inbox->isVisible())
        m_inbox->reload();
}

void QRVNStatusBar::inboxClicked()
{
    if (m_inbox->isVisible()) {
        m_inbox->close();
        return;
    }
    m_inbox->reload();
    // Above the button, its leading edges aligned.
    const QPoint topLeft = m_inboxButton->mapToGlobal(QPoint(0, 0));
    m_inbox->move(topLeft.x(), topLeft.y() - m_inbox->height());
    m_inbox->show();
}

#include "moc_QRVNStatusBar.cpp"
