/*
 * Turns the JSON of the Codex models cache into a model list ordered by priority. read() fetches
 * the bytes and parse() does the rest, so parsing needs no file. Failures have two levels: a
 * broken overall structure rejects everything, while an unusable model is skipped and an unusable
 * optional field is left absent. No entry is marked as default, and configuredDefault stays
 * absent.
 */
#include "Agent/Catalog/CodexModelsCache.h"

#include "Agent/Catalog/CatalogJson.h"
#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/RegularFile.h"
#include "Agent/Watchers/CodexHome.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

QString CodexModelsCache::defaultPath()
{
    return CodexHome::path() + QStringLiteral("/models_cache.json");
}

std::optional<AgentModelList> CodexModelsCache::parse(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Bytes that are not valid JSON give a null document, which also ends here.
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue modelsValue = document.object().value(QStringLiteral("models"));
    if (!modelsValue.isArray())
        return std::nullopt;
    const QJsonArray models = modelsValue.toArray();
    // Checked for the whole array before any model is used: one element that is not an object
    // rejects the cache, whatever the others hold.
    for (const QJsonValue &element : models) {
        if (!element.isObject())
            return std::nullopt;
    }

    struct Ranked
    {
        qint64 priority;
        qsizetype position;
        ModelCatalogEntry entry;
    };
    QList<Ranked> ranked;
    for (qsizetype position = 0; position < models.size(); ++position) {
        const QJsonObject model = models.at(position).toObject();
        const QJsonValue slug = model.value(QStringLiteral("slug"));
        if (!slug.isString())
            continue;
        const QString id = ModelIdentifierRules::trimSpacesAndTabs(slug.toString());
        // The slug is trimmed before the check, so surrounding blanks alone do not cost a model
        // its place.
        if (id.isEmpty() || !ModelIdentifierRules::isAcceptableModelID(id))
            continue;
        const QJsonValue visibility = model.value(QStringLiteral("visibility"));
        // Matches by prefix and without regard to case, so "hidden", "Hide" and "HIDDEN" all leave
        // the model out. A missing or non-string visibility keeps it in.
        if (visibility.isString() && visibility.toString().toLower().startsWith(QLatin1String("hid")))
            continue;

        ModelCatalogEntry entry;
        entry.id = id;
        const QJsonValue displayName = model.value(QStringLiteral("display_name"));
        if (displayName.isString())
            entry.displayName = ModelIdentifierRules::cleanDisplayName(displayName.toString());
        const QJsonValue levels = model.value(QStringLiteral("supported_reasoning_levels"));
        if (levels.isArray()) {
            const QJsonArray levelArray = levels.toArray();
            const bool allObjects = std::all_of(levelArray.begin(), levelArray.end(),
                                                [](const QJsonValue &v) { return v.isObject(); });
            // If a single level is not an object, the efforts stay absent instead of being taken
            // from the rest. An object without a string "effort" is merely passed over.
            if (allObjects) {
                QStringList efforts;
                for (const QJsonValue &level : levelArray) {
                    const QJsonValue effort = level.toObject().value(QStringLiteral("effort"));
                    if (effort.isString())
                        efforts.append(effort.toString());
                }
                entry.efforts = ModelIdentifierRules::acceptableEfforts(efforts);
            }
        }
        const QJsonValue defaultEffort = model.value(QStringLiteral("default_reasoning_level"));
        if (defaultEffort.isString() && ModelIdentifierRules::isAcceptableEffort(defaultEffort.toString()))
            entry.defaultEffort = defaultEffort.toString();

        // Without an integer priority (none, 2.5, "3") a model comes after all that have one.
        qint64 priority = std::numeric_limits<qint64>::max();
        if (!CatalogJson::readInteger(model.value(QStringLiteral("priority")), priority))
            priority = std::numeric_limits<qint64>::max();
        ranked.append({priority, position, entry});
    }
    if (ranked.isEmpty())
        return std::nullopt;
    // Lower numbers come first, and the stable sort keeps the cache's order among equals:
    // priorities 5, none, 2, 5 become 2, first 5, second 5, none.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked &a, const Ranked &b) { return a.priority < b.priority; });
    AgentModelList list;
    for (const Ranked &r : ranked)
        list.models.append(r.entry);
    return list;
}

std::optional<AgentModelList> CodexModelsCache::read(const QString &path)
{
    // A pipe or device at the path would hold the catalog's queue, and every refresh
    // after this one, for as long as nobody writes to it; a link to a file is the owner's.
    const RegularFile::Read file = RegularFile::readAll(path, RegularFile::Links::follow);
    if (!file.data)
        return std::nullopt;
    return parse(*file.data);
}
