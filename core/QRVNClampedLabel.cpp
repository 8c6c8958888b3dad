/*
 * Wraps a text to a fixed width and keeps a limited number of lines. A changed text goes through
 * relayout, which fills the list that both sizeHint and paintEvent read, so height and drawing
 * agree; a new colour only repaints.
 */
#include "QRVNClampedLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

QRVNClampedLabel::QRVNClampedLabel(const QFont &font, const QColor &colour, int wrapWidth, int maxLines,
                                   QWidget *parent)
    : QWidget(parent)
    , m_colour(colour)
    , m_wrapWidth(wrapWidth)
    , m_maxLines(maxLines)
{
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void QRVNClampedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    relayout();
}

void QRVNClampedLabel::setColour(const QColor &colour)
{
    m_colour = colour;
    update();
}

// Wraps once per text change; painting only draws the kept lines.
void QRVNClampedLabel::relayout()
{
    m_lines.clear();
    if (m_text.isEmpty()) {
        updateGeometry();
        update();
        return;
    }
    QTextLayout layout(m_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Ends at the line limit or when the text runs out. Text past the limit is dropped with no
    // ellipsis.
    while (m_lines.size() < m_maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(m_wrapWidth);
        m_lines << m_text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    updateGeometry();
    update();
}

QSize QRVNClampedLabel::sizeHint() const
{
    // Three kept lines at a spacing of 15 give a height of 45; an empty text gives 0.
    return QSize(m_wrapWidth, int(m_lines.size()) * QFontMetrics(font()).lineSpacing());
}

void QRVNClampedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_colour);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    // drawText places the baseline, so the first line starts one ascent down.
    int y = metrics.ascent();
    for (const QString &line : std::as_const(m_lines)) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}
