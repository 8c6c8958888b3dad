#pragma once
// The tab strip's scroll area: it only scrolls sideways, and turns a mostly vertical
// wheel or touchpad movement into sideways scrolling.

#include <QScrollArea>

class QRVNTabStripScrollView : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent *event) override;
};
