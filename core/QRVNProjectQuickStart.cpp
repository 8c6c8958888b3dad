/*
 * Shows a column of widgets placed by hand and keeps it in step with the installed agents.
 * update() takes the folder, asks the cache for a refresh and redraws; the cache's change notice
 * later runs refreshButtons() again, and both end in placeColumn(), as no layout manager moves the
 * children. The crown and session buttons go through chooseAgent(), which runs the callback at
 * once or through a menu whose picks are kept in m_picks. The other buttons pass straight to their
 * callbacks.
 */
#include "QRVNProjectQuickStart.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "Theme.h"
#include "Updates/QRVNUpdater.h"
#include "WindowText.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

namespace {
constexpr int titleAboveCentre = 110;
}

// Null entries are dropped along with agents that cannot be crowned, so the result can be
// dereferenced without a check.
QList<std::shared_ptr<const AgentProvider>>
QuickStartAgentModel::crownable(const QList<std::shared_ptr<const AgentProvider>> &agents)
{
    QList<std::shared_ptr<const AgentProvider>> kept;
    for (const auto &agent : agents) {
        if (agent && agent->canBeCrowned())
            kept.append(agent);
    }
    return kept;
}

QString QRVNProjectQuickStart::startSubtitle()
{
    return QStringLiteral(
        "No open tabs yet. Start with an orchestrator that delegates to sub-agents, or open a single session.");
}

QString QRVNProjectQuickStart::installSubtitle()
{
    return QStringLiteral("No coding agent is installed yet. Install one to get started.");
}

// The title stays empty until update() names the folder. Every child is made here once; later
// calls only change its text, visibility and position.
QRVNProjectQuickStart::QRVNProjectQuickStart(QWidget *parent)
    : QWidget(parent)
    , m_titleLabel(WindowText::label(QString(), WindowText::monospaced(16, QFont::Bold), Theme::text1(), this))
    , m_subtitleLabel(WindowText::label(startSubtitle(), WindowText::monospaced(11), Theme::text3(), this))
{
    WindowText::setBackground(this, Theme::bg());
    m_titleLabel->setAlignment(Qt::AlignHCenter);
    m_subtitleLabel->setAlignment(Qt::AlignHCenter);
    m_subtitleLabel->setWordWrap(true);

    m_crownButton = actionButton(QStringLiteral("Start Orchestrator"), AgentIcons::crown(),
                                 QStringLiteral("Crowned agent that spawns and merges sub-agents"));
    m_installAgentButton = actionButton(QStringLiteral("Install an Agent"), AgentIcons::download(),
                                        QStringLiteral("Install a coding agent to run sessions"));
    m_dutyButton = actionButton(QStringLiteral("Start Duty Watcher"), AgentIcons::shield(),
                                QStringLiteral("Cheap long-lived session that owns production monitors"));
    m_sessionButton = actionButton(QStringLiteral("New Session"), AgentIcons::session(),
                                   QStringLiteral("Single agent session in this project — no crown, no delegation"));
    m_terminalButton = actionButton(QStringLiteral("Open Terminal"), AgentIcons::terminal(),
                                    QStringLiteral("Plain shell tab — behaves like any other tab"));
    // Fits the start subtitle set above: until refreshButtons() has asked the cache, the view
    // looks as it does with an agent installed.
    m_installAgentButton->setVisible(false);
    // The lambda drops the signal's bool and hands over the button itself, which chooseAgent()
    // uses as the menu's anchor.
    connect(m_crownButton, &QPushButton::clicked, this, [this] { crownClicked(m_crownButton); });
    connect(m_installAgentButton, &QPushButton::clicked, this, &QRVNProjectQuickStart::installAgentClicked);
    connect(m_dutyButton, &QPushButton::clicked, this, &QRVNProjectQuickStart::dutyClicked);
    connect(m_sessionButton, &QPushButton::clicked, this, [this] { newSessionClicked(m_sessionButton); });
    connect(m_terminalButton, &QPushButton::clicked, this, &QRVNProjectQuickStart::terminalClicked);

    m_whatsNewButton = new QPushButton(QStringLiteral("What's new in v") + QRVNUpdater::currentVersion(), this);
    m_whatsNewButton->setFlat(true);
    QFont linkFont = WindowText::monospaced(11);
    linkFont.setUnderline(true);
    m_whatsNewButton->setFont(linkFont);
    m_whatsNewButton->setCursor(Qt::PointingHandCursor);
    m_whatsNewButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                                        .arg(Theme::accent().name()));
    connect(m_whatsNewButton, &QPushButton::clicked, this, &QRVNProjectQuickStart::whatsNewClicked);

    // Registered under `this`, the key by which the destructor removes it again.
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(InstalledAgentsCache::didChangeNotification),
                                                    nullptr, this, [this](const Notification &) { refreshButtons(); });
}

QRVNProjectQuickStart::~QRVNProjectQuickStart()
{
    // The observer's lambda holds a bare `this`; left registered, the next change notice would
    // call into a destroyed widget.
    NotificationCenter::defaultCenter().removeObservers(this);
}

// The leading spaces keep the title off the icon. placeColumn() reads the fixed width and the
// minimum height set here, so all the action buttons come out 280 wide and at least 34 high.
QPushButton *QRVNProjectQuickStart::actionButton(const QString &title, const AgentIcon &icon, const QString &detail)
{
    auto *button = new QPushButton(QStringLiteral("  ") + title, this);
    button->setIcon(icon.toIcon());
    button->setIconSize(QSize(18, 18));
    button->setFont(WindowText::monospaced(12, QFont::Medium));
    button->setToolTip(WindowText::plainToolTip(detail));
    button->setFixedWidth(280);
    button->setMinimumHeight(34);
    return button;
}

// Asked anew on each call, so a changed `installedAgents` counts from the next refresh. Both an
// empty function and a null answer lead to the shared cache.
InstalledAgentsCache &QRVNProjectQuickStart::cache() const
{
    InstalledAgentsCache *given = installedAgents ? installedAgents() : nullptr;
    return given ? *given : InstalledAgentsCache::shared();
}

QList<QRVNProjectQuickStart::Agent> QRVNProjectQuickStart::installed() const
{
    return cache().filter(AgentRegistry::all());
}

void QRVNProjectQuickStart::update(const std::optional<QString> &projectDir)
{
    m_projectDir = projectDir;
    QString name;
    // cleanPath() drops a trailing slash, after which fileName() would be empty: "/work/app/"
    // gives "app" and the title "APP". The root folder has no name, so it falls back to "PROJECT",
    // as does a missing or empty path.
    if (projectDir && !projectDir->isEmpty())
        name = QFileInfo(QDir::cleanPath(*projectDir)).fileName();
    m_titleLabel->setText(name.isEmpty() ? QStringLiteral("PROJECT") : name.toUpper());
    // The probe runs in the background; its change notice redraws the buttons.
    cache().refreshIfStale(AgentRegistry::all());
    refreshButtons();
    placeColumn();
}

// Crown and session need an agent and show together; the install button takes their place when
// there is none. The duty and terminal buttons are left as they are.
void QRVNProjectQuickStart::refreshButtons()
{
    const bool any = !installed().isEmpty();
    m_crownButton->setVisible(any);
    m_sessionButton->setVisible(any);
    m_installAgentButton->setVisible(!any);
    m_subtitleLabel->setText(any ? startSubtitle() : installSubtitle());
    // Showing or hiding a button changes the stack's height, so the positions below it must be
    // worked out again.
    placeColumn();
}

void QRVNProjectQuickStart::crownClicked(QPushButton *button)
{
    // The choice may come from a menu well after this call returns, so the callback is reached
    // through a guarded pointer and not through `this`.
    const QPointer<QRVNProjectQuickStart> self(this);
    chooseAgent(QuickStartAgentModel::crownable(installed()), button, [self](Agent agent) {
        if (self && agent && self->onStartOrchestrator)
            self->onStartOrchestrator(agent);
    });
}

void QRVNProjectQuickStart::newSessionClicked(QPushButton *button)
{
    const QPointer<QRVNProjectQuickStart> self(this);
    chooseAgent(installed(), button, [self](Agent agent) {
        if (self && agent && self->onStartAgent)
            self->onStartAgent(agent);
    });
}

// No agent does nothing, a single one is chosen without asking, and only two or more open a menu.
// With two installed and one of them crownable, the crown button starts at once while the session
// button opens a menu.
void QRVNProjectQuickStart::chooseAgent(const QList<Agent> &agents, QPushButton *below,
                                        std::function<void(Agent)> onChoose)
{
    if (agents.isEmpty())
        return;
    if (agents.size() == 1) {
        onChoose(agents.first());
        return;
    }
    // Picks of an earlier menu go with it: an action's address may come back in this one.
    if (m_agentMenu)
        m_agentMenu->deleteLater();
    m_picks.clear();
    auto *menu = new QMenu(this);
    // The menu deletes itself once closed; m_agentMenu is a QPointer and then turns null, so
    // agentMenu() never returns a dangling menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const Agent &agent : agents) {
        QAction *item = menu->addAction(AgentIcons::mark(agent->markStyle(), agent->accentColor(), 18).toIcon(),
                                        agent->displayName());
        // Each action carries its own callback, which lets one slot serve the crown menu and the
        // session menu alike.
        m_picks.insert(item, {agent, onChoose});
    }
    connect(menu, &QMenu::triggered, this, &QRVNProjectQuickStart::agentPicked);
    m_agentMenu = menu;
    // The menu opens 4 pixels under the button's lower left corner, or 4 pixels below the top of
    // the view when no button is given.
    QWidget *anchor = below ? static_cast<QWidget *>(below) : this;
    menu->popup(anchor->mapToGlobal(QPoint(0, (below ? below->height() : 0) + 4)));
}

void QRVNProjectQuickStart::agentPicked(QAction *item)
{
    // An action that is not in the current picks is ignored.
    const auto pick = m_picks.constFind(item);
    if (pick == m_picks.cend())
        return;
    // A copy, because the callback may lead back to chooseAgent(), which clears m_picks and would
    // destroy the entry while its function runs.
    const AgentPick chosen = *pick;
    chosen.onChoose(chosen.agent);
}

// An unset callback makes the click do nothing; calling an empty std::function would throw. The
// slots below follow the same rule.
void QRVNProjectQuickStart::dutyClicked()
{
    if (onStartDuty)
        onStartDuty();
}

void QRVNProjectQuickStart::terminalClicked()
{
    if (onOpenTerminal)
        onOpenTerminal();
}

void QRVNProjectQuickStart::whatsNewClicked()
{
    if (onWhatsNew)
        onWhatsNew();
}

void QRVNProjectQuickStart::installAgentClicked()
{
    if (onInstallAgent)
        onInstallAgent();
}

void QRVNProjectQuickStart::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeColumn();
}

// The title's bottom edge stands 110 points above the view's vertical centre; the
// subtitle, the stack of shown buttons and the link hang below it. A view too low for that
// moves the whole column down rather than cutting off the title.
void QRVNProjectQuickStart::placeColumn()
{
    const int width = this->width();
    const QSize title = m_titleLabel->sizeHint();
    // The subtitle keeps 16 pixels free on either side and stops growing at 520: a width of 400
    // gives 368, a width of 800 gives 520. The outer max keeps a very narrow view from asking for
    // a negative width.
    const int subtitleWidth = std::max(0, std::min(520, width - 32));
    const int subtitleHeight = m_subtitleLabel->heightForWidth(subtitleWidth);
    // With a height of 600 and a title 20 high the top is 300 - 110 - 20 = 170. A height of 200
    // would give -30, which becomes 0.
    const int titleTop = std::max(0, height() / 2 - titleAboveCentre - title.height());
    m_titleLabel->setGeometry((width - title.width()) / 2, titleTop, title.width(), title.height());
    int y = titleTop + title.height() + 8;
    m_subtitleLabel->setGeometry((width - subtitleWidth) / 2, y, subtitleWidth, subtitleHeight);
    y += subtitleHeight + 28;
    bool first = true;
    for (QPushButton *button : {m_crownButton, m_installAgentButton, m_dutyButton, m_sessionButton, m_terminalButton}) {
        // isHidden() and not !isVisible(): before the window is shown no child is visible, and the
        // whole stack would be skipped.
        if (button->isHidden())
            continue;
        // The gap goes before each shown button but the first, so a hidden one leaves no double
        // gap.
        if (!first)
            y += 12;
        first = false;
        const int buttonHeight = std::max(button->sizeHint().height(), button->minimumHeight());
        button->setGeometry((width - button->width()) / 2, y, button->width(), buttonHeight);
        y += buttonHeight;
    }
    const QSize link = m_whatsNewButton->sizeHint();
    m_whatsNewButton->setGeometry((width - link.width()) / 2, y + 24, link.width(), link.height());
}

#include "moc_QRVNProjectQuickStart.cpp"
