/*
 * The public fields are the whole configuration: the overrides return them as they are at the time
 * of the call, so a test can change one between launches. Session ids and other arguments are
 * ignored, so every session gets the same answers.
 */
#pragma once
// A provider whose launch pieces a test sets: executable, launch environment, live-status
// and prompt-separator arguments, the write flags and the state monitor it makes.

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/NullStateMonitor.h"

#include <QColor>

class FakeAgentProvider final : public AgentProvider
{
public:
    // Serves as both the id and the display name.
    QString agentId = QStringLiteral("fake");
    QString launchCommand;
    Environment launchEnv;
    Environment sandboxEnv;
    QStringList liveStatus;
    QStringList separators;
    bool echoVerified = false;
    bool oneWrite = false;
    // Left empty, it makes makeStateMonitor() hand out a NullStateMonitor.
    std::function<std::unique_ptr<AgentStateMonitor>()> monitorFactory;

    QString id() const override { return agentId; }
    QString displayName() const override { return agentId; }
    QColor accentColor() const override { return QColor(1, 2, 3); }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return QStringLiteral("fake-agent"); }
    QString resolveLaunchCommand(const QString &) const override { return launchCommand; }
    Environment launchEnvironment(const QUuid &) const override { return launchEnv; }
    Environment sandboxEnvironment() const override { return sandboxEnv; }
    QStringList liveStatusArgs(const QUuid &) const override { return liveStatus; }
    QStringList promptSeparatorArgs() const override { return separators; }
    bool verifiesSubmitByEcho() const override { return echoVerified; }
    bool submitsTextAndEnterInOneWrite() const override { return oneWrite; }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override
    {
        // Runs the factory on every call, and ownership of what it returns passes to the caller,
        // so a test that wants to reach the monitor later has to keep its own pointer.
        if (monitorFactory)
            return monitorFactory();
        return std::make_unique<NullStateMonitor>();
    }
};
