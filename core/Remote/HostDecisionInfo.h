#pragma once
// A merge or close decision pending on a host, as the host describes it in its replies
// and events. A plain value: built from one decoded JSON value, compared field by field.

#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <optional>

struct HostDecisionInfo
{
    enum class Kind { merge, close };

    QString id;
    Kind kind = Kind::merge;
    QString project;
    QString title;
    QString message;
    std::optional<QString> branch;
    std::optional<QString> into;
    std::optional<QString> base;
    std::optional<QString> worktree;
    // When the host merges on its own unless the owner acts.
    std::optional<QDateTime> autoMergeAt;
    bool inFlight = false;

    bool operator==(const HostDecisionInfo &) const = default;

    static QString kindRawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString &raw);
    // None unless the value is an object with a string "id" and a known "kind"; any other
    // key that is missing or of another JSON type takes its fallback.
    static std::optional<HostDecisionInfo> fromJson(const QJsonValue &value);
};

size_t qHash(HostDecisionInfo::Kind kind, size_t seed = 0);
