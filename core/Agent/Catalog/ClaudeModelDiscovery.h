#pragma once
// Claude model discovery: which Claude models the owner used in the last 30 days, found
// by an incremental byte search of Claude Code's transcripts, and the model that Claude
// Code's own settings name. Reads files, writes none; the scan's memory travels in the
// model catalog's snapshot.

#include "Agent/Catalog/AgentModelList.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace ClaudeTranscriptModelScan {

struct State
{
    QMap<QString, qint64> offsets; // transcript path -> bytes read up to
    QMap<QString, QDateTime> seen; // full model id -> newest transcript mtime it was met in

    bool operator==(const State &) const = default;
    QJsonObject toJson() const;
    static std::optional<State> fromJson(const QJsonValue &value);
};

struct Result
{
    State state;
    QStringList fullIDs; // most recently seen first
};

constexpr qint64 defaultMaxAgeSeconds = 2592000;
constexpr qint64 defaultTailCap = 524288;
constexpr qint64 defaultBudget = 33554432;

Result scan(const QString &projectsRoot, const State &previous, const QDateTime &now,
            qint64 maxAgeSeconds = defaultMaxAgeSeconds, qint64 tailCap = defaultTailCap,
            qint64 budget = defaultBudget);
// Values after "model":" up to the next quote that begin with "claude-", in order found.
QStringList extractModelIDs(const QByteArray &bytes);
// Short family names of the identifiers, first occurrence of each, as identifier-only
// entries; the configured default is carried as given.
AgentModelList list(const QStringList &fullIDs, const std::optional<QString> &configuredDefault);
}

namespace ClaudeSettingsReader {
// The "model" member of Claude Code's settings file without a bracketed context suffix.
std::optional<QString> configuredModel(const QString &path);
QString stripContextSuffix(const QString &setting);
}
