#include "HostWire.h"

#include "ProductIdentity.h"

#include <QDir>

#include <sys/stat.h>

QString HostCommandHome::configDir() const
{
    return home + QStringLiteral("/.config/") + ProductIdentity::current().configDirName;
}

void HostCommandHome::writeToken(const std::optional<QByteArray> &text) const
{
    QFile::remove(tokenPath());
    if (!text)
        return;
    QDir().mkpath(configDir());
    QFile file(tokenPath());
    if (file.open(QIODevice::WriteOnly))
        file.write(*text);
    file.close();
    ::chmod(QFile::encodeName(tokenPath()).constData(), 0600);
}
