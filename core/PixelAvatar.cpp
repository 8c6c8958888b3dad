#include "PixelAvatar.h"

#include "Theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

PixelAvatar::PixelAvatar(const QString &seed, QWidget *parent) : QWidget(parent), m_seed(seed)
{
}

quint64 PixelAvatar::hash(const QString &seed)
{
    quint64 k = 5381;
    for (const char byte : seed.toUtf8())
        k = k * 33 + quint8(byte); // unsigned: a signed char would move non-ASCII names
    return k;
}

PixelAvatar::Grid PixelAvatar::grid(const QString &seed)
{
    const quint64 k = hash(seed);
    const double hue = double(k % 360) / 360.0;
    Grid grid;
    grid.palette = {QColor::fromHsvF(float(hue), 0.6f, 0.9f, 1.0f),
                    QColor::fromHsvF(float(std::fmod(hue + 0.15, 1.0)), 0.5f, 0.7f, 1.0f), Theme::surface2()};
    quint64 s = k;
    for (int row = 0; row < 6; ++row) {
        for (int c = 0; c < 4; ++c) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            const quint8 index = quint8(quint32(s >> 32) % 3);
            // The fourth draw (c = 3) fills columns 3 and 2 after the third filled 2 and
            // 3, so the middle pair always takes the fourth draw's colour.
            grid.cells[row][c] = index;
            grid.cells[row][5 - c] = index;
        }
    }
    return grid;
}

void PixelAvatar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const qreal w = width();
    const qreal h = height();
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, w, h), 4, 4);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(rounded);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const Grid cells = grid(m_seed);
    for (int row = 0; row < 6; ++row) {
        // Row 0 is drawn at the bottom.
        const qreal top = h - (row + 1) * h / 6;
        for (int column = 0; column < 6; ++column) {
            const QRectF cell(column * w / 6, top, w / 6, h / 6);
            painter.fillRect(cell, cells.palette[cells.cells[row][column]]);
        }
    }
}
