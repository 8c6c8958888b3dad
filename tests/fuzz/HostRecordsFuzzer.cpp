// The records a client decodes from a host's lines, and the git text the host parses into
// one: whatever the bytes, decoding never crashes, and a decoded record survives its own
// wire form unchanged.

#include "Host/GitStatusSummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void decodeStatus(const QJsonValue &value)
{
    const std::optional<GitStatusSummary> summary = GitStatusSummary::fromWire(value);
    if (!summary)
        return;
    check(GitStatusSummary::fromWire(summary->wire()) == summary);
    check(!summary->sidebarDetail().isEmpty());
    check(!summary->tooltip().isEmpty());
}

void decodeWorktree(const QJsonValue &value)
{
    const std::optional<HostWorktreeInfo> info = HostWorktreeInfo::fromWire(value);
    if (!info)
        return;
    check(HostWorktreeInfo::fromWire(info->wire()) == info);
}

// A value, and the records a payload or an event carries inside it.
void decodeAll(const QJsonValue &value)
{
    decodeStatus(value);
    decodeWorktree(value);
    const QJsonObject object = value.toObject();
    decodeStatus(object.value(QStringLiteral("status")));
    for (const QJsonValue &entry : object.value(QStringLiteral("worktrees")).toArray())
        decodeWorktree(entry);
    for (const QJsonValue &entry : value.toArray()) {
        decodeStatus(entry);
        decodeWorktree(entry);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        decodeAll(document.object());
    else if (document.isArray())
        decodeAll(document.array());

    const GitStatusSummary parsed = GitStatusSummary::parse(QString::fromUtf8(bytes));
    check(parsed.isRepo);
    check(GitStatusSummary::fromWire(parsed.wire()) == parsed);
    return 0;
}
