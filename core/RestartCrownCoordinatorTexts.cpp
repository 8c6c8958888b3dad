// The coordinator's wording of elapsed times and brief issues, kept free of widgets so
// that host mode words its own restart texts with them.

#include "RestartCrownCoordinator.h"

#include <algorithm>
#include <cmath>

QString RestartCrownCoordinator::formatElapsed(double seconds)
{
    const qint64 t = std::isfinite(seconds) ? qint64(seconds) : 0;
    if (t < 60)
        return QString::number(std::max<qint64>(t, 0)) + QStringLiteral("с");
    if (t < 600)
        return QString::number(t / 60) + QStringLiteral("м ") + QString::number(t % 60) + QStringLiteral("с");
    return QString::number(t / 60) + QStringLiteral("м");
}

QString RestartCrownCoordinator::describe(const QList<RestartCrown::BriefIssue> &issues)
{
    using Kind = RestartCrown::BriefIssue::Kind;
    QStringList texts;
    for (const RestartCrown::BriefIssue &issue : issues) {
        switch (issue.kind) {
        case Kind::tooLong:
            texts << QStringLiteral("Бриф длинный (") + QString::number(issue.lines)
                         + QStringLiteral(" строк): такой вымоет первым же компактом.");
            break;
        case Kind::missingSections:
            texts << QStringLiteral("Нет разделов: ") + issue.missingTitles.join(QStringLiteral(", ")) + QStringLiteral(".");
            break;
        case Kind::empty:
            texts << QStringLiteral("Бриф пуст — новая корона стартует без контекста.");
            break;
        case Kind::missing:
            texts << QStringLiteral("Бриф не записан — новая корона стартует без контекста.");
            break;
        }
    }
    return texts.join(QLatin1Char(' '));
}
