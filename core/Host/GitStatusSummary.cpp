#include "Host/GitStatusSummary.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {
// A JSON number with an integral value within the type's range; none for anything else,
// which the decoders then read as missing.
template <typename Int>
std::optional<Int> integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^digits is exact as a double where the type's maximum may not be.
    const double bound = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    if (!std::isfinite(number) || std::trunc(number) != number || number < -bound || number >= bound)
        return std::nullopt;
    return Int(number);
}

std::optional<QString> text(const QJsonValue &value)
{
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// The canonical 36-character form, hexadecimal digits in either case.
std::optional<QUuid> canonicalUuid(const QString &text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

// Decimal digits only; anything else, or a number too large, counts as 0.
int count(const QString &digits)
{
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    bool ok = false;
    const int value = digits.toInt(&ok);
    return ok ? value : 0;
}
} // namespace

// ---- GitStatusSummary

GitStatusSummary GitStatusSummary::parse(const QString &porcelainV2)
{
    GitStatusSummary summary;
    summary.isRepo = true;
    const auto after = [](const QString &line, const QLatin1String &prefix) { return line.mid(prefix.size()); };
    for (const QString &line : porcelainV2.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        static const QLatin1String oid("# branch.oid "), head("# branch.head "), upstream("# branch.upstream "),
            ab("# branch.ab ");
        if (line.startsWith(oid)) {
            const QString rest = after(line, oid);
            summary.head = rest == QLatin1String("(initial)") ? std::nullopt : std::optional<QString>(rest.left(12));
        } else if (line.startsWith(head)) {
            const QString rest = after(line, head);
            summary.branch = rest == QLatin1String("(detached)") ? std::nullopt : std::optional<QString>(rest);
        } else if (line.startsWith(upstream)) {
            summary.upstream = after(line, upstream);
        } else if (line.startsWith(ab)) {
            for (const QString &piece : after(line, ab).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (piece.startsWith(QLatin1Char('+')))
                    summary.ahead = count(piece.mid(1));
                else if (piece.startsWith(QLatin1Char('-')))
                    summary.behind = count(piece.mid(1));
            }
        } else if (line.startsWith(QLatin1String("1 ")) || line.startsWith(QLatin1String("2 "))) {
            if (line.size() < 4)
                continue;
            if (line.at(2) != QLatin1Char('.'))
                ++summary.staged;
            if (line.at(3) != QLatin1Char('.'))
                ++summary.modified;
        } else if (line.startsWith(QLatin1String("u "))) {
            ++summary.conflicted;
        } else if (line.startsWith(QLatin1String("? "))) {
            ++summary.untracked;
        }
    }
    return summary;
}

QJsonObject GitStatusSummary::wire() const
{
    QJsonObject object{{QStringLiteral("is_repo"), isRepo},
                       {QStringLiteral("detached"), isRepo && !branch},
                       {QStringLiteral("ahead"), ahead},
                       {QStringLiteral("behind"), behind},
                       {QStringLiteral("staged"), staged},
                       {QStringLiteral("modified"), modified},
                       {QStringLiteral("untracked"), untracked},
                       {QStringLiteral("conflicted"), conflicted},
                       {QStringLiteral("dirty"), changedEntries() > 0}};
    if (branch)
        object.insert(QStringLiteral("branch"), *branch);
    if (head)
        object.insert(QStringLiteral("head"), *head);
    if (upstream)
        object.insert(QStringLiteral("upstream"), *upstream);
    return object;
}

std::optional<GitStatusSummary> GitStatusSummary::fromWire(const QJsonValue &wire)
{
    const QJsonObject object = wire.toObject();
    const QJsonValue isRepo = object.value(QStringLiteral("is_repo"));
    if (!wire.isObject() || !isRepo.isBool())
        return std::nullopt;
    GitStatusSummary summary;
    summary.isRepo = isRepo.toBool();
    summary.branch = text(object.value(QStringLiteral("branch")));
    summary.head = text(object.value(QStringLiteral("head")));
    summary.upstream = text(object.value(QStringLiteral("upstream")));
    const auto number = [&object](const char *key) {
        return integer<int>(object.value(QLatin1String(key))).value_or(0);
    };
    summary.ahead = number("ahead");
    summary.behind = number("behind");
    summary.staged = number("staged");
    summary.modified = number("modified");
    summary.untracked = number("untracked");
    summary.conflicted = number("conflicted");
    return summary;
}

QString GitStatusSummary::sidebarDetail() const
{
    QStringList parts;
    if (ahead >= 1)
        parts << QStringLiteral("↑") + QString::number(ahead);
    if (behind >= 1)
        parts << QStringLiteral("↓") + QString::number(behind);
    // Summed wide: counts a client decoded from a host are not bounded.
    const qint64 changed = qint64(staged) + modified + untracked + conflicted;
    if (changed >= 1)
        parts << QStringLiteral("±") + QString::number(changed);
    return parts.isEmpty() ? QStringLiteral("git") : parts.join(QLatin1Char(' '));
}

QString GitStatusSummary::tooltip() const
{
    if (!isRepo)
        return QStringLiteral("not a git repository");
    QStringList lines;
    QString first = branch.value_or(QStringLiteral("detached HEAD"));
    if (upstream)
        first += QStringLiteral(" → ") + *upstream;
    lines << first;
    if (upstream)
        lines << QString::number(ahead) + QStringLiteral(" ahead, ") + QString::number(behind) + QStringLiteral(" behind");
    if (qint64(staged) + modified + untracked + conflicted < 1) {
        lines << QStringLiteral("clean");
    } else {
        QString counts = QString::number(staged) + QStringLiteral(" staged, ") + QString::number(modified)
            + QStringLiteral(" modified, ") + QString::number(untracked) + QStringLiteral(" untracked");
        if (conflicted >= 1)
            counts += QStringLiteral(", ") + QString::number(conflicted) + QStringLiteral(" conflicted");
        lines << counts;
    }
    return lines.join(QLatin1Char('\n'));
}

QString GitStatusSummary::description() const
{
    const auto quoted = [](const std::optional<QString> &value) {
        return value ? QStringLiteral("\"") + *value + QStringLiteral("\"") : QStringLiteral("nil");
    };
    return QStringLiteral("GitStatusSummary(isRepo: %1, branch: %2, head: %3, upstream: %4, ahead: %5, behind: %6, "
                          "staged: %7, modified: %8, untracked: %9, conflicted: %10)")
        .arg(isRepo ? QStringLiteral("true") : QStringLiteral("false"), quoted(branch), quoted(head), quoted(upstream))
        .arg(ahead)
        .arg(behind)
        .arg(staged)
        .arg(modified)
        .arg(untracked)
        .arg(conflicted);
}

// ---- HostWorktreeInfo

QJsonObject HostWorktreeInfo::wire() const
{
    QJsonArray ids;
    for (const QUuid &id : sessions)
        ids << id.toString(QUuid::WithoutBraces).toUpper();
    QJsonObject object{{QStringLiteral("path"), path},
                       {QStringLiteral("branch"), branch},
                       {QStringLiteral("head"), head},
                       {QStringLiteral("main"), isMain},
                       {QStringLiteral("managed"), isManaged},
                       {QStringLiteral("insertions"), insertions},
                       {QStringLiteral("deletions"), deletions},
                       {QStringLiteral("uncommitted_insertions"), uncommittedInsertions},
                       {QStringLiteral("uncommitted_deletions"), uncommittedDeletions},
                       {QStringLiteral("changes"), changes},
                       {QStringLiteral("dirty"), changes > 0},
                       {QStringLiteral("sessions"), ids}};
    if (base)
        object.insert(QStringLiteral("base"), *base);
    return object;
}

std::optional<HostWorktreeInfo> HostWorktreeInfo::fromWire(const QJsonValue &wire)
{
    const QJsonObject object = wire.toObject();
    const std::optional<QString> path = text(object.value(QStringLiteral("path")));
    if (!wire.isObject() || !path)
        return std::nullopt;
    HostWorktreeInfo info;
    info.path = *path;
    info.branch = text(object.value(QStringLiteral("branch"))).value_or(QString());
    info.head = text(object.value(QStringLiteral("head"))).value_or(QString());
    info.isMain = object.value(QStringLiteral("main")).toBool(false);
    const QJsonValue managed = object.value(QStringLiteral("managed"));
    info.isManaged = managed.isBool() ? managed.toBool() : info.branch.startsWith(managedPrefix);
    info.base = text(object.value(QStringLiteral("base")));
    const auto number = [&object](const char *key) {
        return integer<qint64>(object.value(QLatin1String(key))).value_or(0);
    };
    info.insertions = number("insertions");
    info.deletions = number("deletions");
    info.uncommittedInsertions = number("uncommitted_insertions");
    info.uncommittedDeletions = number("uncommitted_deletions");
    info.changes = number("changes");
    for (const QJsonValue &id : object.value(QStringLiteral("sessions")).toArray()) {
        if (const std::optional<QUuid> uuid = canonicalUuid(id.toString()))
            info.sessions << *uuid;
    }
    return info;
}
