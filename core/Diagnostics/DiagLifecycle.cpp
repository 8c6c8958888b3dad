#include "Diagnostics/DiagLifecycle.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

DiagLifecycle::~DiagLifecycle() = default;

void DiagLifecycle::start()
{
    NotInThisBuild::logOnce(QStringLiteral("DiagLifecycle"));
}

void DiagLifecycle::stop(const QString &, const QVariantMap &) {}

DiagLifecycle &DiagLifecycle::shared()
{
    return ReplaceableShared<DiagLifecycle>::get();
}

void DiagLifecycle::setShared(DiagLifecycle *replacement)
{
    ReplaceableShared<DiagLifecycle>::set(replacement);
}
