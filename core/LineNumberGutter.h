#pragma once
// The strip beside a file editor's text view that numbers the lines in view: each
// number right-aligned 6 px from the strip's right edge, centred on its line's first
// row. Where lines start is cached, so the first visible number is a binary search.

#include <QList>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>

class QPlainTextEdit;

class LineNumberGutter : public QWidget
{
public:
    explicit LineNumberGutter(QWidget *parent = nullptr);

    QPlainTextEdit *textView() const { return m_textView; }
    void setTextView(QPlainTextEdit *textView); // not kept alive by the gutter
    double fontSize() const { return m_fontSize; }
    void setFontSize(double points);

    // Where each line starts (UTF-16 units), from 0; rebuilt on the next draw when empty
    // or when the text's length changed. The owner empties it after every change of the
    // text, load and font change, and then calls update(): that is the whole
    // invalidation, as an edit of equal length is not noticed otherwise.
    const std::optional<QList<qsizetype>> &cachedLineStarts() const { return m_cachedLineStarts; }
    void clearCachedLineStarts() { m_cachedLineStarts.reset(); }

    // The 1-based number of the line holding `index`.
    static int lineNumber(qsizetype index, const QList<qsizetype> &lineStarts);

    struct Label
    {
        int number = 0;
        QRectF rect; // in the gutter's coordinates
    };
    // The numbers a draw paints now and where; rebuilds the cache when needed.
    QList<Label> visibleLabels();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont numberFont() const;

    QPointer<QPlainTextEdit> m_textView;
    std::optional<QList<qsizetype>> m_cachedLineStarts;
    qsizetype m_cachedTextLength = -1;
    double m_fontSize = 11;
};
