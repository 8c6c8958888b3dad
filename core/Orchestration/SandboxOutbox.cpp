#include "Orchestration/SandboxOutbox.h"

#include "Orchestration/SandboxProfile.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"

#include <QFile>
#include <QFileInfo>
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
                             QObject *parent, const QList<QPair<QString, QString>> &returnedFiles)
    : QObject(parent)
    , m_sessionID(sessionID)
    , m_layerFolder(layerFolder)
    , m_configFolder(configFolder)
    , m_returnedFiles(returnedFiles)
{
    m_inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFD >= 0) {
        for (const QString &name : SandboxProfile::outgoingFolderNames()) {
            const QByteArray folder = QFile::encodeName(m_layerFolder + QLatin1Char('/') + name);
            ::inotify_add_watch(m_inotifyFD, folder.constData(),
                                IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR);
        }
        for (const auto &[from, to] : m_returnedFiles) {
            Q_UNUSED(to)
            const QByteArray folder = QFile::encodeName(QFileInfo(from).path());
            ::inotify_add_watch(m_inotifyFD, folder.constData(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
        }
        m_notifier = new QSocketNotifier(m_inotifyFD, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[4096];
            while (::read(m_inotifyFD, buffer, sizeof buffer) > 0) {
            }
            forward();
        });
    }
    // A login left in the layer by an earlier launch goes back only when it is newer than
    // the owner's; an older one would shadow the owner's current login, so it goes.
    for (const auto &[from, to] : m_returnedFiles) {
        const QFileInfo left(from);
        if (left.exists() && left.lastModified() <= QFileInfo(to).lastModified())
            QFile::remove(from);
    }
    forward(); // what a worker of the same id left before this launch
}

SandboxOutbox::~SandboxOutbox()
{
    delete m_notifier;
    if (m_inotifyFD >= 0)
        ::close(m_inotifyFD);
}

void SandboxOutbox::returnFiles()
{
    for (const auto &[from, to] : m_returnedFiles) {
        // A plain file of login size, or nothing: a link would copy back what it names, and
        // a FIFO the worker swapped in after a look would hold this thread in open() and
        // then hand back nothing, over the owner's login. So the look is at what is open.
        const RegularFile::Read read = RegularFile::readAll(from, RegularFile::Links::refuse, kLargestDocument + 1);
        if (!read.data || read.data->size() > kLargestDocument)
            continue;
        const QByteArray &content = *read.data;
        if (m_returned.value(to) == content)
            continue;
        QFile current(to);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == content) {
            m_returned.insert(to, content);
            continue;
        }
        // Written beside the owner's file and renamed over it, with the owner's mode.
        const QFileInfo target(to);
        const QString staged = target.path() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".returned");
        QFile out(staged);
        QFile::remove(staged);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            continue;
        out.setPermissions(target.exists() ? target.permissions() : (QFile::ReadOwner | QFile::WriteOwner));
        const bool written = out.write(content) == content.size() && out.flush();
        out.close();
        if (written && ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(to).constData()) == 0)
            m_returned.insert(to, content);
        else
            QFile::remove(staged);
    }
}

QString SandboxOutbox::stagedName(const QString &name)
{
    return QLatin1Char('.') + name + QStringLiteral(".forward");
}

bool SandboxOutbox::isStagedName(const QString &fileName)
{
    return fileName.size() > 9 && fileName.startsWith(QLatin1Char('.')) && fileName.endsWith(QLatin1String(".forward"));
}

void SandboxOutbox::forward()
{
    returnFiles();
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
        // The worker may swap something else in after the look: what is moved lands under
        // a name the watchers pass over, and goes on only when it is the file looked at.
        const QByteArray staged = QFile::encodeName(target + QLatin1Char('/') + stagedName(name));
        if (::rename(from.constData(), staged.constData()) == 0) {
            struct stat moved;
            if (::lstat(staged.constData(), &moved) == 0 && S_ISREG(moved.st_mode) && moved.st_ino == st.st_ino
                && moved.st_dev == st.st_dev && moved.st_size <= kLargestDocument
                && ::rename(staged.constData(), to.constData()) == 0)
                continue;
            ::unlink(staged.constData());
            continue;
        }
        if (errno == EXDEV) {
            // The data folder on another file system: read from what is open, never from a
            // FIFO put in its place, which would hold this thread in open().
            const RegularFile::Read read = RegularFile::readAll(QFile::decodeName(from), RegularFile::Links::refuse,
                                                                kLargestDocument + 1);
            if (read.data && read.data->size() <= kLargestDocument
                && AtomicFile::write(QFile::decodeName(to), *read.data, 0600))
                ::unlink(from.constData());
        }
    }
}
