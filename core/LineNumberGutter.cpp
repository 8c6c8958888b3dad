#include "LineNumberGutter.h"

#include "Theme.h"
#include "WindowText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

namespace {
constexpr qreal kRightInset = 6;

// Read from the raw text, where lines end in the paragraph separator: the plain form
// turns a line separator (U+2028), which breaks a row inside a line, into a line feed too.
QList<qsizetype> lineStarts(const QString &rawText)
{
    QList<qsizetype> starts{0};
    for (qsizetype at = rawText.indexOf(QChar::ParagraphSeparator); at >= 0;
         at = rawText.indexOf(QChar::ParagraphSeparator, at + 1))
        starts.append(at + 1);
    return starts;
}
}

LineNumberGutter::LineNumberGutter(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void LineNumberGutter::setTextView(QPlainTextEdit *textView)
{
    m_textView = textView;
}

void LineNumberGutter::setFontSize(double points)
{
    m_fontSize = points;
}

int LineNumberGutter::lineNumber(qsizetype index, const QList<qsizetype> &lineStarts)
{
    if (lineStarts.size() < 2)
        return 1;
    qsizetype lo = 0;
    qsizetype hi = lineStarts.size() - 1;
    while (lo < hi) {
        const qsizetype mid = (lo + hi + 1) / 2;
        if (index < lineStarts[mid])
            hi = mid - 1;
        else
            lo = mid;
    }
    return int(lo + 1);
}

QFont LineNumberGutter::numberFont() const
{
    return WindowText::monospaced(qRound(m_fontSize));
}

QList<LineNumberGutter::Label> LineNumberGutter::visibleLabels()
{
    QList<Label> labels;
    QPlainTextEdit *view = m_textView;
    if (!view)
        return labels;
    QTextDocument *document = view->document();
    const qsizetype length = document->characterCount() - 1; // without the closing separator
    if (length <= 0)
        return labels;
    if (!m_cachedLineStarts || m_cachedTextLength != length) {
        m_cachedLineStarts = lineStarts(document->toRawText());
        m_cachedTextLength = length;
    }

    // The characters in view: from the row at the viewport's top to the end of the line
    // at its bottom, a partly visible line at either edge included.
    const QWidget *viewport = view->viewport();
    const qsizetype first = view->cursorForPosition(QPoint(0, 0)).position();
    const QTextBlock bottom = view->cursorForPosition(QPoint(0, viewport->height() - 1)).block();
    const qsizetype end = bottom.position() + bottom.length();
    // Rows are measured in the viewport; the gutter may sit anywhere beside it.
    const qreal offset = viewport->mapToGlobal(QPoint(0, 0)).y() - mapToGlobal(QPoint(0, 0)).y();

    const QFontMetricsF metrics(numberFont());
    int number = lineNumber(first, *m_cachedLineStarts);
    QTextCursor cursor(document);
    for (qsizetype i = first; i < end && i < length;) {
        cursor.setPosition(int(i));
        const QRect row = view->cursorRect(cursor); // the visual row holding character i
        const QString text = QString::number(number);
        const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
        labels.append(Label{number, QRectF(QPointF(width() - size.width() - kRightInset,
                                                   offset + row.top() + (row.height() - size.height()) * 0.5),
                                           size)});
        ++number;
        const QTextBlock line = cursor.block();
        const qsizetype next = line.position() + line.length();
        if (next <= i)
            break;
        i = next;
    }
    return labels;
}

void LineNumberGutter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::surface1());
    painter.setFont(numberFont());
    painter.setPen(Theme::text3());
    for (const Label &label : visibleLabels())
        painter.drawText(label.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, QString::number(label.number));
}
