/*
 * Stores crown conversations as one JSON array and rewrites the whole file on each change.
 * record() and remove() only supply an edit; update() wraps it in the locks, a fresh read and the
 * write. load() and sessionIDs() read the file directly and take neither lock. Entries that fail
 * to decode are skipped on reading but remembered as a flag, which update() uses to preserve the
 * old file before replacing it.
 */
#include "CrownSessionJournal.h"

#include "Host/FileLock.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "Agent/Watchers/InternetDateTime.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>

#include <cerrno>

namespace {
// An empty opener means the plain file journal, so installing an empty one restores the default.
CrownSessionJournal::Opener &installedOpener()
{
    static CrownSessionJournal::Opener opener;
    return opener;
}

// Threads of this process queue here; other processes wait on the file lock.
QMutex &journalMutex()
{
    static QMutex mutex;
    return mutex;
}

// Converted to UTC first, so the literal Z is true, and fractions are dropped: 12:00:05.750 at
// +03:00 becomes 2024-style text ending in 09:00:05Z.
QString dateText(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}
}

QJsonObject CrownSessionJournal::Entry::toJson() const
{
    return {{QStringLiteral("createdAt"), dateText(createdAt)},
            {QStringLiteral("projectDir"), projectDir},
            {QStringLiteral("sessionID"), sessionID}};
}

std::optional<CrownSessionJournal::Entry> CrownSessionJournal::Entry::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QStringLiteral("sessionID"));
    const QJsonValue dir = object.value(QStringLiteral("projectDir"));
    const QJsonValue created = object.value(QStringLiteral("createdAt"));
    // Types are checked because toString() turns a non-string into an empty string, which would
    // pass as a real id or folder.
    if (!id.isString() || !dir.isString() || !created.isString())
        return std::nullopt;
    const std::optional<QDateTime> date = InternetDateTime::read(created.toString());
    if (!date)
        return std::nullopt;
    return Entry{id.toString(), date->toUTC(), dir.toString()};
}

CrownSessionJournal::CrownSessionJournal(QString path) : m_path(std::move(path)) {}

// The folder /a/b is written as \/a\/b; a JSON parser reads both forms alike, so decode() needs no
// reverse step.
QByteArray CrownSessionJournal::encode(const QList<Entry> &entries)
{
    QJsonArray array;
    for (const Entry &entry : entries)
        array.append(entry.toJson());
    QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    // A "/" can only stand inside a string here, where "\/" is its escaped form.
    bytes.replace("/", "\\/");
    return bytes;
}

CrownSessionJournal::Decoded CrownSessionJournal::decode(const QByteArray &data)
{
    // Text that does not parse gives a null document, which is no array, so a zero-length file
    // also counts as incomplete.
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isArray())
        return {{}, false};
    Decoded decoded;
    for (const QJsonValue &value : document.array()) {
        // Stays empty for a non-object too. An array of two good entries and a number yields two
        // entries with complete false.
        std::optional<Entry> entry;
        if (value.isObject())
            entry = Entry::fromJson(value.toObject());
        if (entry)
            decoded.entries.append(*entry);
        else
            decoded.complete = false;
    }
    return decoded;
}

QList<CrownSessionJournal::Entry> CrownSessionJournal::load() const
{
    // Every read failure looks like an empty journal here; update() is the one that tells a
    // missing file from an unreadable one.
    const RegularFile::Read read = RegularFile::readAll(path());
    if (!read.data)
        return {};
    return decode(*read.data).entries;
}

QSet<QString> CrownSessionJournal::sessionIDs(const QString &projectDir) const
{
    QSet<QString> ids;
    for (const Entry &entry : load()) {
        // The folder is compared as exact text, so /a/p and /a/p/ are different projects.
        if (entry.projectDir == projectDir)
            ids.insert(entry.sessionID);
    }
    return ids;
}

void CrownSessionJournal::update(const Change &change)
{
    const QString file = path();
    const QString folder = QFileInfo(file).absolutePath();
    // The journal names every crowned project and conversation: the folder is the owner's alone.
    if (AtomicFile::makeDirs(folder, 0700))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Declared before the file lock and so destroyed after it: the file lock is let go before the
    // next thread of this process gets in.
    QMutexLocker locker(&journalMutex());
    const std::unique_ptr<FileLock> lock =
        FileLock::acquire(file + QStringLiteral(".lock"),
                          QStringLiteral("crown journal, pid ") + QString::number(QCoreApplication::applicationPid()),
                          true);
    // Without the lock the change is dropped, and the caller is not told.
    if (!lock)
        return;

    const RegularFile::Read read = RegularFile::readAll(file);
    Decoded current;
    if (read.data) {
        current = decode(*read.data);
    } else if (read.error != ENOENT) {
        // Something we cannot read stands there: writing would destroy it.
        return;
    }
    QList<Entry> entries = current.entries;
    // A declined edit leaves the file exactly as it was, even when parts of it did not decode.
    if (!change(entries))
        return;
    // The entries that failed to decode are missing from the list, so the write below would lose
    // them; the old file has to be set aside first.
    if (!current.complete)
        AtomicFile::keepAside(file);
    AtomicFile::write(file, encode(entries), 0600);
}

void CrownSessionJournal::record(const QString &sessionID, const QString &projectDir, const QDateTime &createdAt)
{
    if (sessionID.isEmpty())
        return;
    update([&](QList<Entry> &entries) {
        for (const Entry &entry : std::as_const(entries)) {
            // The first record wins: a known id keeps its original folder and date.
            if (entry.sessionID == sessionID)
                return false;
        }
        // Whole seconds: what is written is what reads back.
        const QDateTime utc = createdAt.toUTC();
        entries.append({sessionID, utc.addMSecs(-utc.time().msec()), projectDir});
        return true;
    });
}

void CrownSessionJournal::remove(const QString &sessionID)
{
    update([&](QList<Entry> &entries) {
        // When nothing matched, the count is zero and the file is not rewritten.
        return entries.removeIf([&](const Entry &entry) { return entry.sessionID == sessionID; }) > 0;
    });
}

QString CrownSessionJournal::defaultPath()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/crown_sessions.json");
}

std::unique_ptr<CrownSessionJournal> CrownSessionJournal::open(const QString &path)
{
    const Opener &opener = installedOpener();
    return opener ? opener(path) : std::make_unique<CrownSessionJournal>(path);
}

void CrownSessionJournal::install(Opener opener)
{
    installedOpener() = std::move(opener);
}
