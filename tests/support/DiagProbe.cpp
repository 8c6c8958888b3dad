#include "DiagProbe.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"

QList<DiagEvent> DiagProbe::eventsOfKind(const QString &kind)
{
    QList<DiagEvent> found;
    for (const DiagEvent &e : Diag::store().events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5))) {
        if (e.kind() == kind)
            found << e;
    }
    return found;
}
