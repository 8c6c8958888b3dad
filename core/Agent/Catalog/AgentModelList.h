#pragma once
// The models one agent offers, as one source gave them or as merged for display: each
// model with its name, efforts and default flag, plus the agent-wide efforts and the
// model the tool starts with by its own settings.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class AgentProvider;
class QJsonValue;

struct ModelCatalogEntry
{
    QString id;
    std::optional<QString> displayName;
    std::optional<QStringList> efforts;
    std::optional<QString> defaultEffort;
    bool isDefault = false;

    bool operator==(const ModelCatalogEntry &) const = default;
    QJsonObject toJson() const;
    static std::optional<ModelCatalogEntry> fromJson(const QJsonValue &value);
};

struct AgentModelList
{
    QList<ModelCatalogEntry> models;
    std::optional<QStringList> efforts;
    std::optional<QString> configuredDefault;

    bool operator==(const AgentModelList &) const = default;
    QJsonObject toJson() const;
    static std::optional<AgentModelList> fromJson(const QJsonValue &value);

    QStringList modelIDs() const;
    // The provider's built-in models (identifiers only) and efforts (absent when none).
    static AgentModelList fallback(const AgentProvider &provider);
    static AgentModelList fallback(const QStringList &models, const QStringList &efforts);
};
