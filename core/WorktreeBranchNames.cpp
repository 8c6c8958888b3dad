// Branch-name segments for worktrees: safeBranchName and branchNameFromTask of
// WorktreeManager. Both walk user-perceived characters (grapheme clusters), so a letter
// with a combining accent is one character, never an ASCII letter plus a stray mark.

#include "GraphemeText.h"
#include "WorktreeManager.h"

#include <QHash>

namespace {
const QHash<char32_t, QString> &transliteration()
{
    static const QHash<char32_t, QString> table = [] {
        const char32_t letters[] = U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
        const char *latin[] = {"a", "b", "v", "g", "d", "e", "yo", "zh", "z", "i", "y",
                               "k", "l", "m", "n", "o", "p", "r", "s", "t", "u", "f",
                               "kh", "ts", "ch", "sh", "shch", "", "y", "", "e", "yu", "ya"};
        QHash<char32_t, QString> t;
        for (int i = 0; i < 33; ++i)
            t.insert(letters[i], QString::fromLatin1(latin[i]));
        return t;
    }();
    return table;
}

// The clusters of a text, each normalised so that a decomposed letter compares equal
// to its composed form.
QStringList clusters(const QString &text)
{
    const QList<qsizetype> b = GraphemeText::boundaries(text);
    QStringList result;
    for (qsizetype i = 0; i + 1 < b.size(); ++i)
        result.append(text.mid(b.at(i), b.at(i + 1) - b.at(i)).normalized(QString::NormalizationForm_C));
    return result;
}

bool isAsciiAlnum(const QString &cluster)
{
    if (cluster.size() != 1)
        return false;
    const char16_t c = cluster.at(0).unicode();
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

std::optional<QString> transliterated(const QString &cluster)
{
    const QList<uint> points = cluster.toUcs4();
    if (points.size() != 1)
        return std::nullopt;
    const auto it = transliteration().constFind(char32_t(points.first()));
    if (it == transliteration().constEnd())
        return std::nullopt;
    return *it;
}
}

QString WorktreeManager::safeBranchName(const QString &text)
{
    QStringList runs;
    QString run;
    for (const QString &cluster : clusters(text.toLower())) {
        if (const std::optional<QString> latin = transliterated(cluster)) {
            run += *latin; // ъ and ь vanish inside the word, they do not split it
        } else if (isAsciiAlnum(cluster)) {
            run += cluster;
        } else if (!run.isEmpty()) {
            runs.append(run);
            run.clear();
        }
    }
    if (!run.isEmpty())
        runs.append(run);
    const QString joined = runs.join(QLatin1Char('-'));
    if (joined.isEmpty())
        return QStringLiteral("wt");
    return joined.left(branchNameLength); // only ASCII is left, so units are characters
}

QString WorktreeManager::branchNameFromTask(const QString &task)
{
    QStringList words;
    QString word;
    for (const QString &cluster : clusters(task)) {
        const uint first = cluster.toUcs4().value(0);
        if (QChar::isLetterOrNumber(first)) {
            word += cluster;
            continue;
        }
        if (!word.isEmpty())
            words.append(word);
        word.clear();
    }
    if (!word.isEmpty())
        words.append(word);
    const QString name = safeBranchName(words.mid(0, 4).join(QLatin1Char(' ')));
    return name == QLatin1String("wt") ? QStringLiteral("task") : name;
}
