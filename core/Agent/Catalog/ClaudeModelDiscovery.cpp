/*
 * Finds the Claude models in recent use by searching transcripts for model identifiers, and reads
 * the model named in the settings. A scan lists the recent transcripts newest first, reads each
 * from where the previous scan stopped, and merges the identifiers met into the dates carried over
 * in State. The caller must pass the returned State to the next scan, or every transcript is read
 * from its tail again. The sorted identifiers can then go to list(), which shortens them and drops
 * repeats.
 */
#include "Agent/Catalog/ClaudeModelDiscovery.h"

#include "Agent/Catalog/CatalogJson.h"
#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Agent/Catalog/ShortModelName.h"
#include "Platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace ClaudeTranscriptModelScan {

QJsonObject State::toJson() const
{
    QJsonObject offsetsObject;
    for (auto it = offsets.cbegin(); it != offsets.cend(); ++it)
        offsetsObject.insert(it.key(), it.value());
    QJsonObject seenObject;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        seenObject.insert(it.key(), CatalogJson::formatDate(it.value()));
    QJsonObject o;
    o.insert(QStringLiteral("offsets"), offsetsObject);
    o.insert(QStringLiteral("seen"), seenObject);
    return o;
}

// Both maps must be present, and a single bad offset or date rejects the whole state. Negative
// offsets are accepted here; scan() ignores them.
std::optional<State> State::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue offsetsValue = o.value(QStringLiteral("offsets"));
    const QJsonValue seenValue = o.value(QStringLiteral("seen"));
    if (!offsetsValue.isObject() || !seenValue.isObject())
        return std::nullopt;
    State state;
    const QJsonObject offsetsObject = offsetsValue.toObject();
    for (auto it = offsetsObject.begin(); it != offsetsObject.end(); ++it) {
        qint64 offset = 0;
        if (!CatalogJson::readInteger(it.value(), offset))
            return std::nullopt;
        state.offsets.insert(it.key(), offset);
    }
    const QJsonObject seenObject = seenValue.toObject();
    for (auto it = seenObject.begin(); it != seenObject.end(); ++it) {
        const std::optional<QDateTime> date = CatalogJson::parseDate(it.value());
        if (!date)
            return std::nullopt;
        state.seen.insert(it.key(), *date);
    }
    return state;
}

namespace {
struct Candidate
{
    QString path;
    qint64 size = 0;
    QDateTime modified;
};

// Looks exactly one folder below the root and does not descend further. The result is sorted
// newest first, which decides who gets the read budget in scan().
QList<Candidate> candidates(const QString &projectsRoot, const QDateTime &cutoff)
{
    QList<Candidate> found;
    const QDir::Filters filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList folders = QDir(projectsRoot).entryList(filters, QDir::Unsorted);
    for (const QString &folder : folders) {
        const QString folderPath = projectsRoot + QLatin1Char('/') + folder;
        const QStringList names = QDir(folderPath).entryList(filters, QDir::Unsorted);
        for (const QString &name : names) {
            if (!name.endsWith(QLatin1String(".jsonl")))
                continue;
            const QFileInfo info(folderPath + QLatin1Char('/') + name);
            // Skips a directory whose name happens to end in .jsonl.
            if (!info.isFile())
                continue;
            const QDateTime modified = info.lastModified();
            if (!modified.isValid() || modified < cutoff)
                continue;
            found.append({info.filePath(), info.size(), modified.toUTC()});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) {
        return a.modified > b.modified;
    });
    return found;
}
}

// Reads at most `budget` bytes over all transcripts together. Offsets are rebuilt from the current
// candidates alone, so entries for deleted or aged-out transcripts drop out of the state.
Result scan(const QString &projectsRoot, const State &previous, const QDateTime &now,
            qint64 maxAgeSeconds, qint64 tailCap, qint64 budget)
{
    const QDateTime cutoff = now.addSecs(-maxAgeSeconds);
    State next;
    for (auto it = previous.seen.cbegin(); it != previous.seen.cend(); ++it) {
        // A model not met again disappears once its last date is older than the cutoff; a date
        // equal to the cutoff is kept.
        if (!(it.value() < cutoff))
            next.seen.insert(it.key(), it.value());
    }
    qint64 used = 0;

    for (const Candidate &file : candidates(projectsRoot, cutoff)) {
        qint64 start;
        // A file now shorter than its recorded position was replaced or cut, so the position no
        // longer fits and the file is treated as new.
        const auto known = previous.offsets.constFind(file.path);
        // A position below zero comes only from a damaged catalog file; resuming there
        // would fail the seek and record the same position on every scan.
        if (known != previous.offsets.cend() && known.value() >= 0 && file.size >= known.value())
            start = known.value();
        else
            start = std::max<qint64>(0, file.size - tailCap);

        // Stays at `start` when the budget is spent or the file cannot be opened or read, so the
        // next scan tries the same bytes again.
        qint64 position = start;
        if (start >= file.size) {
            position = file.size;
        } else if (used < budget) {
            // With 100 bytes of budget left and 300 unread, only 100 are read and the remaining
            // 200 wait for a later scan.
            const qint64 end = std::min(file.size, start + (budget - used));
            QFile in(file.path);
            if (in.open(QIODevice::ReadOnly) && in.seek(start)) {
                const QByteArray bytes = in.read(end - start);
                if (!bytes.isEmpty()) {
                    used += bytes.size();
                    // Advances by the bytes actually received, which may be fewer than requested.
                    position = start + bytes.size();
                    for (const QString &id : extractModelIDs(bytes)) {
                        // The date kept is the newest modification time of any file in which the
                        // identifier was met, not the time of the message itself.
                        auto seen = next.seen.find(id);
                        if (seen == next.seen.end())
                            next.seen.insert(id, file.modified);
                        else if (seen.value() < file.modified)
                            seen.value() = file.modified;
                    }
                }
            }
        }
        next.offsets.insert(file.path, position);
    }

    Result result;
    result.fullIDs = next.seen.keys();
    std::sort(result.fullIDs.begin(), result.fullIDs.end(), [&next](const QString &a, const QString &b) {
        const QDateTime &da = next.seen[a];
        const QDateTime &db = next.seen[b];
        if (da != db)
            return da > db;
        // Equal dates are common, since all new identifiers from one file share its time;
        // comparing the names keeps the order the same on every run.
        return a > b;
    });
    result.state = std::move(next);
    return result;
}

// Searches raw bytes instead of parsing JSON lines, so a read that starts in the middle of a line
// still works. The marker must match exactly, without a space after the colon. Repeats are
// returned as found; scan() merges them.
QStringList extractModelIDs(const QByteArray &bytes)
{
    static const QByteArray marker = QByteArrayLiteral("\"model\":\"");
    static const QByteArray prefix = QByteArrayLiteral("claude-");
    QStringList ids;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = bytes.indexOf(marker, from);
        if (at < 0)
            break;
        const qsizetype valueStart = at + marker.size();
        const qsizetype quote = bytes.indexOf('"', valueStart);
        // A closing quote more than 127 bytes away does not end a plausible identifier. The search
        // resumes right after the marker rather than after that quote, so a marker in between is
        // not skipped.
        if (quote < 0 || quote - valueStart > 127) {
            from = valueStart;
            continue;
        }
        const QByteArray value = bytes.mid(valueStart, quote - valueStart);
        from = quote + 1;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(value);
        // hasError() is meaningful only after the decoded result has been converted to a QString,
        // as the line above does.
        if (decoder.hasError() || !value.startsWith(prefix))
            continue;
        // Identifiers reach command lines later; anything outside the plain set is noise.
        if (ModelIdentifierRules::isAcceptableModelID(text))
            ids.append(text);
    }
    return ids;
}

AgentModelList list(const QStringList &fullIDs, const std::optional<QString> &configuredDefault)
{
    AgentModelList result;
    QSet<QString> taken;
    // The first full identifier with a given short name fixes its place, so input sorted by recent
    // use gives short names in that order too.
    for (const QString &full : fullIDs) {
        const QString shortName = shortModelName(full);
        if (taken.contains(shortName))
            continue;
        taken.insert(shortName);
        ModelCatalogEntry entry;
        entry.id = shortName;
        result.models.append(entry);
    }
    result.configuredDefault = configuredDefault;
    return result;
}
}

std::optional<QString> ClaudeSettingsReader::configuredModel(const QString &path)
{
    // Read as the Codex cache is: a pipe at the path must not hold the refresh.
    const RegularFile::Read file = RegularFile::readAll(path, RegularFile::Links::follow);
    if (!file.data)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*file.data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue model = document.object().value(QStringLiteral("model"));
    if (!model.isString())
        return std::nullopt;
    const QString stripped = stripContextSuffix(model.toString());
    // A setting of just a bracketed suffix strips to nothing and counts as no configured model.
    if (stripped.isEmpty() || !ModelIdentifierRules::isAcceptableModelID(stripped))
        return std::nullopt;
    return stripped;
}

// " opus[1m] " is trimmed to "opus[1m]", cut at the bracket and returned as "opus". The second
// trim removes a space left before the bracket, as in "opus [1m]".
QString ClaudeSettingsReader::stripContextSuffix(const QString &setting)
{
    QString text = setting.trimmed();
    const qsizetype bracket = text.indexOf(QLatin1Char('['));
    if (bracket >= 0)
        text = text.left(bracket);
    return text.trimmed();
}
