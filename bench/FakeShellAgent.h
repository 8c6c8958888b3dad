#pragma once
// The agent the benchmarks run through SessionManager's one creation path: /bin/sh with
// the benchmark's own arguments, no state monitor of its own.

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/NullStateMonitor.h"

#include <QColor>

#include <memory>

class FakeShellAgent final : public AgentProvider
{
public:
    QString id() const override { return QStringLiteral("fake"); }
    QString displayName() const override { return QStringLiteral("Fake"); }
    QColor accentColor() const override { return QColor(1, 2, 3); }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return QStringLiteral("sh"); }
    QString resolveLaunchCommand(const QString &) const override { return QStringLiteral("/bin/sh"); }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override
    {
        return std::make_unique<NullStateMonitor>();
    }
};
