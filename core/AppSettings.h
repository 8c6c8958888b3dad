#pragma once
// The owner's preferences that several parts of the program share, each with its fixed
// key, type and default. No cache: every read goes to the user defaults, and a stored
// value of another type counts as missing.

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <optional>

enum class QRVNUsageDetailLevel { detailed, compact };

QString usageDetailLevelRawValue(QRVNUsageDetailLevel level);

namespace AppSettings {
// Posted on the default notification centre with no object, after the value is stored.
inline constexpr QLatin1String crownChatModeDidChange{"QRVNCrownChatModeDidChange"};
inline constexpr QLatin1String inboxEnabledDidChange{"QRVNInboxEnabledDidChange"};
// Posted by the settings window after the terminal theme, font or size changed.
inline constexpr QLatin1String terminalAppearanceDidChange{"QRVNTerminalAppearanceDidChange"};

// What prioritySessionNames gives when the owner configured none.
const QStringList &defaultSessionNames();

bool crownChatEnabled();
void setCrownChatEnabled(bool enabled);
// The stored id, trimmed, when it names an agent of the registry; else the default's.
QString spawnPrimaryAgentID();
bool spawnAutoFallbackEnabled();
bool mergeAutoConfirmEnabled();
qint64 mergeAutoConfirmSeconds();
bool telemetryEnabled();
bool diagnosticsUploadEnabled();
bool inboxEnabled();
bool setInboxEnabled(bool enabled); // false: not saved
QRVNUsageDetailLevel usageDetailLevel();
// The comma-separated names, each trimmed of blanks and tabs; defaultSessionNames when
// none remain.
QStringList prioritySessionNames();
// "quorvane.sandbox.hiddenPaths": more files and folders a sandboxed worker cannot read,
// beside the credential stores it never can: absolute, or relative to the home folder.
// Entries that are not strings make the whole list absent (empty).
QStringList sandboxHiddenPaths();
std::optional<QString> terminalThemeName();
// None removes the key; a value is stored unchanged.
bool setTerminalThemeName(const std::optional<QString> &name); // false: not saved
std::optional<QString> terminalFontName();
// "QRVNTerminalFontSize" in points; 13 when absent, 0 or not a positive number.
double terminalFontSize();
// None or the empty text removes the key.
bool setTerminalFontName(const std::optional<QString> &name); // false: not saved
}
