#include "ClickableRow.h"

#include "Theme.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

ClickableRow::ClickableRow(QObject *target, Action action, QWidget *parent)
    : QWidget(parent), m_target(target), m_action(std::move(action))
{
}

void ClickableRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // A window in the background shows no hover, as other applications' lists do not.
    if (window()->isActiveWindow())
        setBackground(Theme::surface2());
}

void ClickableRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setBackground(Qt::transparent);
}

void ClickableRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    setBackground(Theme::surface3());
}

// The release reaches the row after every press that began in it (Qt grabs the mouse for
// the pressed widget), so the action fires wherever the button goes up.
void ClickableRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    setBackground(Qt::transparent);
    sendAction();
}

bool ClickableRow::event(QEvent *event)
{
    if (event->type() == QEvent::WindowDeactivate)
        setBackground(Qt::transparent);
    return QWidget::event(event);
}

void ClickableRow::paintEvent(QPaintEvent *)
{
    if (m_background.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(shape, m_background);
}

void ClickableRow::setBackground(const QColor &colour)
{
    if (colour == m_background)
        return;
    m_background = colour;
    update();
}

// The action may rebuild the list and delete this row, so nothing touches the row after
// it runs.
void ClickableRow::sendAction()
{
    if (!m_action)
        return;
    if (m_target) {
        m_action(this);
        return;
    }
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *handler = dynamic_cast<Handler *>(ancestor)) {
            handler->clickableRowClicked(this);
            return;
        }
    }
}
