#pragma once
// The model catalog's refresher: asks the product manifest (at most hourly), Codex's
// models cache, Grok's model listing and Claude's transcripts and settings, one after
// another, and stores each list in the next snapshot. Merges nothing; blocks for many
// seconds, so it runs on the catalog's own queue only.

#include "Agent/Catalog/ModelCatalogSnapshot.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace ModelCatalogSources {
// Where the sources are; the defaults are the real ones.
struct Sources
{
    QUrl manifestURL;
    QString channel;
    QString homePath;
    QString codexHomePath;
    std::function<std::optional<AgentModelList>()> grokListing;

    static Sources standard();
};

ModelCatalogSnapshot refresh(const ModelCatalogSnapshot &previous, const QDateTime &now);
ModelCatalogSnapshot refresh(const ModelCatalogSnapshot &previous, const QDateTime &now,
                             const Sources &sources);

// Due when never attempted, an hour or more ago, or in the future (the clock went back).
bool isManifestDue(const std::optional<QDateTime> &lastAttempt, const QDateTime &now);
}
