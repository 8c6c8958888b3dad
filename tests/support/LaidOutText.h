#pragma once
// A label's text as the label lays it out, read from the document it draws: markup it
// took for markup is gone from it, so a test sees what a person reads.

#include <QLabel>
#include <QString>
#include <QTextDocument>

inline QString laidOutText(QLabel *label)
{
    // Only a label a person can select text in keeps its document for us to read.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    (void)label->grab();
    auto *document = label->findChild<QTextDocument *>();
    return document ? document->toPlainText() : QString();
}
