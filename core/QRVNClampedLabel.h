#pragma once
// A plain-text label that wraps at words to a fixed width and shows at most a given
// number of lines: what does not fit is cut after the last line, never scrolled.

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

class QRVNClampedLabel : public QWidget
{
public:
    QRVNClampedLabel(const QFont &font, const QColor &colour, int wrapWidth, int maxLines, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void setColour(const QColor &colour);
    // The lines shown, after wrapping and the cut.
    QStringList visibleLines() const { return m_lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void relayout();

    QString m_text;
    QColor m_colour;
    int m_wrapWidth;
    int m_maxLines;
    QStringList m_lines;
};
