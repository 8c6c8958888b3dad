#include "Onboarding/ConfigMigration.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

ConfigMigration::~ConfigMigration() = default;

void ConfigMigration::offerIfNeeded()
{
    NotInThisBuild::logOnce(QStringLiteral("ConfigMigration"));
}

ConfigMigration &ConfigMigration::shared()
{
    return ReplaceableShared<ConfigMigration>::get();
}

void ConfigMigration::setShared(ConfigMigration *replacement)
{
    ReplaceableShared<ConfigMigration>::set(replacement);
}
