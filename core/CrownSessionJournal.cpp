#include "CrownSessionJournal.h"

#include "ProductIdentity.h"

namespace {
CrownSessionJournal::Opener &installedOpener()
{
    static CrownSessionJournal::Opener opener;
    return opener;
}
}

QString CrownSessionJournal::defaultPath()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/crown_sessions.json");
}

std::unique_ptr<CrownSessionJournal> CrownSessionJournal::open(const QString &path)
{
    const Opener &opener = installedOpener();
    return opener ? opener(path) : nullptr;
}

void CrownSessionJournal::install(Opener opener)
{
    installedOpener() = std::move(opener);
}
