#include "QRVNRollbackCLI.h"

#include "UnavailableMode.h"

// The rollback command keeps the default process mode, as the windowed application does.
void QRVNRollbackCLI::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("rollback", QStringLiteral("Update"));
}
