#include "Theme.h"

#include <QColor>

const QColor &Theme::accent()
{
    static const QColor colour(255, 149, 0);
    return colour;
}

const QColor &Theme::green()
{
    static const QColor colour(52, 199, 89);
    return colour;
}

const QColor &Theme::violet()
{
    static const QColor colour(175, 82, 222);
    return colour;
}

const QColor &Theme::cyan()
{
    static const QColor colour(50, 212, 222);
    return colour;
}

const QColor &Theme::yellow()
{
    static const QColor colour(255, 204, 0);
    return colour;
}

const QColor &Theme::text2()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.7f);
    return colour;
}
