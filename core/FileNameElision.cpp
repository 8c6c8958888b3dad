#include "FileNameElision.h"

#include "GraphemeText.h"

#include <QFontMetrics>

namespace {
const QString kEllipsis(QChar(0x2026));
// How much of the name before the extension stays beside it, when there is room: enough
// to tell "ViewTest.cpp" from "View.cpp" at a glance.
constexpr qsizetype kKeptBeforeExtension = 3;
constexpr qsizetype kLongestExtension = 10;
// ...but not at the cost of the name's start: below this many characters of it, those
// three go first.
constexpr qsizetype kShortestStart = 5;

// The longest start of `text`, in whole characters, that fits `width`.
QString fittingStart(const QString &text, const QFontMetrics &metrics, int width)
{
    const QList<qsizetype> bounds = GraphemeText::boundaries(text);
    QString best;
    for (qsizetype i = 1; i < bounds.size(); ++i) {
        const QString start = text.left(bounds.at(i));
        if (metrics.horizontalAdvance(start) > width)
            break;
        best = start;
    }
    return best;
}
}

QString FileNameElision::extension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    const QString suffix = name.mid(dot);
    if (GraphemeText::count(suffix) - 1 > kLongestExtension || suffix.contains(QLatin1Char(' ')))
        return {};
    return suffix;
}

QString FileNameElision::elided(const QString &name, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(name) <= width)
        return name;
    const QString ext = extension(name);
    const QString stem = name.left(name.size() - ext.size());
    const qsizetype stemLength = GraphemeText::count(stem);
    // The characters before the extension give way first, once the name's start would be
    // shorter than kShortestStart; the extension goes last.
    for (qsizetype kept = std::min(kKeptBeforeExtension, stemLength - 1); kept >= 0; --kept) {
        const QString tail = GraphemeText::right(stem, kept) + ext;
        const QString head = fittingStart(stem.left(stem.size() - GraphemeText::right(stem, kept).size()), metrics,
                                          width - metrics.horizontalAdvance(kEllipsis + tail));
        const qsizetype needed = kept > 0 ? kShortestStart : 1;
        if (GraphemeText::count(head) >= needed)
            return head + kEllipsis + tail;
    }
    return metrics.elidedText(name, Qt::ElideRight, width);
}
