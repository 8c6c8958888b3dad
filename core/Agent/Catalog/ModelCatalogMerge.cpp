/*
 * Settles separately which identifiers appear, and in what sequence, and what is known about each
 * of them, then joins the two by case-folded identifier. A source can therefore describe a model
 * without being able to put it on the list. Both source lists hold pointers into the caller's
 * input, so nothing is copied until entries are gathered.
 */
#include "Agent/Catalog/ModelCatalogMerge.h"

#include <QHash>
#include <QSet>

namespace {
bool hasModels(const AgentModelList &list)
{
    return !list.models.isEmpty();
}
}

AgentModelList ModelCatalogMerge::merge(const Input &input)
{
    // Attribute sources: everything, highest first. Order sources: only those that may
    // decide which models appear.
    QList<const AgentModelList *> attributes;
    if (input.manifest)
        attributes.append(&*input.manifest);
    for (const AgentModelList &list : input.authoritative)
        attributes.append(&list);
    for (const AgentModelList &list : input.additive)
        attributes.append(&list);
    attributes.append(&input.fallback);

    QList<const AgentModelList *> order;
    // A manifest that names models leads, and the built-in list then adds no identifiers. A
    // manifest without models has no say here but still supplies attributes.
    if (input.manifest && hasModels(*input.manifest)) {
        order.append(&*input.manifest);
        for (const AgentModelList &list : input.authoritative)
            order.append(&list);
    } else {
        const AgentModelList *first = nullptr;
        for (const AgentModelList &list : input.authoritative) {
            if (hasModels(list)) {
                first = &list;
                break;
            }
        }
        if (first) {
            order.append(first);
            for (const AgentModelList &list : input.authoritative) {
                // A list equal to the first could add no new identifier, so it is passed over.
                if (&list != first && !(list == *first))
                    order.append(&list);
            }
        } else {
            // The built-in list decides only when neither the manifest nor an authoritative list
            // names a model. With a fallback of A and an additive list of a and B, the result is
            // A, B.
            order.append(&input.fallback);
        }
    }
    for (const AgentModelList &list : input.additive)
        order.append(&list);

    QStringList ids;
    QSet<QString> keys;
    for (const AgentModelList *list : order) {
        for (const ModelCatalogEntry &entry : list->models) {
            const QString key = entry.id.toLower();
            // The first spelling wins: "Model-A" followed by "model-a" leaves only "Model-A".
            if (key.isEmpty() || keys.contains(key))
                continue;
            keys.insert(key);
            ids.append(entry.id);
        }
    }

    // Every query of the catalog merges anew, on the main thread: the attributes are
    // gathered in one pass over the sources, keyed as a case-blind comparison matches,
    // so that a list of thousands of models does not cost a walk of all sources per model.
    QHash<QString, ModelCatalogEntry> gathered;
    for (const AgentModelList *list : attributes) {
        for (const ModelCatalogEntry &match : list->models) {
            ModelCatalogEntry &out = gathered[match.id.toCaseFolded()];
            // Each attribute is filled on its own from the highest source that has a non-empty
            // value, so a name may come from the manifest and the efforts from a local cache.
            if (!out.displayName && match.displayName && !match.displayName->isEmpty())
                out.displayName = match.displayName;
            if (!out.efforts && match.efforts && !match.efforts->isEmpty())
                out.efforts = match.efforts;
            if (!out.defaultEffort && match.defaultEffort && !match.defaultEffort->isEmpty())
                out.defaultEffort = match.defaultEffort;
            // Any source can set the flag and none can clear it, so several models may carry it.
            out.isDefault = out.isDefault || match.isDefault;
        }
    }

    AgentModelList merged;
    merged.models.reserve(ids.size());
    for (const QString &id : ids) {
        ModelCatalogEntry out = gathered.value(id.toCaseFolded());
        // Gathered entries never have their identifier filled in, so the chosen spelling is set
        // here.
        out.id = id;
        merged.models.append(out);
    }
    for (const AgentModelList *list : attributes) {
        if (!merged.efforts && list->efforts && !list->efforts->isEmpty())
            merged.efforts = list->efforts;
        if (!merged.configuredDefault && list->configuredDefault && !list->configuredDefault->isEmpty())
            merged.configuredDefault = list->configuredDefault;
    }
    return merged;
}
