#include "AppSettings.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace {
const QString kCrownChat = QStringLiteral("quorvane.crown.chatView");
const QString kPrimaryAgent = QStringLiteral("quorvane.spawn.primaryAgent");
const QString kAutoFallback = QStringLiteral("quorvane.spawn.autoFallback");
const QString kAutoConfirm = QStringLiteral("quorvane.merge.autoConfirm");
const QString kAutoConfirmSeconds = QStringLiteral("quorvane.merge.autoConfirmSeconds");
const QString kTelemetry = QStringLiteral("quorvane.telemetry.enabled");
const QString kDiagnosticsUpload = QStringLiteral("quorvane.diagnostics.uploadEnabled");
const QString kSandboxHidden = QStringLiteral("quorvane.sandbox.hiddenPaths");
const QString kInbox = QStringLiteral("QRVNInboxEnabled");
const QString kUsageDetail = QStringLiteral("QRVNUsageDetailLevel");
const QString kSessionNames = QStringLiteral("QRVNSessionNames");
const QString kTerminalTheme = QStringLiteral("QRVNTerminalTheme");
const QString kTerminalFont = QStringLiteral("QRVNTerminalFontName");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

bool boolSetting(const QString &key, bool fallback)
{
    return defaults().boolValue(key).value_or(fallback);
}

// Blanks and tabs (Unicode space separators included); line breaks stay.
bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text.at(begin)))
        ++begin;
    while (end > begin && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}
}

QString usageDetailLevelRawValue(QRVNUsageDetailLevel level)
{
    return level == QRVNUsageDetailLevel::compact ? QStringLiteral("compact")
                                                  : QStringLiteral("detailed");
}

const QStringList &AppSettings::defaultSessionNames()
{
    static const QStringList names{QStringLiteral("Yaga"), QStringLiteral("Finist"),
                                   QStringLiteral("Sadko"), QStringLiteral("Koschei"),
                                   QStringLiteral("Gorynych")};
    return names;
}

bool AppSettings::crownChatEnabled()
{
    return boolSetting(kCrownChat, true);
}

void AppSettings::setCrownChatEnabled(bool enabled)
{
    defaults().setValue(kCrownChat, enabled);
    NotificationCenter::defaultCenter().post(crownChatModeDidChange);
}

QString AppSettings::spawnPrimaryAgentID()
{
    if (const auto stored = defaults().stringValue(kPrimaryAgent)) {
        const QString id = stored->trimmed();
        for (const AgentRegistry::ProviderRef &provider : AgentRegistry::all()) {
            if (provider->id() == id)
                return id;
        }
    }
    return AgentRegistry::defaultProvider()->id();
}

bool AppSettings::spawnAutoFallbackEnabled()
{
    return boolSetting(kAutoFallback, true);
}

bool AppSettings::mergeAutoConfirmEnabled()
{
    return boolSetting(kAutoConfirm, true);
}

qint64 AppSettings::mergeAutoConfirmSeconds()
{
    return defaults().integerValue(kAutoConfirmSeconds).value_or(10);
}

bool AppSettings::telemetryEnabled()
{
    return boolSetting(kTelemetry, true);
}

bool AppSettings::diagnosticsUploadEnabled()
{
    return boolSetting(kDiagnosticsUpload, true);
}

bool AppSettings::inboxEnabled()
{
    return boolSetting(kInbox, true);
}

bool AppSettings::setInboxEnabled(bool enabled)
{
    const bool saved = defaults().setValue(kInbox, enabled);
    NotificationCenter::defaultCenter().post(inboxEnabledDidChange);
    return saved;
}

QRVNUsageDetailLevel AppSettings::usageDetailLevel()
{
    return defaults().stringValue(kUsageDetail) == QLatin1String("compact")
               ? QRVNUsageDetailLevel::compact
               : QRVNUsageDetailLevel::detailed;
}

QStringList AppSettings::prioritySessionNames()
{
    const QString stored = defaults().stringValue(kSessionNames).value_or(QString());
    QStringList names;
    for (const QString &piece : stored.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = trimmedHorizontally(piece);
        if (!name.isEmpty())
            names.append(name);
    }
    return names.isEmpty() ? defaultSessionNames() : names;
}

QStringList AppSettings::sandboxHiddenPaths()
{
    QStringList paths;
    for (const QString &entry : defaults().stringListValue(kSandboxHidden).value_or(QStringList())) {
        const QString path = entry.trimmed();
        if (!path.isEmpty())
            paths << path;
    }
    return paths;
}

std::optional<QString> AppSettings::terminalThemeName()
{
    return defaults().stringValue(kTerminalTheme);
}

bool AppSettings::setTerminalThemeName(const std::optional<QString> &name)
{
    return name ? defaults().setValue(kTerminalTheme, *name) : defaults().remove(kTerminalTheme);
}

std::optional<QString> AppSettings::terminalFontName()
{
    return defaults().stringValue(kTerminalFont);
}

double AppSettings::terminalFontSize()
{
    const double size = defaults().doubleValue(QStringLiteral("QRVNTerminalFontSize")).value_or(0);
    return size > 0 ? size : 13;
}

bool AppSettings::setTerminalFontName(const std::optional<QString> &name)
{
    return name && !name->isEmpty() ? defaults().setValue(kTerminalFont, *name) : defaults().remove(kTerminalFont);
}
