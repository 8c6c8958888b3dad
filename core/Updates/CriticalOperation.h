#pragma once
// Holds one of the update coordinator's critical operations for its lifetime, so that no
// update installs in the middle of a merge or its clean-up. Any thread.

class QRVNUpdateCoordinator;

class CriticalOperation
{
public:
    explicit CriticalOperation(QRVNUpdateCoordinator &coordinator);
    // The coordinator in use at the time of the call.
    CriticalOperation();
    ~CriticalOperation();
    CriticalOperation(const CriticalOperation &) = delete;
    CriticalOperation &operator=(const CriticalOperation &) = delete;

private:
    QRVNUpdateCoordinator &m_coordinator;
};
