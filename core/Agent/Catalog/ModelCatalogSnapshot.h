#pragma once
// Everything the model catalog keeps between runs: the last product manifest, the lists
// the agents' local sources gave, and the Claude transcript scan's positions. Stored as
// "model-catalog.json": compact, keys sorted, dates in whole seconds.

#include "Agent/Catalog/AgentModelList.h"
#include "Agent/Catalog/ClaudeModelDiscovery.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

struct ModelCatalogSnapshot
{
    struct ManifestRecord
    {
        QDateTime fetchedAt;
        QMap<QString, AgentModelList> agents; // agent id -> list
        bool operator==(const ManifestRecord &) const = default;
    };
    struct LocalRecord
    {
        std::optional<AgentModelList> authoritative;
        std::optional<AgentModelList> additive;
        std::optional<QDateTime> fetchedAt;
        bool operator==(const LocalRecord &) const = default;
    };

    static constexpr qint64 currentVersion = 1;

    qint64 version = currentVersion;
    std::optional<QDateTime> savedAt;
    std::optional<ManifestRecord> manifest;
    std::optional<QDateTime> manifestLastAttempt;
    QMap<QString, LocalRecord> local; // agent id -> record
    ClaudeTranscriptModelScan::State transcriptScan;

    bool operator==(const ModelCatalogSnapshot &) const = default;

    static const ModelCatalogSnapshot &empty();

    QJsonObject toJson() const;
    // Empty when a required key is missing, a value has the wrong type or a date has
    // another form; the version is not judged here.
    static std::optional<ModelCatalogSnapshot> fromJson(const QJsonObject &object);

    // The file's bytes: compact, sorted keys, "/" unescaped.
    QByteArray encode() const;
    static std::optional<ModelCatalogSnapshot> decode(const QByteArray &bytes);
};
