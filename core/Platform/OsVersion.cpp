#include "OsVersion.h"

#include <QRegularExpression>
#include <QSysInfo>

#include <sys/utsname.h>

OsVersion OsVersion::parse(const QString &release)
{
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = numbers.match(release);
    OsVersion version;
    if (!match.hasMatch())
        return version;
    // A number too long for an int reads as 0 rather than wrapping.
    version.major = match.captured(1).toInt();
    version.minor = match.captured(2).toInt();
    version.patch = match.captured(3).toInt();
    return version;
}

OsVersion OsVersion::current()
{
    struct utsname name {};
    if (uname(&name) != 0)
        return {};
    return parse(QString::fromUtf8(name.release));
}

QString OsVersion::shortText() const
{
    QString text = QStringLiteral("Linux %1.%2").arg(major).arg(minor);
    if (patch != 0)
        text += QStringLiteral(".%1").arg(patch);
    return text;
}

QString OsVersion::description()
{
    return QSysInfo::prettyProductName() + QStringLiteral(", kernel ") + QSysInfo::kernelVersion();
}
