#include "Updates/QRVNRollbackStore.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"
#include "ProductIdentity.h"

QRVNRollbackStore::~QRVNRollbackStore() = default;

QString QRVNRollbackStore::directory() const
{
    return ProductIdentity::current().appSupportDirPath() + QStringLiteral("/Rollback");
}

void QRVNRollbackStore::installScript()
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRollbackStore"));
}

QList<QRVNRollbackStore::Snapshot> QRVNRollbackStore::availableSnapshots() const
{
    return {};
}

bool QRVNRollbackStore::launchRollback(const Snapshot &, bool)
{
    return false;
}

QRVNRollbackStore &QRVNRollbackStore::shared()
{
    return ReplaceableShared<QRVNRollbackStore>::get();
}

void QRVNRollbackStore::setShared(QRVNRollbackStore *replacement)
{
    ReplaceableShared<QRVNRollbackStore>::set(replacement);
}
