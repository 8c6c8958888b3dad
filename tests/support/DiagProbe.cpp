/*
 * Collects diagnostics events of one kind, either from this process's store or by parsing the
 * event files under another home.
 */
#include "DiagProbe.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"

#include <QDir>
#include <QFile>

QList<DiagEvent> DiagProbe::eventsOfKind(const QString &kind)
{
    QList<DiagEvent> found;
    // The end of the range lies five seconds ahead, so events stamped just now fall inside it.
    for (const DiagEvent &e : Diag::store().events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5))) {
        if (e.kind() == kind)
            found << e;
    }
    return found;
}

QList<DiagEvent> DiagProbe::eventsInHome(const QString &home, const QString &kind)
{
    QList<DiagEvent> found;
    const QDir diag(home + QStringLiteral("/.config/quorvane/diag"));
    // A missing folder lists no files, so the result is empty.
    for (const QString &name : diag.entryList({QStringLiteral("events-*.jsonl")}, QDir::Files)) {
        QFile f(diag.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            // Lines that yield no event are skipped.
            if (const auto e = DiagEvent::fromJsonLine(line); e && e->kind() == kind)
                found << *e;
        }
    }
    return found;
}
