#include "Updates/CriticalOperation.h"

#include "Updates/QRVNUpdateCoordinator.h"

CriticalOperation::CriticalOperation(QRVNUpdateCoordinator &coordinator)
    : m_coordinator(coordinator)
{
    m_coordinator.beginCriticalOperation();
}

CriticalOperation::CriticalOperation()
    : CriticalOperation(QRVNUpdateCoordinator::shared())
{
}

CriticalOperation::~CriticalOperation()
{
    m_coordinator.endCriticalOperation();
}
