#pragma once
// The anonymous install id that usage pings and the diagnostics upload share, apart from
// the pings themselves so host mode, which has no windows to count, reads the same id.

#include <QString>

class UserDefaults;

namespace TelemetryInstallID {
// The stored id; made (an upper-case UUID), stored and returned on first read.
QString read(UserDefaults &defaults);
}
