// The records a host client decodes, from bytes, and the git text the host parses into
// one: whatever JSON arrives, every decoder returns a value or none without crashing,
// and what it returns survives its own wire form unchanged.

#include "Host/GitStatusSummary.h"
#include "Host/HostCommandWire.h"
#include "Host/HostLimitsWire.h"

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

void limits(const QJsonValue &value)
{
    const std::optional<AgentLimits> decoded = HostLimitsWire::decode(value);
    check(decoded.has_value() == value.isObject());
    if (decoded) {
        const QJsonObject encoded = HostLimitsWire::encode(*decoded);
        check(encoded.value(QStringLiteral("stale")).isBool());
        check(HostLimitsWire::decode(encoded) == decoded);
    }
}

void status(const QJsonValue &value)
{
    const std::optional<GitStatusSummary> summary = GitStatusSummary::fromWire(value);
    if (!summary)
        return;
    check(GitStatusSummary::fromWire(summary->wire()) == summary);
    check(!summary->sidebarDetail().isEmpty());
    check(!summary->tooltip().isEmpty());
}

void worktree(const QJsonValue &value)
{
    const std::optional<HostWorktreeInfo> info = HostWorktreeInfo::fromWire(value);
    if (!info)
        return;
    check(HostWorktreeInfo::fromWire(info->wire()) == info);
}

void command(const QJsonValue &value)
{
    const std::optional<ChatCompletionItem> item = HostCommandWire::decode(value);
    if (!item)
        return;
    check(item->title.startsWith(QLatin1Char('/')));
    check(item->kind != ChatCompletionItem::Kind::file);
    check(HostCommandWire::decode(HostCommandWire::encode(*item)) == item);
}

// The value itself, and the records nested in it: an account record's or a session
// record's "limits", a payload's "status", each element of a "limits.get" or
// "worktrees" array, each element of "commands".
void records(const QJsonValue &value, int depth = 0)
{
    limits(value);
    status(value);
    worktree(value);
    command(value);
    if (depth > 2)
        return;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            records(it.value(), depth + 1);
    } else if (value.isArray()) {
        for (const QJsonValue element : value.toArray())
            records(element, depth + 1);
    }
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        records(document.object());
    else if (document.isArray())
        records(document.array());

    const GitStatusSummary parsed = GitStatusSummary::parse(QString::fromUtf8(bytes));
    check(parsed.isRepo);
    check(GitStatusSummary::fromWire(parsed.wire()) == parsed);
    return 0;
}
