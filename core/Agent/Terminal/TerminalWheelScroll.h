#pragma once
// Turns scroll-wheel deltas into whole terminal lines for programs that draw their own
// screen (wheel reports or arrow keys). Pure arithmetic, no events and no widgets.

namespace TerminalWheelScroll {

// Remainder of precise (pixel) scrolling between events, in points.
struct DeltaAccumulator
{
    double accumulated = 0;

    // Lines for a precise delta and a cell height (both in points), positive = up. A
    // reversal drops the remainder of the other direction.
    int add(double delta, double cellHeight);
};

// A legacy wheel delta in notches: rounded half away from zero; a small tick still moves
// one line.
int linesForLegacyDelta(double delta);

// The cell under a point of a view of `width` x `height` points showing `columns` x
// `rows` cells, origin at the top left; clamped into the grid.
struct Cell
{
    int column = 0;
    int row = 0;
    friend bool operator==(const Cell &, const Cell &) = default;
};
Cell cellAt(double x, double y, double width, double height, int columns, int rows);

}
