#include "Agent/Providers/ShellProvider.h"

#include "Agent/Terminal/NullStateMonitor.h"

QColor ShellProvider::accentColor() const
{
    return QColor(50, 212, 222);
}

std::unique_ptr<AgentStateMonitor> ShellProvider::makeStateMonitor(const QUuid &) const
{
    return std::make_unique<NullStateMonitor>();
}
