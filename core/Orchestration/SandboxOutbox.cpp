#include "Orchestration/SandboxOutbox.h"

#include "Orchestration/SandboxProfile.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A status document is a few kilobytes; anything far larger is not one.
constexpr qint64 kLargestDocument = 1 << 20;

QString ownName(const QString &folder, const QUuid &id)
{
    const QString text = id.toString(QUuid::WithoutBraces).toUpper();
    return folder == QLatin1String("status") ? text + QStringLiteral(".json") : text;
}
}

SandboxOutbox::SandboxOutbox(const QUuid &sessionID, const QString &layerFolder, const QString &configFolder,
                             QObject *parent)
    : QObject(parent)
    , m_sessionID(sessionID)
    , m_layerFolder(layerFolder)
    , m_configFolder(configFolder)
{
    m_inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFD >= 0) {
        for (const QString &name : SandboxProfile::outgoingFolderNames()) {
            const QByteArray folder = QFile::encodeName(m_layerFolder + QLatin1Char('/') + name);
            ::inotify_add_watch(m_inotifyFD, folder.constData(),
                                IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR);
        }
        m_notifier = new QSocketNotifier(m_inotifyFD, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[4096];
            while (::read(m_inotifyFD, buffer, sizeof buffer) > 0) {
            }
            forward();
        });
    }
    forward(); // what a worker of the same id left before this launch
}

SandboxOutbox::~SandboxOutbox()
{
    delete m_notifier;
    if (m_inotifyFD >= 0)
        ::close(m_inotifyFD);
}

void SandboxOutbox::forward()
{
    for (const QString &folder : SandboxProfile::outgoingFolderNames()) {
        const QString name = ownName(folder, m_sessionID);
        const QByteArray from = QFile::encodeName(m_layerFolder + QLatin1Char('/') + folder + QLatin1Char('/') + name);
        struct stat st;
        if (::lstat(from.constData(), &st) != 0)
            continue;
        // Only a plain file moves on: a link would have the watcher read whatever it
        // points at, a folder or device is nothing the watchers expect.
        if (!S_ISREG(st.st_mode) || st.st_size > kLargestDocument) {
            ::unlink(from.constData());
            ::rmdir(from.constData());
            continue;
        }
        const QString target = m_configFolder + QLatin1Char('/') + folder;
        const QByteArray to = QFile::encodeName(target + QLatin1Char('/') + name);
        if (::rename(from.constData(), to.constData()) == 0)
            continue;
        if (errno == EXDEV) {
            // The data folder on another file system: copy, then the same one rename.
            const QString staged = target + QStringLiteral("/.") + name + QStringLiteral(".forward");
            QFile::remove(staged);
            if (QFile::copy(QFile::decodeName(from), staged) && ::rename(QFile::encodeName(staged).constData(),
                                                                          to.constData()) == 0)
                ::unlink(from.constData());
            else
                QFile::remove(staged);
        }
    }
}
