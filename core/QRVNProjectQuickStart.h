#pragma once
// What an empty local project window shows in its pane: the project's name and folder and
// buttons to start a crown, an agent, the duty watcher or a terminal, to install an agent
// and to read what is new. The buttons only call the callbacks; the pane decides what runs.

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;
class QLabel;
class QPushButton;

class QRVNProjectQuickStart : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNProjectQuickStart(QWidget *parent = nullptr);
    ~QRVNProjectQuickStart() override;

    std::function<void(std::shared_ptr<const AgentProvider>)> onStartOrchestrator;
    std::function<void(std::shared_ptr<const AgentProvider>)> onStartAgent;
    std::function<void()> onStartDuty;
    std::function<void()> onOpenTerminal;
    std::function<void()> onInstallAgent;
    std::function<void()> onWhatsNew;

    // Called every time the view is shown.
    using QWidget::update;
    void update(const std::optional<QString> &projectDir);
    std::optional<QString> projectDir() const { return m_projectDir; }

    QLabel *title() const { return m_title; }
    QLabel *detail() const { return m_detail; }
    // One per crownable agent and one per agent, in the registry's order.
    const QList<QPushButton *> &crownButtons() const { return m_crownButtons; }
    const QList<QPushButton *> &agentButtons() const { return m_agentButtons; }
    QPushButton *dutyButton() const { return m_dutyButton; }
    QPushButton *terminalButton() const { return m_terminalButton; }
    QPushButton *installButton() const { return m_installButton; }
    QPushButton *whatsNewButton() const { return m_whatsNewButton; }

private:
    std::optional<QString> m_projectDir;
    QLabel *m_title;
    QLabel *m_detail;
    QList<QPushButton *> m_crownButtons;
    QList<QPushButton *> m_agentButtons;
    QPushButton *m_dutyButton;
    QPushButton *m_terminalButton;
    QPushButton *m_installButton;
    QPushButton *m_whatsNewButton;
};
