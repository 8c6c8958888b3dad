#include "GraphemeText.h"

#include <QTextBoundaryFinder>

QList<qsizetype> GraphemeText::boundaries(const QString &text)
{
    QList<qsizetype> result{0};
    if (text.isEmpty())
        return result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() >= 0)
        result.append(finder.position());
    if (result.back() != text.size())
        result.append(text.size());
    return result;
}

qsizetype GraphemeText::count(const QString &text)
{
    return boundaries(text).size() - 1;
}

QString GraphemeText::left(const QString &text, qsizetype n)
{
    const QList<qsizetype> b = boundaries(text);
    if (n <= 0)
        return {};
    return n >= b.size() - 1 ? text : text.left(b.at(n));
}

QString GraphemeText::right(const QString &text, qsizetype n)
{
    const QList<qsizetype> b = boundaries(text);
    const qsizetype total = b.size() - 1;
    if (n <= 0)
        return {};
    return n >= total ? text : text.mid(b.at(total - n));
}
