#pragma once
// The running kernel's version numbers, read from uname, and the operating system's
// human-readable name with it, as usage pings and feedback state them.

#include <QString>

struct OsVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;

    // "6.1.0-18-amd64" gives 6.1.0; missing or unreadable numbers are 0.
    static OsVersion parse(const QString &release);
    static OsVersion current();
    // "Linux " + major.minor, with ".patch" only when the patch is not 0.
    QString shortText() const;
    // The distribution's pretty name and the full kernel release, e.g.
    // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
    static QString description();
};
