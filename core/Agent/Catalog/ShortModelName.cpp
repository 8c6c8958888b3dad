#include "Agent/Catalog/ShortModelName.h"

QString shortModelName(const QString &identifier)
{
    const QString lower = identifier.toLower();
    for (const char *family : {"fable", "opus", "haiku", "sonnet"}) {
        if (lower.contains(QLatin1String(family)))
            return QLatin1String(family);
    }
    return lower;
}
