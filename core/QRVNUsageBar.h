#pragma once
// The thin usage bar of the meters and the popover: a track with a fill over it, both
// fully rounded, coloured by how much is used (green, accent above 75 %, red above 90 %,
// grey when stale). Also the small refresh button and the agent mark they share.

#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
struct QRVNUsageAgentSpec;

class QRVNUsageBar : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNUsageBar(QWidget *parent = nullptr);

    void setUsedPercent(double usedPercent, bool stale);
    double fraction() const { return m_fraction; }
    QColor fillColor() const { return m_fillColor; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction = 0;
    QColor m_fillColor;
};

// A plain-text label in the system's fixed font at `pixelSize`, elided at the tail when
// narrower than its text.
class QRVNUsageLabel : public QWidget
{
    Q_OBJECT
public:
    QRVNUsageLabel(const QString &text, int pixelSize, QFont::Weight weight, const QColor &color,
                   QWidget *parent = nullptr);
    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    void setText(const QString &text);
    void setColor(const QColor &color);
    void setAlignment(Qt::Alignment alignment);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// 13 x 13, the "arrow.clockwise" symbol in Theme::text3, tooltip "Refresh subscription limits".
QToolButton *qrvnUsageRefreshButton(std::function<void()> onClick, QWidget *parent = nullptr);
// The agent's mark, drawn in the spec's colour, size x size.
QLabel *qrvnUsageMarkView(const QRVNUsageAgentSpec &spec, int size, QWidget *parent = nullptr);
