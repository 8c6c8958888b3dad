#pragma once
// A tooltip's text as the tooltip shows it: Qt reads one that looks like markup as markup.

#include <QString>
#include <QTextDocument>

inline QString shownToolTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}
