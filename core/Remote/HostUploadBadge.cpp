#include "Remote/HostUploadBadge.h"

#include <QPainter>
#include <QPainterPath>

HostUploadBadge::HostUploadBadge(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setMargin(4);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.85f));
    setPalette(colours);
}

void HostUploadBadge::paintEvent(QPaintEvent *event)
{
    if (text().isEmpty())
        return;
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.8f));
    }
    QLabel::paintEvent(event);
}

#include "moc_HostUploadBadge.cpp"
