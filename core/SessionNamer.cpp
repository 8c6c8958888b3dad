#include "SessionNamer.h"

#include <QRandomGenerator>

const QStringList &SessionNamer::bylinaNames()
{
    static const QStringList names{
        QStringLiteral("Ilya"),     QStringLiteral("Dobrynya"), QStringLiteral("Alyosha"),
        QStringLiteral("Svyatogor"), QStringLiteral("Mikula"),  QStringLiteral("Volga"),
        QStringLiteral("Sadko"),    QStringLiteral("Vasilisa"), QStringLiteral("Yaga"),
        QStringLiteral("Solovei"),  QStringLiteral("Koschei"),  QStringLiteral("Finist"),
        QStringLiteral("Gorynych"), QStringLiteral("Marya"),    QStringLiteral("Nikitich"),
        QStringLiteral("Buslay"),   QStringLiteral("Vasily"),   QStringLiteral("Stavr"),
        QStringLiteral("Dunay"),    QStringLiteral("Churila"),  QStringLiteral("Potok"),
        QStringLiteral("Khoten"),   QStringLiteral("Danilo"),   QStringLiteral("Zabava")};
    return names;
}

std::optional<QString> SessionNamer::systemRandomPick(const QStringList &candidates)
{
    if (candidates.isEmpty())
        return std::nullopt;
    return candidates.at(QRandomGenerator::system()->bounded(qsizetype(candidates.size())));
}

QString SessionNamer::next(const QSet<QString> &taken, qint64 ordinal, const QStringList &priority,
                           const RandomPick &randomPick)
{
    for (const QString &name : priority) {
        if (!taken.contains(name))
            return name;
    }
    QStringList free;
    for (const QString &name : bylinaNames()) {
        if (!taken.contains(name))
            free.append(name);
    }
    if (randomPick) {
        if (const std::optional<QString> picked = randomPick(free))
            return *picked;
    }
    // Once a tab past the 24th has closed, the count trails a numbered name still in use;
    // two tabs, or two workers in a crown's listing, would then answer to one name.
    for (qint64 n = ordinal;; ++n) {
        const QString numbered = QStringLiteral("session-") + QString::number(n);
        if (!taken.contains(numbered))
            return numbered;
    }
}
