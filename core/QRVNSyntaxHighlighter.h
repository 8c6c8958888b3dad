#pragma once
// The file editor's colours: regular-expression passes chosen by the file's extension
// (code, Markdown, markup) give each UTF-16 unit of a text its foreground colour. Pure
// functions: no state, any thread. Fonts, weights and backgrounds are never touched.

#include <QColor>
#include <QFont>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

namespace QRVNSyntaxHighlighter {
// A stretch of text in one colour; positions in UTF-16 units.
struct Run
{
    qsizetype start = 0;
    qsizetype length = 0;
    QColor colour;

    bool operator==(const Run &other) const = default;
};

// A text being coloured: every unit starts in the base text colour, and each pass
// overwrites the colour of what it matches.
class ColouredText
{
public:
    explicit ColouredText(const QString &text);
    const QString &text() const { return m_text; }
    void setColour(qsizetype start, qsizetype length, const QColor &colour);
    QColor colourAt(qsizetype position) const;
    // Runs covering the whole text in order; neighbouring runs differ in colour.
    QList<Run> runs() const;

private:
    QString m_text;
    std::vector<quint16> m_colourIndex; // per unit, into m_colours
    QList<QColor> m_colours;
};

struct Highlighted
{
    QFont font; // the monospaced system font at the size asked for, regular weight
    QList<Run> runs;
};

Highlighted highlight(const QString &text, const QString &path, double fontSize);
// One of "swift", "python", ..., "xml", or "plain" for an unknown or missing extension.
QString detectLanguage(const QString &path);
// The passes of each family, searching only inside [start, start + length) of the text.
void highlightCode(ColouredText &text, qsizetype start, qsizetype length, const QString &language);
void highlightMarkdown(ColouredText &text, qsizetype start, qsizetype length);
void highlightMarkup(ColouredText &text, qsizetype start, qsizetype length);
// Empty for a language without keywords.
QStringList keywordsFor(const QString &language);

const QSet<QString> &cFamilyLanguages();          // block and // comments
const QSet<QString> &hashCommentLanguages();      // # comments
const QSet<QString> &singleQuoteStringLanguages(); // '...' strings too
}
