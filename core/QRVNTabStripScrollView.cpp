/*
 * Draws a fade over each cut edge of the strip and reports when the edges change. Scrolling, a new
 * scroll range and a resize of the view all end in updateEdges(), which places both fades, shows
 * or hides them and then calls onEdgesChanged. The wheel handler gets there indirectly: it sets
 * the scroll bar's value, and the bar's signal does the rest.
 */
#include "QRVNTabStripScrollView.h"

#include "TabStripWheel.h"
#include "Theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace {
// From the bar's colour at the edge to clear towards the tabs; clicks go through it.
class EdgeFade : public QWidget
{
public:
    EdgeFade(bool left, QWidget *parent)
        : QWidget(parent)
        , m_left(left)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedWidth(QRVNTabStripScrollView::fadeWidth);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, width(), 0);
        QColor clear = Theme::surface1();
        clear.setAlpha(0);
        gradient.setColorAt(m_left ? 0 : 1, Theme::surface1());
        gradient.setColorAt(m_left ? 1 : 0, clear);
        painter.fillRect(rect(), gradient);
    }

private:
    bool m_left;
};
}

QRVNTabStripScrollView::QRVNTabStripScrollView(QWidget *parent)
    : QScrollArea(parent)
    , m_leftFade(new EdgeFade(true, this))
    , m_rightFade(new EdgeFade(false, this))
{
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateEdges(); });
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateEdges(); });
}

bool QRVNTabStripScrollView::hasTabsPastLeft() const
{
    return horizontalScrollBar()->value() > horizontalScrollBar()->minimum();
}

bool QRVNTabStripScrollView::hasTabsPastRight() const
{
    return horizontalScrollBar()->value() < horizontalScrollBar()->maximum();
}

void QRVNTabStripScrollView::wheelEvent(QWheelEvent *event)
{
    // Without a strip widget the document counts as 0 pixels wide.
    const int documentWidth = widget() ? widget()->width() : 0;
    const std::optional<int> offset = TabStripWheel::scrolledOffset(
        horizontalScrollBar()->value(), documentWidth, viewport()->width(), event->pixelDelta(), event->angleDelta());
    // No offset means the movement is not for sideways scrolling, so the base class handles the
    // event.
    if (!offset) {
        QScrollArea::wheelEvent(event);
        return;
    }
    horizontalScrollBar()->setValue(*offset);
    event->accept();
}

void QRVNTabStripScrollView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // Runs before updateEdges(), since refitting the tabs can change the scroll range the fades
    // depend on.
    if (onViewportResized)
        onViewportResized();
    updateEdges();
}

void QRVNTabStripScrollView::updateEdges()
{
    const QRect shown = viewport()->geometry();
    m_leftFade->setGeometry(shown.left(), shown.top(), fadeWidth, shown.height());
    // QRect::right() is the last pixel inside, hence the + 1: a viewport from 0, 300 wide, has
    // right() 299, so the fade starts at 282 and covers 282 to 299.
    m_rightFade->setGeometry(shown.right() + 1 - fadeWidth, shown.top(), fadeWidth, shown.height());
    m_leftFade->setVisible(hasTabsPastLeft());
    m_rightFade->setVisible(hasTabsPastRight());
    m_leftFade->raise();
    m_rightFade->raise();
    if (onEdgesChanged)
        onEdgesChanged();
}
