#pragma once
// A session's face on the dashboard: a 6 x 6 grid of cells, mirrored left to right,
// derived only from a seed text, so the same name always draws the same picture. It
// fills whatever bounds its owner gives it, stretching the cells.

#include <QColor>
#include <QWidget>

#include <array>

class PixelAvatar : public QWidget
{
public:
    explicit PixelAvatar(const QString &seed, QWidget *parent = nullptr);
    const QString &seed() const { return m_seed; }

    struct Grid
    {
        std::array<QColor, 3> palette;
        // Palette index of each cell by [row][column]; row 0 is the bottom row.
        std::array<std::array<quint8, 6>, 6> cells{};
    };
    // djb2 (times 33 plus byte) over the UTF-8 bytes; 5381 for an empty seed.
    static quint64 hash(const QString &seed);
    static Grid grid(const QString &seed);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_seed;
};
