#include "SessionCloseGuard.h"

#include "Platform/NotInThisBuild.h"

namespace {
SessionCloseGuard::Source &replacement()
{
    static SessionCloseGuard::Source source;
    return source;
}
}

void SessionCloseGuard::setSource(Source source)
{
    replacement() = std::move(source);
}

std::optional<SessionCloseGuard::Warning> SessionCloseGuard::warning(const Session &closing,
                                                                     const QList<Session *> &sessions)
{
    if (const Source &source = replacement())
        return source(closing, sessions);
    NotInThisBuild::logOnce(QStringLiteral("SessionCloseGuard"));
    return std::nullopt;
}
