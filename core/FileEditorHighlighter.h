#pragma once
// Puts the file editor's colour runs on its document. The colours are block formats of a
// syntax highlighter, never character formats of the text, so colouring neither enters
// the undo history nor counts as an edit. The colour of every character is kept here and
// follows edits (typed text takes the colour before it) until the next pass replaces it.

#include "QRVNSyntaxHighlighter.h"

#include <QColor>
#include <QList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <vector>

class QTextDocument;

class FileEditorHighlighter : public QSyntaxHighlighter
{
public:
    explicit FileEditorHighlighter(QTextDocument *document);

    // Colours the whole document from runs that cover it.
    void colourAll(const QList<QRVNSyntaxHighlighter::Run> &runs);
    // Colours [offset, offset + length) from runs that start at 0 at `offset`.
    void colourRange(qsizetype offset, qsizetype length, const QList<QRVNSyntaxHighlighter::Run> &runs);
    // No colours at all (notices).
    void clearColours();
    // The colour given to the character at a document position; invalid when none.
    QColor colourAt(qsizetype position) const;

protected:
    void highlightBlock(const QString &text) override;

private:
    void follow(int position, int removed, int added);
    quint8 paletteIndex(const QColor &colour);
    void fill(qsizetype offset, const QList<QRVNSyntaxHighlighter::Run> &runs, qsizetype limit);

    std::vector<quint8> m_colours; // per document position; 0 is "no colour"
    QList<QTextCharFormat> m_formats{QTextCharFormat()};
};
