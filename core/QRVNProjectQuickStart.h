#pragma once
// What an empty local project window shows in its pane: ways to start a crown, an agent,
// the duty watcher or a terminal. This build has none of them yet: it logs that once
// when made and shows nothing.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;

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
    void update(const std::optional<QString> &projectDir) { m_projectDir = projectDir; }
    std::optional<QString> projectDir() const { return m_projectDir; }

private:
    std::optional<QString> m_projectDir;
};
