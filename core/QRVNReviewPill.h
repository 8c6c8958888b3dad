#pragma once
// The parked form of a review: a rounded accent button whose label is semibold and whose
// countdown suffix is heavy. It paints itself, so that its entrance can fade and scale it
// without a graphics effect; its glow lies outside its bounds and is painted by the
// panel's shadow (QRVNReviewShadow) from glow() and the entrance's state.

#include <QColor>
#include <QPushButton>

class QPropertyAnimation;

class QRVNReviewPill : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(qreal fade READ fade WRITE setFade)
    Q_PROPERTY(qreal pop READ pop WRITE setPop)
    Q_PROPERTY(qreal glow READ glow WRITE setGlow)
public:
    static constexpr qreal restingGlow = 0.45;
    static constexpr int cornerRadius = 7;

    explicit QRVNReviewPill(QWidget *parent = nullptr);

    // The label and the countdown suffix are drawn one after the other in their own
    // fonts; text() is the two together.
    void setLabel(const QString &label, const QString &suffix);
    QString label() const { return m_label; }
    QString suffix() const { return m_suffix; }
    QFont labelFont() const;
    QFont suffixFont() const;
    // Width of both runs in their fonts, in pixels, rounded up.
    int textWidth() const;
    void setBorderColour(const QColor &colour);

    // Opacity, scale around the centre, and the glow's opacity (the shadow reads both
    // fade and glow).
    qreal fade() const { return m_fade; }
    qreal pop() const { return m_pop; }
    qreal glow() const { return m_glow; }
    void setFade(qreal fade);
    void setPop(qreal pop);
    void setGlow(qreal glow);

    // Fade in, pop to full size and pulse the glow, from the start each time.
    void playEntrance();
    // Ends the entrance at its resting state: opaque, full size, glow at rest.
    void stopEntrance();

Q_SIGNALS:
    void appearanceChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QString m_suffix;
    QColor m_border;
    qreal m_fade = 1;
    qreal m_pop = 1;
    qreal m_glow = restingGlow;
    QPropertyAnimation *m_fadeAnimation = nullptr;
    QPropertyAnimation *m_popAnimation = nullptr;
    QPropertyAnimation *m_pulseAnimation = nullptr;
};
