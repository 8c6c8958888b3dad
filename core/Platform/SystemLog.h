#pragma once
// The system log sink: what macOS sends to its unified log goes to syslog (the journal
// where one runs) as "com.quorvane.app" with the category in the line, and also to stderr when QRVN_LOG_STDERR=1.

#include <QString>

namespace SystemLog {
enum class Level { Info, Warning, Error };
void write(Level level, const QString &category, const QString &text);
}
