#include "QRVNAppDelegate.h"

#include "Platform/NotInThisBuild.h"

void QRVNAppDelegate::menuNewAgentSession(const QVariant &agentID)
{
    Q_UNUSED(agentID)
    NotInThisBuild::logOnce(QStringLiteral("menuNewAgentSession"));
}

void QRVNAppDelegate::menuConfigureAgentBinary(const QVariant &agentID)
{
    Q_UNUSED(agentID)
    NotInThisBuild::logOnce(QStringLiteral("menuConfigureAgentBinary"));
}

void QRVNAppDelegate::installUpdateNow()
{
    NotInThisBuild::logOnce(QStringLiteral("installUpdateNow"));
}

void QRVNAppDelegate::rollBack()
{
    NotInThisBuild::logOnce(QStringLiteral("rollBack"));
}

void QRVNAppDelegate::showAbout()
{
    NotInThisBuild::logOnce(QStringLiteral("showAbout"));
}
