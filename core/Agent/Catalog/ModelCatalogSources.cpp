/*
 * Builds the next snapshot from a copy of the previous one and overwrites only what a source
 * delivered, so a failed manifest fetch or an unreadable cache leaves the older list in place.
 * Claude's record is the exception, as it is rebuilt on every run. The sources are asked in
 * sequence on the calling thread, and the given time stamps whatever they return.
 */
#include "Agent/Catalog/ModelCatalogSources.h"

#include "Agent/Catalog/ClaudeModelDiscovery.h"
#include "Agent/Catalog/CodexModelsCache.h"
#include "Agent/Catalog/GrokModelsCommand.h"
#include "Agent/Catalog/ModelManifest.h"
#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Watchers/CodexHome.h"
#include "Platform/UserHome.h"
#include "ProductIdentity.h"

#include <QDir>

namespace {
// The boundary is inclusive: 3599 seconds after the last attempt the manifest is not due, at 3600
// it is.
constexpr qint64 manifestIntervalSeconds = 3600;

ModelCatalogSnapshot::LocalRecord authoritativeRecord(const AgentModelList &list, const QDateTime &now)
{
    ModelCatalogSnapshot::LocalRecord record;
    // The additive list stays unset, and the caller's insert replaces the agent's whole earlier
    // record.
    record.authoritative = list;
    record.fetchedAt = now;
    return record;
}
}

ModelCatalogSources::Sources ModelCatalogSources::Sources::standard()
{
    Sources sources;
    sources.manifestURL = ModelManifest::defaultURL();
    sources.channel = ProductIdentity::current().channel;
    sources.homePath = UserHome::path();
    // Where the owner moved it, the tabs' Codex (handed CODEX_HOME) keeps its list there.
    sources.codexHomePath = CodexHome::path();
    sources.grokListing = [] { return GrokModelsCommand::listModels(); };
    return sources;
}

bool ModelCatalogSources::isManifestDue(const std::optional<QDateTime> &lastAttempt, const QDateTime &now)
{
    if (!lastAttempt)
        return true;
    const qint64 elapsed = lastAttempt->secsTo(now);
    // A stamp in the future means the clock was set back: waiting for it could close the
    // gate for days, so it counts as due.
    return elapsed >= manifestIntervalSeconds || elapsed < 0;
}

ModelCatalogSnapshot ModelCatalogSources::refresh(const ModelCatalogSnapshot &previous, const QDateTime &now)
{
    return refresh(previous, now, Sources::standard());
}

ModelCatalogSnapshot ModelCatalogSources::refresh(const ModelCatalogSnapshot &previous,
                                                  const QDateTime &now, const Sources &sources)
{
    ModelCatalogSnapshot next = previous;

    if (isManifestDue(previous.manifestLastAttempt, now)) {
        // Stamped before the fetch and whatever its outcome, so a failed attempt also waits out
        // the interval. The record's own fetchedAt moves only on success.
        next.manifestLastAttempt = now;
        if (std::optional<ModelManifest::Manifest> manifest =
                ModelManifest::fetch(sources.manifestURL, sources.channel))
            next.manifest = ModelCatalogSnapshot::ManifestRecord{now, *manifest};
    }

    if (std::optional<AgentModelList> codex =
            CodexModelsCache::read(sources.codexHomePath + QStringLiteral("/models_cache.json")))
        next.local.insert(QStringLiteral("codex"), authoritativeRecord(*codex, now));

    // Calling an empty std::function throws, so a caller may leave this source out altogether.
    if (sources.grokListing) {
        if (std::optional<AgentModelList> grok = sources.grokListing())
            next.local.insert(QStringLiteral("grok"), authoritativeRecord(*grok, now));
    }

    // The scan gets the previous state and hands back a new one, which must be stored for the next
    // run to build on.
    const ClaudeTranscriptModelScan::Result scan = ClaudeTranscriptModelScan::scan(
        sources.homePath + QStringLiteral("/.claude/projects"), previous.transcriptScan, now);
    next.transcriptScan = scan.state;
    std::optional<QString> configured =
        ClaudeSettingsReader::configuredModel(sources.homePath + QStringLiteral("/.claude/settings.json"));
    if (configured)
        configured = shortModelName(*configured);
    ModelCatalogSnapshot::LocalRecord claude;
    // Stored as additive, so in the merge these models come after the deciding lists and never
    // displace them.
    claude.additive = ClaudeTranscriptModelScan::list(scan.fullIDs, configured);
    claude.fetchedAt = now;
    next.local.insert(QStringLiteral("claude"), claude);
    return next;
}
