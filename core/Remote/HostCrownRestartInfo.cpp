/*
 * Converts a crown restart between the host's JSON object and HostCrownRestartInfo. Both
 * directions go through one phase table, so a word written by toJson() reads back as the same
 * phase. Decoding refuses a record only over its crown or phase; the other fields have fallbacks.
 */
#include "Remote/HostCrownRestartInfo.h"

#include "Host/HostProtocol.h"

#include <array>
#include <utility>

namespace {
using Phase = HostCrownRestartInfo::Phase;

// Both lookups scan this table. A phase without a row would encode as an empty word, which
// phaseFromRawValue() then rejects, so a new phase needs a row here and a larger array size.
constexpr std::array<std::pair<Phase, const char *>, 8> kPhases{{
    {Phase::preparing, "preparing"},
    {Phase::waiting, "waiting"},
    {Phase::stalled, "stalled"},
    {Phase::ready, "ready"},
    {Phase::cancelled, "cancelled"},
    {Phase::failed, "failed"},
    {Phase::done, "done"},
    {Phase::crownGone, "crown_gone"},
}};
}

QString HostCrownRestartInfo::phaseRawValue(Phase phase)
{
    for (const auto &[known, raw] : kPhases) {
        if (known == phase)
            return QLatin1String(raw);
    }
    return {};
}

std::optional<HostCrownRestartInfo::Phase> HostCrownRestartInfo::phaseFromRawValue(const QString &raw)
{
    for (const auto &[phase, word] : kPhases) {
        if (raw == QLatin1String(word))
            return phase;
    }
    return std::nullopt;
}

std::optional<HostCrownRestartInfo> HostCrownRestartInfo::fromJson(const QJsonObject &object)
{
    // Malformed text parses to the null UUID, so the one isNull() check below covers it as well as
    // an all-zero crown.
    const QUuid crown = QUuid::fromString(HostProtocol::text(object, "crown"));
    const std::optional<Phase> phase = phaseFromRawValue(HostProtocol::text(object, "phase"));
    if (crown.isNull() || !phase)
        return std::nullopt;
    HostCrownRestartInfo info;
    info.crown = crown;
    info.project = HostProtocol::text(object, "project");
    info.name = HostProtocol::text(object, "name");
    info.phase = *phase;
    info.status = HostProtocol::text(object, "status");
    // An empty string still counts as a brief; only an absent or non-string value leaves it unset.
    // has_brief is read on its own, so it can be true while no text came along.
    if (object.value(QLatin1String("brief")).isString())
        info.brief = object.value(QLatin1String("brief")).toString();
    info.hasBrief = object.value(QLatin1String("has_brief")).toBool(false);
    info.issues = HostProtocol::text(object, "issues");
    info.summary = HostProtocol::text(object, "summary");
    const QJsonValue handoff = object.value(QLatin1String("handoff"));
    // The default path stands in for an absent or non-string value; an empty string is kept as
    // sent.
    info.handoff = handoff.isString() ? handoff.toString() : QStringLiteral(".quorvane/handoff.md");
    return info;
}

QJsonObject HostCrownRestartInfo::toJson() const
{
    QJsonObject object{{QStringLiteral("crown"), crown.toString(QUuid::WithoutBraces).toUpper()},
                       {QStringLiteral("project"), project},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("phase"), phaseRawValue(phase)},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("has_brief"), hasBrief},
                       {QStringLiteral("issues"), issues},
                       {QStringLiteral("summary"), summary},
                       {QStringLiteral("handoff"), handoff}};
    // Leaving the key out keeps "no brief" distinct from an empty one when the object is decoded
    // again.
    if (brief)
        object.insert(QStringLiteral("brief"), *brief);
    return object;
}

bool HostCrownRestartInfo::isFinal() const
{
    return phase == Phase::done || phase == Phase::cancelled || phase == Phase::failed;
}

HostCrownRestartInfo HostCrownRestartInfo::finishedElsewhere() const
{
    // Fields not copied keep their defaults, so hasBrief is false even if this record had it true.
    HostCrownRestartInfo ended;
    ended.crown = crown;
    ended.project = project;
    ended.name = name;
    ended.phase = Phase::done;
    ended.status = QStringLiteral("Перезапуск короны завершился на хосте.");
    ended.issues = issues;
    ended.handoff = handoff;
    return ended;
}
