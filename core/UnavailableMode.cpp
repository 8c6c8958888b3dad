#include "UnavailableMode.h"

#include "Diagnostics/DiagStore.h"

#include <cstdio>
#include <cstdlib>

void UnavailableMode::exitUnavailable(const char *mode, const QString &subsystem)
{
    const QString text = QString::fromLatin1(mode) + QStringLiteral(" is not available in this build");
    Diag::log(DiagLevel::warning, QStringLiteral("process_mode_unavailable"), subsystem, text,
              {{QStringLiteral("mode"), QString::fromLatin1(mode)}});
    // exit() does not wait for the store's queue: the event must be on disk first.
    Diag::store().flush();
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    std::exit(1);
}
