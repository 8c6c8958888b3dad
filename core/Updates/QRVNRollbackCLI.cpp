#include "QRVNRollbackCLI.h"

#include "Platform/UnavailableMode.h"

void QRVNRollbackCLI::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("rollback");
}
