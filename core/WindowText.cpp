#include "WindowText.h"

#include <QFontDatabase>
#include <QLabel>

QFont WindowText::monospaced(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QLabel *WindowText::label(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

QLabel *WindowText::centredLabel(int points, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    QLabel *made = label(QString(), font, colour, parent);
    made->setAlignment(Qt::AlignHCenter);
    return made;
}

void WindowText::setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void WindowText::setBackground(QWidget *widget, const QColor &colour)
{
    widget->setAutoFillBackground(colour.alpha() > 0);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    widget->setPalette(palette);
}
