#pragma once
// The state monitor of a Claude Code session: its state comes from the terminal output
// alone, read by the stream analyser it owns. Its prompt readiness is reliable, so text
// queued while the agent starts waits for the first prompt.

#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/PTYStreamAnalyzer.h"

#include <memory>

class ClaudeStateMonitor final : public AgentStateMonitor
{
public:
    explicit ClaudeStateMonitor(PTYStreamAnalyzer::Scheduler scheduler = PTYStreamAnalyzer::mainQueueScheduler())
        : m_analyzer(std::make_unique<PTYStreamAnalyzer>(std::move(scheduler)))
    {
    }

    PTYStreamAnalyzer &analyzer() { return *m_analyzer; }
    const PTYStreamAnalyzer &analyzer() const { return *m_analyzer; }

    StateHandler onStateChange() const override { return m_analyzer->onStateChange(); }
    void setOnStateChange(StateHandler handler) override { m_analyzer->setOnStateChange(std::move(handler)); }
    bool attentionIsConfirmMenu() const override { return m_analyzer->attentionIsConfirmMenu(); }
    bool reportsPromptReadiness() const override { return true; }
    void setScreenProvider(std::function<QString()> provider) override
    {
        m_analyzer->setScreenProvider(std::move(provider));
    }
    void setOnScreenRead(std::function<void(const QString &)> handler) override
    {
        m_analyzer->setOnScreenRead(std::move(handler));
    }
    void feed(const QByteArray &ptyBytes) override { m_analyzer->feed(ptyBytes); }
    void start(const QString &) override {}
    void stop() override { m_analyzer->stop(); }
    void reset() override { m_analyzer->reset(); }

private:
    std::unique_ptr<PTYStreamAnalyzer> m_analyzer;
};
