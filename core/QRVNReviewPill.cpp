/*
 * Paints a button's label and heavier suffix by hand and animates its entrance. playEntrance()
 * runs three animations side by side: fade and pop change what paintEvent() draws, while glow is
 * only announced through appearanceChanged(). stopEntrance() puts all three at their resting
 * values at once.
 */
#include "QRVNReviewPill.h"

#include "Theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeySequence>
#include <QPainter>
#include <QPropertyAnimation>

#include <cmath>

namespace {

// The two standard timing curves as cubic Béziers through (0,0) and (1,1).
QEasingCurve bezier(QPointF c1, QPointF c2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

// 12 device-independent pixels, as every size of the window is.
QFont pillFont(QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(12);
    font.setWeight(weight);
    return font;
}

} // namespace

QRVNReviewPill::QRVNReviewPill(QWidget *parent)
    : QPushButton(parent)
    , m_border(Theme::accent())
{
    setFont(labelFont());

    // The property is looked up by name at run time, so a rename has to reach this string too.
    m_fadeAnimation = new QPropertyAnimation(this, "fade", this);
    m_fadeAnimation->setObjectName(QStringLiteral("pillFade"));
    m_fadeAnimation->setStartValue(0.0);
    m_fadeAnimation->setEndValue(1.0);
    m_fadeAnimation->setDuration(180);

    m_popAnimation = new QPropertyAnimation(this, "pop", this);
    m_popAnimation->setObjectName(QStringLiteral("pillPop"));
    m_popAnimation->setStartValue(0.86);
    m_popAnimation->setEndValue(1.0);
    m_popAnimation->setDuration(260);
    m_popAnimation->setEasingCurve(bezier({0, 0}, {0.58, 1}));

    // A bright flash that settles at the resting glow, easing over the whole run.
    m_pulseAnimation = new QPropertyAnimation(this, "glow", this);
    m_pulseAnimation->setObjectName(QStringLiteral("pillPulse"));
    m_pulseAnimation->setDuration(2400);
    // The peaks fall from 0.95 over 0.8 to 0.62, and the last value is the one stopEntrance()
    // sets, so both ways of ending look alike. The key times are shares of the eased progress, not
    // of the 2400 ms.
    m_pulseAnimation->setKeyValues({{0.0, 0.95}, {0.2, 0.3}, {0.4, 0.8}, {0.6, 0.3}, {0.8, 0.62}, {1.0, restingGlow}});
    m_pulseAnimation->setEasingCurve(bezier({0.42, 0}, {0.58, 1}));
}

QFont QRVNReviewPill::labelFont() const
{
    return pillFont(QFont::DemiBold);
}

QFont QRVNReviewPill::suffixFont() const
{
    return pillFont(QFont::ExtraBold);
}

void QRVNReviewPill::setLabel(const QString &label, const QString &suffix)
{
    m_label = label;
    m_suffix = suffix;
    // setText() makes a shortcut from an "&", so the shortcut must be cleared after it.
    setText(label + suffix);
    // The label is painted here, not as a button title: its "&"s mark no Alt key.
    setShortcut(QKeySequence());
    update();
}

// Each part is measured in its own font and the sum is rounded up: 40.2 + 12.3 gives 53.
int QRVNReviewPill::textWidth() const
{
    const qreal width = QFontMetricsF(labelFont()).horizontalAdvance(m_label)
                        + QFontMetricsF(suffixFont()).horizontalAdvance(m_suffix);
    return int(std::ceil(width));
}

void QRVNReviewPill::setBorderColour(const QColor &colour)
{
    if (m_border == colour)
        return;
    m_border = colour;
    update();
}

void QRVNReviewPill::setFade(qreal fade)
{
    m_fade = fade;
    update();
    Q_EMIT appearanceChanged();
}

void QRVNReviewPill::setPop(qreal pop)
{
    m_pop = pop;
    update();
    Q_EMIT appearanceChanged();
}

// No repaint here, since paintEvent() does not use the glow.
void QRVNReviewPill::setGlow(qreal glow)
{
    m_glow = glow;
    Q_EMIT appearanceChanged();
}

void QRVNReviewPill::playEntrance()
{
    for (QPropertyAnimation *animation : {m_fadeAnimation, m_popAnimation, m_pulseAnimation}) {
        // start() has no effect on a running animation; stopping first makes a replay begin from
        // the start.
        animation->stop();
        animation->start();
    }
}

void QRVNReviewPill::stopEntrance()
{
    for (QPropertyAnimation *animation : {m_fadeAnimation, m_popAnimation, m_pulseAnimation})
        animation->stop();
    // A stopped animation leaves its value where it was. Setting the fields directly costs one
    // repaint and one signal instead of three.
    m_fade = 1;
    m_pop = 1;
    m_glow = restingGlow;
    update();
    Q_EMIT appearanceChanged();
}

void QRVNReviewPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_fade);
    const QPointF centre = QRectF(rect()).center();
    // Scales about the centre: at 0.86 a pill 100 wide draws in by 7 on each side. Without the two
    // shifts it would shrink towards its top left corner.
    painter.translate(centre);
    painter.scale(m_pop, m_pop);
    painter.translate(-centre);

    // The 2 px border lies inside the bounds, so its outer edge has the full radius.
    painter.setPen(QPen(m_border, 2));
    painter.setBrush(Theme::accent());
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);

    const QFontMetricsF labelMetrics(labelFont());
    // Centres both parts as one run: a width of 100 and a text of 60 start at 20. A text too long
    // for that starts at 12.
    const qreal x = std::max<qreal>(12, (width() - textWidth()) / 2.0);
    const qreal baseline = (height() - labelMetrics.height()) / 2 + labelMetrics.ascent();
    painter.setPen(Theme::bg());
    painter.setFont(labelFont());
    painter.drawText(QPointF(x, baseline), m_label);
    painter.setFont(suffixFont());
    // Starts where the label's advance ends, on the same baseline, matching the sum in
    // textWidth().
    painter.drawText(QPointF(x + labelMetrics.horizontalAdvance(m_label), baseline), m_suffix);
}

#include "moc_QRVNReviewPill.cpp"
