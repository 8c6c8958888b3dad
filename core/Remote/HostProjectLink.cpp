#include "Remote/HostProjectLink.h"

qint64 HostProjectLink::send(const QUuid &, const QString &, bool)
{
    // The host request channel belongs to the host client; without it nothing is bound.
    return 0;
}
