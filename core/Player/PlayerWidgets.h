#pragma once
// The player's two drawn controls: the seek bar that tells when the mouse holds it, and
// the 28 bars that move while a track plays.

#include <QSlider>
#include <QWidget>

#include <functional>

class QTimer;
class QVariantAnimation;

// A horizontal slider from 0 to 1 (kept as 0 to 1000 steps). The seek is the owner's
// business: onSeekBegan when the mouse presses, onSeekEnded when it lets go; moves by
// keyboard or wheel are not offered.
class SeekSlider : public QSlider
{
public:
    static constexpr int steps = 1000;
    explicit SeekSlider(QWidget *parent = nullptr);

    double fraction() const { return double(value()) / steps; }
    void setFraction(double fraction);

    std::function<void()> onSeekBegan;
    std::function<void()> onSeekEnded;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};

// 28 rounded bars in the accent colour: resting at 18 % of the height, or jumping to
// random heights every 0.16 s while started; each change glides over 0.18 s.
class EqualizerView : public QWidget
{
public:
    static constexpr int barCount = 28;
    explicit EqualizerView(QWidget *parent = nullptr);

    void start();
    void stop(); // the bars settle at rest
    bool isRunning() const;
    void layoutBars(bool animated);
    // Each bar's rectangle as drawn now.
    QList<QRectF> barRects() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<double> m_from, m_to, m_now; // bar heights as fractions of the height
    QTimer *m_timer = nullptr;
    QVariantAnimation *m_glide;
};
