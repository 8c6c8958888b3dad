#include "Updates/UpdateDriver.h"

#include "Updates/UpdateDialogs.h"

NullUpdateDriver::NullUpdateDriver(QString reason)
    : m_reason(std::move(reason))
{
}

void NullUpdateDriver::checkForUpdates()
{
    UpdateDialogs::showUnavailable(m_reason);
}
