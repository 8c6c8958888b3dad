#include "FileEditorHighlighter.h"

#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

FileEditorHighlighter::FileEditorHighlighter(QTextDocument *document) : QSyntaxHighlighter(static_cast<QObject *>(nullptr))
{
    // Owned by the document, but not given it as parent: that would attach at once.
    // Connected before the highlighter attaches, so the colours have moved with an edit
    // by the time the highlighter re-reads the edited blocks.
    connect(document, &QTextDocument::contentsChange, this, &FileEditorHighlighter::follow);
    setDocument(document);
    setParent(document);
}

quint8 FileEditorHighlighter::paletteIndex(const QColor &colour)
{
    for (qsizetype i = 1; i < m_formats.size(); ++i) {
        if (m_formats.at(i).foreground().color() == colour)
            return quint8(i);
    }
    if (m_formats.size() > 255)
        return 0;
    QTextCharFormat format;
    format.setForeground(colour);
    m_formats.append(format);
    return quint8(m_formats.size() - 1);
}

void FileEditorHighlighter::fill(qsizetype offset, const QList<QRVNSyntaxHighlighter::Run> &runs, qsizetype limit)
{
    for (const QRVNSyntaxHighlighter::Run &run : runs) {
        const qsizetype start = std::clamp(offset + run.start, qsizetype(0), limit);
        const qsizetype end = std::clamp(start + run.length, start, limit);
        std::fill(m_colours.begin() + start, m_colours.begin() + end, paletteIndex(run.colour));
    }
}

namespace {
// Which pass a block's colours come from.
struct Drawn : QTextBlockUserData
{
    explicit Drawn(int generation) : generation(generation) {}
    int generation;
};
}

void FileEditorHighlighter::colourAll(const QList<QRVNSyntaxHighlighter::Run> &runs)
{
    m_colours.assign(size_t(document()->characterCount()), 0);
    fill(0, runs, qsizetype(m_colours.size()));
    ++m_generation;
}

void FileEditorHighlighter::colourRange(qsizetype offset, qsizetype length,
                                        const QList<QRVNSyntaxHighlighter::Run> &runs)
{
    if (m_colours.size() != size_t(document()->characterCount()))
        m_colours.resize(size_t(document()->characterCount()), 0);
    fill(offset, runs, std::min(offset + length, qsizetype(m_colours.size())));
    ++m_generation;
}

void FileEditorHighlighter::applyTo(const QTextBlock &first, const QTextBlock &last)
{
    ++m_colouring;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        const auto *drawn = static_cast<const Drawn *>(block.userData());
        const int wanted = m_colours.empty() ? 0 : m_generation;
        if ((drawn ? drawn->generation : 0) != wanted)
            rehighlightBlock(block);
        if (block == last)
            break;
    }
    --m_colouring;
}

void FileEditorHighlighter::clearColours()
{
    if (m_colours.empty())
        return;
    m_colours.clear();
    ++m_colouring;
    rehighlight();
    --m_colouring;
}

void FileEditorHighlighter::dropColours()
{
    m_colours.clear();
}

QColor FileEditorHighlighter::colourAt(qsizetype position) const
{
    if (position < 0 || size_t(position) >= m_colours.size() || m_colours[size_t(position)] == 0)
        return QColor();
    return m_formats.at(m_colours[size_t(position)]).foreground().color();
}

void FileEditorHighlighter::follow(int position, int removed, int added)
{
    // An equal count is a change of formats or a same-length replacement: the colours
    // stay where they are until the next pass.
    if (m_colours.empty() || removed == added)
        return;
    const size_t at = std::min(size_t(std::max(position, 0)), m_colours.size());
    const size_t gone = std::min(size_t(std::max(removed, 0)), m_colours.size() - at);
    const quint8 inherited = at > 0 ? m_colours[at - 1] : (gone > 0 ? m_colours[at] : 0);
    m_colours.erase(m_colours.begin() + qsizetype(at), m_colours.begin() + qsizetype(at + gone));
    m_colours.insert(m_colours.begin() + qsizetype(at), size_t(std::max(added, 0)), inherited);
    // Replacing the whole text reports counts that include the closing separator.
    m_colours.resize(size_t(document()->characterCount()), inherited);
}

void FileEditorHighlighter::highlightBlock(const QString &text)
{
    setCurrentBlockUserData(new Drawn(m_colours.empty() ? 0 : m_generation));
    // Every colour run of a line is a format range its layout walks again for each
    // wrapped row: a long minified line with thousands of them would hold the window for
    // seconds. Such a line is drawn in the plain colour.
    if (m_colours.empty() || text.size() > kMaxColouredLine)
        return;
    const size_t start = size_t(currentBlock().position());
    const size_t end = std::min(start + size_t(text.size()), m_colours.size());
    size_t i = start;
    while (i < end) {
        const quint8 index = m_colours[i];
        size_t j = i + 1;
        while (j < end && m_colours[j] == index)
            ++j;
        if (index != 0)
            setFormat(int(i - start), int(j - i), m_formats.at(index));
        i = j;
    }
}
