#pragma once
// Lengths and cuts of text in user-perceived characters (grapheme clusters), so that an
// emoji with its modifiers or a letter with its accents counts as one and is never split.

#include <QList>
#include <QString>

namespace GraphemeText {
// The offsets of every cluster boundary, 0 and text.size() included.
QList<qsizetype> boundaries(const QString &text);
qsizetype count(const QString &text);
// The first / last n characters (the whole text when it is shorter).
QString left(const QString &text, qsizetype n);
QString right(const QString &text, qsizetype n);
}
