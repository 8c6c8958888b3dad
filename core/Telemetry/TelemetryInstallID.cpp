#include "Telemetry/TelemetryInstallID.h"

#include "Platform/UserDefaults.h"
#include "Telemetry/TelemetryPing.h"

#include <QUuid>

QString TelemetryInstallID::read(UserDefaults &defaults)
{
    const QString key = QString::fromLatin1(TelemetryPing::installIdKey);
    if (const std::optional<QString> stored = defaults.stringValue(key); stored && !stored->isEmpty())
        return *stored;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    defaults.setValue(key, id);
    return id;
}
