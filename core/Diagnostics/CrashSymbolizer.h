#pragma once
// Names the frames of a fatal-signal report at the next launch. The handler wrote each
// frame as an address, the object it lies in and its offset in that object's file; here
// each offset becomes the function (demangled) and, where the object carries line tables,
// its source file and line, read by addr2line from the object's own symbols: the crashed
// build's executable (only while the file at the report's "Path:" still has the build id
// the report records), our shared library or Qt's. A named report carries a
// "Symbolised:" line and is never named again. Runs a tool and reads whole objects:
// never on the main thread.

#include <QString>

namespace CrashSymbolizer {
// The report with its frames named; unchanged when it is named already, has no frames,
// or addr2line is not installed.
QString symbolise(const QString &report);
// Names the report file in place, once, keeping its modification time (the report's
// time is the crash's) and its owner-only mode. True when the file is named, now or
// before.
bool symboliseFile(const QString &path);
// The line a named report carries before its backtrace begins with this.
inline constexpr const char *markerPrefix = "Symbolised: ";
}
