/*
 * Implements a seek slider that reports press and release through callbacks, and a row of bars
 * moved by two clocks. For the bars, a timer picks new random targets while an animation blends
 * from the heights shown to those targets and repaints. The timer's existence is itself the
 * running flag, which layoutBars() reads to choose between random and resting heights.
 */
#include "Player/PlayerWidgets.h"

#include "Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantAnimation>

SeekSlider::SeekSlider(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    setRange(0, steps);
    setFocusPolicy(Qt::NoFocus);
}

void SeekSlider::setFraction(double fraction)
{
    // With signals blocked, a position set from code is not heard as a move by the user. 0.25
    // becomes step 250; fractions outside 0 to 1 are clamped.
    const QSignalBlocker quiet(this);
    setValue(int(qBound(0.0, fraction, 1.0) * steps + 0.5));
}

void SeekSlider::mousePressEvent(QMouseEvent *event)
{
    // Called before the base class can move the slider, so the owner knows of the seek when the
    // first valueChanged arrives.
    if (onSeekBegan && event->button() == Qt::LeftButton)
        onSeekBegan();
    QSlider::mousePressEvent(event);
    // A press beside the handle jumps there, as the seek bar of a player does.
    if (event->button() == Qt::LeftButton && !isSliderDown()) {
        const double at = qBound(0.0, event->position().x() / qMax(1, width()), 1.0);
        setValue(int(at * steps + 0.5));
    }
}

void SeekSlider::mouseReleaseEvent(QMouseEvent *event)
{
    // The base class finishes the drag first, so the owner reads the final fraction.
    QSlider::mouseReleaseEvent(event);
    if (onSeekEnded && event->button() == Qt::LeftButton)
        onSeekEnded();
}

void SeekSlider::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}

EqualizerView::EqualizerView(QWidget *parent)
    : QWidget(parent)
    , m_glide(new QVariantAnimation(this))
{
    for (int i = 0; i < barCount; ++i) {
        m_from.append(0.18);
        m_to.append(0.18);
        m_now.append(0.18);
    }
    m_glide->setDuration(180);
    m_glide->setStartValue(0.0);
    m_glide->setEndValue(1.0);
    connect(m_glide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const double p = value.toDouble();
        for (int i = 0; i < barCount; ++i)
            m_now[i] = m_from[i] + (m_to[i] - m_from[i]) * p;
        update();
    });
}

bool EqualizerView::isRunning() const
{
    return m_timer != nullptr;
}

void EqualizerView::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(160);
    connect(m_timer, &QTimer::timeout, this, [this] { layoutBars(true); });
    m_timer->start();
}

void EqualizerView::stop()
{
    // The timer must go first: layoutBars() sends the bars to rest only when there is none.
    delete m_timer;
    m_timer = nullptr;
    layoutBars(true);
}

void EqualizerView::layoutBars(bool animated)
{
    m_glide->stop();
    for (int i = 0; i < barCount; ++i) {
        // Starting from the height now shown avoids a jump, because new targets come every 160 ms
        // while a glide lasts 180.
        m_from[i] = m_now[i];
        m_to[i] = m_timer ? 0.12 + QRandomGenerator::global()->bounded(0.88) : 0.18;
    }
    if (animated) {
        m_glide->start();
    } else {
        m_now = m_to;
        update();
    }
}

QList<QRectF> EqualizerView::barRects() const
{
    QList<QRectF> rects;
    const double w = width();
    const double h = height();
    if (w <= 0 || h <= 0)
        return rects;
    // A width of 305 gives (305 - 81) / 28 = 8, so a bar starts every 11 and the last one spans
    // 297 to 305.
    const double barWidth = qMax((w - 81) / barCount, 1.0); // 27 gaps of 3
    for (int i = 0; i < barCount; ++i) {
        const double barHeight = qMax(h * m_now[i], 2.0);
        rects.append(QRectF((barWidth + 3) * i, (h - barHeight) / 2, barWidth, barHeight));
    }
    return rects;
}

void EqualizerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = Theme::accent();
    fill.setAlphaF(0.55f);
    painter.setBrush(fill);
    for (const QRectF &bar : barRects())
        painter.drawRoundedRect(bar, 1, 1);
}

void EqualizerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutBars(false);
}
