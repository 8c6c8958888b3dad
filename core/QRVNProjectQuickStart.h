#pragma once
// What an empty local project window shows in its pane: the project's name, a line of
// guidance, the five ways to begin (a crown, an agent installer, the duty watcher, a
// single agent session, a shell) and the release-notes link. Which buttons show follows
// the installed agents. The buttons only call the callbacks; the pane decides what runs.

#include <QHash>
#include <QMenu>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AgentIcon;
class AgentProvider;
class InstalledAgentsCache;
class QAction;
class QLabel;
class QPushButton;

namespace QuickStartAgentModel {
// Of the agents, those that can lead as a crown, in the given order.
QList<std::shared_ptr<const AgentProvider>> crownable(const QList<std::shared_ptr<const AgentProvider>> &agents);
}

class QRVNProjectQuickStart : public QWidget
{
    Q_OBJECT
public:
    using Agent = std::shared_ptr<const AgentProvider>;

    explicit QRVNProjectQuickStart(QWidget *parent = nullptr);
    ~QRVNProjectQuickStart() override;

    std::function<void(Agent)> onStartOrchestrator;
    std::function<void()> onStartDuty;
    std::function<void(Agent)> onStartAgent;
    std::function<void()> onOpenTerminal;
    std::function<void()> onWhatsNew;
    std::function<void()> onInstallAgent;
    // The installed-agents cache the buttons follow; the shared one when it answers none.
    std::function<InstalledAgentsCache *()> installedAgents = [] { return nullptr; };

    // Called every time the pane shows the view: titles it after the folder, refreshes a
    // stale installed-agents cache and redraws the buttons from what the cache knows now.
    using QWidget::update;
    void update(const std::optional<QString> &projectDir);
    void refreshButtons();
    std::optional<QString> projectDir() const { return m_projectDir; }

    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *subtitleLabel() const { return m_subtitleLabel; }
    QPushButton *crownButton() const { return m_crownButton; }
    QPushButton *installAgentButton() const { return m_installAgentButton; }
    QPushButton *dutyButton() const { return m_dutyButton; }
    QPushButton *sessionButton() const { return m_sessionButton; }
    QPushButton *terminalButton() const { return m_terminalButton; }
    QPushButton *whatsNewButton() const { return m_whatsNewButton; }
    // The agent menu last opened under a button, while it exists.
    QMenu *agentMenu() const { return m_agentMenu.data(); }

    static QString startSubtitle();
    static QString installSubtitle();

public Q_SLOTS:
    void crownClicked(QPushButton *button);
    void newSessionClicked(QPushButton *button);
    void dutyClicked();
    void terminalClicked();
    void whatsNewClicked();
    void installAgentClicked();
    void agentPicked(QAction *item);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct AgentPick
    {
        Agent agent;
        std::function<void(Agent)> onChoose;
    };

    InstalledAgentsCache &cache() const;
    QList<Agent> installed() const;
    void chooseAgent(const QList<Agent> &agents, QPushButton *below, std::function<void(Agent)> onChoose);
    QPushButton *actionButton(const QString &title, const AgentIcon &icon, const QString &detail);
    void placeColumn();

    std::optional<QString> m_projectDir;
    QLabel *m_titleLabel;
    QLabel *m_subtitleLabel;
    QPushButton *m_crownButton = nullptr;
    QPushButton *m_installAgentButton = nullptr;
    QPushButton *m_dutyButton = nullptr;
    QPushButton *m_sessionButton = nullptr;
    QPushButton *m_terminalButton = nullptr;
    QPushButton *m_whatsNewButton = nullptr;
    QPointer<QMenu> m_agentMenu;
    QHash<QAction *, AgentPick> m_picks;
};
