#include "ProcessScan.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QSet<QString> ProcessScan::environmentValues(const QByteArray &name)
{
    QSet<QString> values;
    const QByteArray prefix = name + '=';
    const uid_t uid = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        struct stat st;
        const QByteArray dir = QFile::encodeName(QStringLiteral("/proc/") + pid);
        if (::stat(dir.constData(), &st) != 0 || st.st_uid != uid)
            continue;
        QFile environ(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly))
            continue; // gone meanwhile, or not readable
        for (const QByteArray &entry : environ.readAll().split('\0')) {
            if (entry.startsWith(prefix))
                values.insert(QString::fromUtf8(entry.mid(prefix.size())));
        }
    }
    return values;
}
