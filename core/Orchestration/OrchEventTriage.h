#pragma once
// The sorting of turn-finish markers: which names are markers and which are junk, and
// which markers held since launch are delivered, dropped or kept a while longer.

#include <QList>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace OrchEventTriage {
struct Triage
{
    QList<QUuid> pending;
    QStringList junk;
};
struct Resolution
{
    QList<QUuid> deliver;
    QList<QUuid> drop;
    QList<QUuid> keep;
};

// Names that parse as a UUID (any case) are markers; input order is kept in both lists.
Triage triage(const QStringList &fileNames);
Resolution resolve(const QList<QUuid> &pending, const QSet<QUuid> &liveSessionIDs, bool holdExpired);
// The UUID a marker name stands for; none for a junk name.
std::optional<QUuid> markerID(const QString &fileName);
}
