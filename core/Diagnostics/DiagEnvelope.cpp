/*
 * Encodes a batch of diagnostics events as one JSON object, together with its sender, period,
 * summary and attachments. DiagUploadContext::live collects the sender's fields from the running
 * build and system, and the DiagSummary constructor counts a list of events. DiagEnvelope::encode
 * writes both out as it finds them: it does not recount, so the summary must have been built from
 * the events it is meant to describe.
 */
#include "Diagnostics/DiagEnvelope.h"

#include "Diagnostics/OrderedJsonWriter.h"
#include "Platform/BuildConstants.h"
#include "Platform/BuildNumber.h"
#include "Platform/OsVersion.h"
#include "ProductIdentity.h"

DiagUploadContext DiagUploadContext::live(const QString &installID)
{
    const ProductIdentity &identity = ProductIdentity::current();
    const OsVersion os = OsVersion::current();
    const QString version = QString::fromUtf8(BuildConstants::version);
    const QString commit = QString::fromUtf8(BuildConstants::buildCommit);
    DiagUploadContext context;
    context.installID = installID;
    context.app = identity.appName;
    context.channel = identity.channel;
    // An empty version gets a placeholder, while an empty commit below stays unset and is encoded
    // as null.
    context.appVersion = version.isEmpty() ? QStringLiteral("0.0.0") : version;
    context.build = buildNumber(BuildNumber::text());
    if (!commit.isEmpty())
        context.buildCommit = commit;
    context.osVersion = QStringLiteral("%1.%2.%3").arg(os.major).arg(os.minor).arg(os.patch);
    return context;
}

std::optional<qint64> DiagUploadContext::buildNumber(const QString &text)
{
    const std::optional<qint64> value = BuildNumber::parse(text);
    // Text that does not parse and negative numbers both end as no build number: "-3" gives none,
    // which encode writes as null.
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

// These names must match the kinds DiagCrashScan::run logs. A kind renamed there alone would still
// be counted in byKind but no longer as a crash; the same holds for hangKinds.
const QSet<QString> &DiagSummary::crashKinds()
{
    static const QSet<QString> kinds {QStringLiteral("crash_report_found")};
    return kinds;
}

const QSet<QString> &DiagSummary::hangKinds()
{
    static const QSet<QString> kinds {QStringLiteral("hang_report_found")};
    return kinds;
}

DiagSummary::DiagSummary(const QList<DiagEvent> &events, bool truncated)
    : truncated(truncated)
{
    // The counters overlap, so they do not add up to the number of events. A crash_report_found
    // event logged at error level raises errors, crashes and its byKind entry by one each; an info
    // event of another kind raises byKind alone.
    for (const DiagEvent &event : events) {
        const QString kind = event.kind();
        errors += event.level() == DiagLevel::error ? 1 : 0;
        warnings += event.level() == DiagLevel::warning ? 1 : 0;
        crashes += crashKinds().contains(kind) ? 1 : 0;
        hangs += hangKinds().contains(kind) ? 1 : 0;
        byKind[kind] += 1;
    }
}

void DiagEnvelope::encode(OrderedJsonWriter &writer) const
{
    writer.beginObject()
        .key(QStringLiteral("schema")).integer(schema)
        .key(QStringLiteral("install_id")).string(sender.installID)
        .key(QStringLiteral("app")).string(sender.app)
        .key(QStringLiteral("channel")).string(sender.channel)
        .key(QStringLiteral("app_version")).string(sender.appVersion)
        .key(QStringLiteral("build"));
    // The key is already written, so exactly one value has to follow on either path. Null keeps
    // the key present when the number is unknown, as with build_commit below.
    if (sender.build)
        writer.integer(*sender.build);
    else
        writer.null();
    writer.key(QStringLiteral("build_commit"));
    if (sender.buildCommit)
        writer.string(*sender.buildCommit);
    else
        writer.null();
    writer.key(QStringLiteral("os_version")).string(sender.osVersion)
        .key(QStringLiteral("mode")).string(mode)
        .key(QStringLiteral("period_start")).string(DiagEvent::formatTimestamp(periodStart))
        .key(QStringLiteral("period_end")).string(DiagEvent::formatTimestamp(periodEnd))
        .key(QStringLiteral("summary")).beginObject()
        .key(QStringLiteral("errors")).integer(summary.errors)
        .key(QStringLiteral("warnings")).integer(summary.warnings)
        .key(QStringLiteral("crashes")).integer(summary.crashes)
        .key(QStringLiteral("hangs")).integer(summary.hangs)
        .key(QStringLiteral("by_kind")).beginObject();
    for (auto it = summary.byKind.cbegin(); it != summary.byKind.cend(); ++it)
        writer.key(it.key()).integer(it.value());
    writer.endObject()
        .key(QStringLiteral("truncated")).boolean(summary.truncated)
        .endObject()
        .key(QStringLiteral("events")).beginArray();
    // Each event writes its own object into the open array, in list order; the attachments do the
    // same in theirs.
    for (const DiagEvent &event : events)
        event.writeJson(writer);
    writer.endArray().key(QStringLiteral("attachments")).beginArray();
    for (const DiagAttachment &attachment : attachments)
        attachment.writeJson(writer);
    writer.endArray().endObject();
}

// The reserved size is only an estimate: 100 events give 4096 + 32000 = 36096 bytes. Attachment
// texts are not counted in it, so a batch that carries them can come out much longer.
QByteArray DiagEnvelope::jsonData() const
{
    OrderedJsonWriter writer;
    // A line of the day files is about as long as its event here.
    writer.reserve(4096 + events.size() * 320);
    encode(writer);
    return writer.take();
}
