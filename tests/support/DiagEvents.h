#pragma once
// The diagnostics events this test process has recorded, read back from its store.

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"

#include <QDateTime>
#include <QList>

namespace DiagEvents {
inline QList<DiagEvent> ofKind(const QString &kind)
{
    QList<DiagEvent> found;
    for (const DiagEvent &e : Diag::store().events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5))) {
        if (e.kind() == kind)
            found << e;
    }
    return found;
}
}
