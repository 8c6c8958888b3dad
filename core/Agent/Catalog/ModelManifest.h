#pragma once
// The product manifest of models per agent, published by the product's web service at
// "/api/agents/models.json": one blocking fetch (at most 9 s) and a tolerant parser.
// Never call the fetch on the main thread.

#include "Agent/Catalog/AgentModelList.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

namespace ModelManifest {
using Manifest = QMap<QString, AgentModelList>; // agent id -> list

// "https://<web host>/api/agents/models.json", no query.
const QUrl &defaultURL();
// Empty on any failure: an address that is not https (plain http to a loopback host only
// in test runs), a transport error, a status outside 200-299, a late answer, a bad body.
std::optional<Manifest> fetch(const QUrl &baseURL, const QString &channel);
std::optional<Manifest> parse(const QByteArray &bytes);
}
