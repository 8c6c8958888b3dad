#include "Updates/CriticalOperation.h"

#include "Updates/QRVNUpdateCoordinator.h"

CriticalOperation::CriticalOperation(QRVNUpdateCoordinator &coordinator)
    : m_coordinator(coordinator)
{
    std::lock_guard lock(m_coordinator.criticalLock);
    ++m_coordinator.criticalOperations;
}

CriticalOperation::CriticalOperation()
    : CriticalOperation(QRVNUpdateCoordinator::shared())
{
}

CriticalOperation::~CriticalOperation()
{
    std::lock_guard lock(m_coordinator.criticalLock);
    // Someone may have reset the count meanwhile; it must never read as less than none.
    if (m_coordinator.criticalOperations > 0)
        --m_coordinator.criticalOperations;
}
