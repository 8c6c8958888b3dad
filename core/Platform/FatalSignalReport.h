#pragma once
// Leaves a report file when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT), for the next launch to find. Everything the handler needs (the
// path, the header lines, the unwinder) is prepared at install: in the handler only
// async-signal-safe calls remain, with no allocation, lock or Qt call. Each frame is
// written as its address, the object it lies in and its offset in that object's file
// (read from /proc/self/maps), with the executable's build id in the header: the next
// launch names the functions (CrashSymbolizer), where no lock or allocation is a danger.

#include <QDateTime>
#include <QString>

namespace FatalSignalReport {
struct Header
{
    QString appName;  // the report's name starts with it, and "Process:" names it
    QString version;  // "Version:"
    QString build;    // "Build:"; "?" when the build has no number
    QDateTime launched = QDateTime::currentDateTime();
};

// "<appName>-<launch yyyy-MM-dd-HHmmss>-<pid>.ips", the launch in local time.
QString fileName(const QString &appName, const QDateTime &launched, qint64 pid);

// Creates `reportsDir` (owner-only), removes reports there older than 14 days, then
// installs the handler on an alternate stack. False, with the reason in `error`, when
// the folder cannot be made or the handler not installed.
bool install(const QString &reportsDir, const Header &header, QString *error = nullptr);

// Gives the calling thread an alternate signal stack of its own (freed when the thread
// ends), so a stack overflow on it still leaves a report; nothing before install. The
// main thread gets its stack from install itself.
void armThread();

// The file the handler will write; empty before install.
QString reportPath();

// Removes the ".ips" and ".hang" files in `reportsDir` last modified before now - maxAge.
void removeOlderThan(const QString &reportsDir, qint64 maxAgeSeconds,
                     const QDateTime &now = QDateTime::currentDateTime());

constexpr qint64 keepSeconds = 14 * 24 * 60 * 60;
}
