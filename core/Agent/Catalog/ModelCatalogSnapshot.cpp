/*
 * Converts the snapshot to JSON and back. Reading is all or nothing: a value that one of the
 * readers refuses makes its helper return nothing, and that failure travels up until the whole
 * document is rejected, so no half-filled snapshot gets out. Writing leaves out optional members
 * that are unset, and reading turns their absence back into unset.
 */
#include "Agent/Catalog/ModelCatalogSnapshot.h"

#include "Agent/Catalog/CatalogJson.h"

#include <QJsonDocument>

const ModelCatalogSnapshot &ModelCatalogSnapshot::empty()
{
    // Built once, on first use, which the language makes thread-safe. It holds the member
    // defaults: the current version, no manifest and no local records.
    static const ModelCatalogSnapshot snapshot;
    return snapshot;
}

namespace {
QJsonObject localToJson(const ModelCatalogSnapshot::LocalRecord &record)
{
    QJsonObject o;
    // An unset list is omitted rather than written as an empty one, which keeps "no list" distinct
    // from "a list without models".
    if (record.authoritative)
        o.insert(QStringLiteral("authoritative"), record.authoritative->toJson());
    if (record.additive)
        o.insert(QStringLiteral("additive"), record.additive->toJson());
    if (record.fetchedAt)
        o.insert(QStringLiteral("fetchedAt"), CatalogJson::formatDate(*record.fetchedAt));
    return o;
}

std::optional<ModelCatalogSnapshot::LocalRecord> localFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    ModelCatalogSnapshot::LocalRecord record;
    // The slots point into the local record, so both keys pass through the same check and each
    // result lands in its own member.
    for (const auto &[key, slot] : {std::pair{QStringLiteral("authoritative"), &record.authoritative},
                                    std::pair{QStringLiteral("additive"), &record.additive}}) {
        if (CatalogJson::isAbsent(o, key))
            continue;
        *slot = AgentModelList::fromJson(o.value(key));
        // An absent key was skipped above and is valid. A key that is present but unreadable fails
        // the whole record.
        if (!*slot)
            return std::nullopt;
    }
    if (!CatalogJson::readOptionalDate(o, QStringLiteral("fetchedAt"), record.fetchedAt))
        return std::nullopt;
    return record;
}

std::optional<ModelCatalogSnapshot::ManifestRecord> manifestFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    ModelCatalogSnapshot::ManifestRecord record;
    // Required here but optional in a local record, because this member is a plain date with no
    // unset state.
    if (!CatalogJson::readRequiredDate(o, QStringLiteral("fetchedAt"), record.fetchedAt))
        return std::nullopt;
    const QJsonValue agents = o.value(QStringLiteral("agents"));
    if (!agents.isObject())
        return std::nullopt;
    const QJsonObject agentsObject = agents.toObject();
    for (auto it = agentsObject.begin(); it != agentsObject.end(); ++it) {
        std::optional<AgentModelList> list = AgentModelList::fromJson(it.value());
        // One unreadable agent list discards the manifest, and through fromJson() the entire
        // snapshot, rather than dropping that agent alone.
        if (!list)
            return std::nullopt;
        record.agents.insert(it.key(), *list);
    }
    return record;
}
}

QJsonObject ModelCatalogSnapshot::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("version"), version);
    // Left out until a save time has been set, as in a snapshot that no refresh has stamped.
    if (savedAt)
        o.insert(QStringLiteral("savedAt"), CatalogJson::formatDate(*savedAt));
    if (manifest) {
        QJsonObject agents;
        for (auto it = manifest->agents.cbegin(); it != manifest->agents.cend(); ++it)
            agents.insert(it.key(), it.value().toJson());
        QJsonObject record;
        record.insert(QStringLiteral("fetchedAt"), CatalogJson::formatDate(manifest->fetchedAt));
        record.insert(QStringLiteral("agents"), agents);
        o.insert(QStringLiteral("manifest"), record);
    }
    if (manifestLastAttempt)
        o.insert(QStringLiteral("manifestLastAttempt"), CatalogJson::formatDate(*manifestLastAttempt));
    QJsonObject localObject;
    for (auto it = local.cbegin(); it != local.cend(); ++it)
        localObject.insert(it.key(), localToJson(it.value()));
    // Written even when there are no records, because fromJson() refuses a document whose "local"
    // is not an object.
    o.insert(QStringLiteral("local"), localObject);
    o.insert(QStringLiteral("transcriptScan"), transcriptScan.toJson());
    return o;
}

std::optional<ModelCatalogSnapshot> ModelCatalogSnapshot::fromJson(const QJsonObject &o)
{
    ModelCatalogSnapshot snapshot;
    // The version is the first thing read, and a document without a readable one is refused before
    // any other key is looked at.
    if (!CatalogJson::readInteger(o.value(QStringLiteral("version")), snapshot.version))
        return std::nullopt;
    if (!CatalogJson::readOptionalDate(o, QStringLiteral("savedAt"), snapshot.savedAt)
        || !CatalogJson::readOptionalDate(o, QStringLiteral("manifestLastAttempt"),
                                          snapshot.manifestLastAttempt))
        return std::nullopt;
    // The absence test comes first because manifestFromJson() returns nothing for a missing value
    // too, and a snapshot without a manifest is valid.
    if (!CatalogJson::isAbsent(o, QStringLiteral("manifest"))) {
        snapshot.manifest = manifestFromJson(o.value(QStringLiteral("manifest")));
        if (!snapshot.manifest)
            return std::nullopt;
    }
    const QJsonValue localValue = o.value(QStringLiteral("local"));
    if (!localValue.isObject())
        return std::nullopt;
    const QJsonObject localObject = localValue.toObject();
    for (auto it = localObject.begin(); it != localObject.end(); ++it) {
        std::optional<LocalRecord> record = localFromJson(it.value());
        // As with the manifest, a single bad record rejects everything.
        if (!record)
            return std::nullopt;
        snapshot.local.insert(it.key(), *record);
    }
    std::optional<ClaudeTranscriptModelScan::State> scan =
        ClaudeTranscriptModelScan::State::fromJson(o.value(QStringLiteral("transcriptScan")));
    if (!scan)
        return std::nullopt;
    snapshot.transcriptScan = *scan;
    return snapshot;
}

QByteArray ModelCatalogSnapshot::encode() const
{
    // QJsonObject keeps its keys in ascending order, so compact output is already sorted.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<ModelCatalogSnapshot> ModelCatalogSnapshot::decode(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Empty bytes, broken JSON and a top-level array all end here, so fromJson() is only ever
    // given an object.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}
