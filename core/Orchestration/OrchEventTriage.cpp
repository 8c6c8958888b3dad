/*
 * Sorting rules for marker names and held markers, worked out from the arguments alone. triage()
 * runs names through markerID(), and resolve() later sorts the resulting ids against the live
 * sessions.
 */
#include "Orchestration/OrchEventTriage.h"

#include <QRegularExpression>

std::optional<QUuid> OrchEventTriage::markerID(const QString &fileName)
{
    // QUuid also takes braces and 128-bit hex without dashes; a marker name is exactly
    // the 8-4-4-4-12 form.
    static const QRegularExpression form(QStringLiteral(
        "\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    if (!form.match(fileName).hasMatch())
        return std::nullopt;
    const QUuid id = QUuid::fromString(fileName);
    if (id.isNull() && fileName != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

// Two names that differ only in letter case give the same id twice in pending; a caller that needs
// it once must filter.
OrchEventTriage::Triage OrchEventTriage::triage(const QStringList &fileNames)
{
    Triage result;
    for (const QString &name : fileNames) {
        if (const auto id = markerID(name))
            result.pending << *id;
        else
            result.junk << name;
    }
    return result;
}

// A live session wins over an expired hold: an id is dropped only when both tests go against it.
OrchEventTriage::Resolution OrchEventTriage::resolve(const QList<QUuid> &pending, const QSet<QUuid> &liveSessionIDs,
                                                     bool holdExpired)
{
    Resolution result;
    for (const QUuid &id : pending) {
        if (liveSessionIDs.contains(id))
            result.deliver << id;
        else if (holdExpired)
            result.drop << id;
        else
            result.keep << id;
    }
    return result;
}
