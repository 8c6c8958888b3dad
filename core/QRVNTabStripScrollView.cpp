#include "QRVNTabStripScrollView.h"

#include "TabStripWheel.h"

#include <QScrollBar>
#include <QWheelEvent>

void QRVNTabStripScrollView::wheelEvent(QWheelEvent *event)
{
    const int documentWidth = widget() ? widget()->width() : 0;
    const std::optional<int> offset = TabStripWheel::scrolledOffset(
        horizontalScrollBar()->value(), documentWidth, viewport()->width(), event->pixelDelta(), event->angleDelta());
    if (!offset) {
        QScrollArea::wheelEvent(event);
        return;
    }
    horizontalScrollBar()->setValue(*offset);
    event->accept();
}
