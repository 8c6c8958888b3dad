/*
 * Turns model lists into JSON and back, and builds plain lists from bare identifiers. Reading is
 * strict from the bottom up: an entry that fails makes the whole list absent, so a caller gets a
 * complete list or nothing. Absent optional members are not written, and the CatalogJson readers
 * turn a missing member back into an absent one, so absence survives a round trip.
 */
#include "Agent/Catalog/AgentModelList.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Catalog/CatalogJson.h"

#include <QJsonArray>

QJsonObject ModelCatalogEntry::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    if (displayName)
        o.insert(QStringLiteral("displayName"), *displayName);
    // A present but empty list is written as [] and reads back as present, so it stays distinct
    // from absent efforts.
    if (efforts)
        o.insert(QStringLiteral("efforts"), QJsonArray::fromStringList(*efforts));
    if (defaultEffort)
        o.insert(QStringLiteral("defaultEffort"), *defaultEffort);
    // Written even when false, because fromJson refuses an entry whose isDefault is missing.
    o.insert(QStringLiteral("isDefault"), isDefault);
    return o;
}

std::optional<ModelCatalogEntry> ModelCatalogEntry::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    ModelCatalogEntry entry;
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue isDefault = o.value(QStringLiteral("isDefault"));
    if (!id.isString() || !isDefault.isBool())
        return std::nullopt;
    entry.id = id.toString();
    entry.isDefault = isDefault.toBool();
    // A missing or null member passes and stays absent, while a wrong type, such as a number for
    // displayName, rejects the entry.
    if (!CatalogJson::readOptionalString(o, QStringLiteral("displayName"), entry.displayName)
        || !CatalogJson::readOptionalStringList(o, QStringLiteral("efforts"), entry.efforts)
        || !CatalogJson::readOptionalString(o, QStringLiteral("defaultEffort"), entry.defaultEffort))
        return std::nullopt;
    return entry;
}

QJsonObject AgentModelList::toJson() const
{
    QJsonArray array;
    for (const ModelCatalogEntry &entry : models)
        array.append(entry.toJson());
    QJsonObject o;
    o.insert(QStringLiteral("models"), array);
    if (efforts)
        o.insert(QStringLiteral("efforts"), QJsonArray::fromStringList(*efforts));
    if (configuredDefault)
        o.insert(QStringLiteral("configuredDefault"), *configuredDefault);
    return o;
}

std::optional<AgentModelList> AgentModelList::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue models = o.value(QStringLiteral("models"));
    if (!models.isArray())
        return std::nullopt;
    AgentModelList list;
    for (const QJsonValue &element : models.toArray()) {
        std::optional<ModelCatalogEntry> entry = ModelCatalogEntry::fromJson(element);
        if (!entry)
            return std::nullopt;
        list.models.append(*entry);
    }
    if (!CatalogJson::readOptionalStringList(o, QStringLiteral("efforts"), list.efforts)
        || !CatalogJson::readOptionalString(o, QStringLiteral("configuredDefault"),
                                            list.configuredDefault))
        return std::nullopt;
    return list;
}

QStringList AgentModelList::modelIDs() const
{
    QStringList ids;
    ids.reserve(models.size());
    for (const ModelCatalogEntry &entry : models)
        ids.append(entry.id);
    return ids;
}

// Each identifier becomes an entry with no name, no efforts and a false default flag, in the order
// given. An empty `models` gives a list without entries, not a failure.
AgentModelList AgentModelList::fallback(const QStringList &models, const QStringList &efforts)
{
    AgentModelList list;
    for (const QString &id : models) {
        ModelCatalogEntry entry;
        entry.id = id;
        list.models.append(entry);
    }
    // The default of absent is kept for an empty list, so the result never holds present but empty
    // efforts.
    if (!efforts.isEmpty())
        list.efforts = efforts;
    return list;
}

AgentModelList AgentModelList::fallback(const AgentProvider &provider)
{
    return fallback(provider.selectableModels(), provider.selectableEfforts());
}
