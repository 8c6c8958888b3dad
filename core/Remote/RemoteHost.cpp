#include "Remote/RemoteHost.h"

QUuid RemoteHost::localHostID()
{
    static const QUuid id(QStringLiteral("10CA1000-0000-4000-8000-000000000001"));
    return id;
}
