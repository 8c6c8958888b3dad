#pragma once
// A developer's trace of orchestration notices: when QRVN_ORCH_TRACE names a file, each
// message is appended to it as one line. Never reports an error.

#include <QString>

namespace OrchTrace {
void log(const QString &message);
}
