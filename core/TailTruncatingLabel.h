#pragma once
// One line that cuts its end with "…" when the room runs out, instead of widening the
// row; text() keeps the whole text.

#include <QLabel>
#include <QPainter>

class TailTruncatingLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // With a natural width the layout is offered the whole text's width and gives less
    // only when the row is short of room; without, the label asks for none.
    void setNaturalWidth(bool natural) { m_naturalWidth = natural; updateGeometry(); }
    // Where the text is cut: at its end unless set (a path is better cut in its middle).
    void setElideMode(Qt::TextElideMode mode) { m_elideMode = mode; update(); }

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {m_naturalWidth ? QLabel::sizeHint().width() : 0, QLabel::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), m_elideMode, area.width()));
    }

private:
    bool m_naturalWidth = false;
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
};
