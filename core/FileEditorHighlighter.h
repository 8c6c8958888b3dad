#pragma once
// Puts the file editor's colour runs on its document. The colours are block formats of a
// syntax highlighter, never character formats of the text, so colouring neither enters
// the undo history nor counts as an edit. The colour of every character is kept here and
// follows edits (typed text takes the colour before it) until the next pass replaces it.
// Blocks take their colours when they come into view: a large file's full colouring
// costs the window only the lines it shows.

#include "QRVNSyntaxHighlighter.h"

#include <QColor>
#include <QList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <vector>

class QTextBlock;
class QTextDocument;

class FileEditorHighlighter : public QSyntaxHighlighter
{
public:
    // Longer lines are not coloured.
    static constexpr int kMaxColouredLine = 10000;

    explicit FileEditorHighlighter(QTextDocument *document);

    // New colours for the whole document, from runs that cover it.
    void colourAll(const QList<QRVNSyntaxHighlighter::Run> &runs);
    // New colours for [offset, offset + length), from runs that start at 0 at `offset`.
    void colourRange(qsizetype offset, qsizetype length, const QList<QRVNSyntaxHighlighter::Run> &runs);
    // Draws the current colours on the blocks from `first` to `last` that lack them.
    void applyTo(const QTextBlock &first, const QTextBlock &last);
    // No colours at all (notices).
    void clearColours();
    // Forgets the colours without redrawing: for when the whole text is about to be replaced.
    void dropColours();
    // The colour given to the character at a document position; invalid when none.
    QColor colourAt(qsizetype position) const;
    // True while this highlighter draws colours: the document's change reports then are
    // formats, not edits.
    bool isColouring() const { return m_colouring > 0; }

protected:
    void highlightBlock(const QString &text) override;

private:
    void follow(int position, int removed, int added);
    quint8 paletteIndex(const QColor &colour);
    void fill(qsizetype offset, const QList<QRVNSyntaxHighlighter::Run> &runs, qsizetype limit);

    std::vector<quint8> m_colours; // per document position; 0 is "no colour"
    QList<QTextCharFormat> m_formats{QTextCharFormat()};
    int m_generation = 0; // counts the passes; a block drawn in an older one is drawn again
    int m_colouring = 0;
};
