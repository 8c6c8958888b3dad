/*
 * Converts wheel deltas to whole lines and points to grid cells. Only DeltaAccumulator carries
 * state from one call to the next, so a separate scroll stream needs its own instance.
 */
#include "Agent/Terminal/TerminalWheelScroll.h"

#include <algorithm>
#include <cmath>

int TerminalWheelScroll::DeltaAccumulator::add(double delta, double cellHeight)
{
    if (cellHeight <= 0 || delta == 0)
        return 0;
    double total = delta;
    if (accumulated != 0 && (accumulated > 0) == (delta > 0))
        total += accumulated;
    // Truncation works alike in both directions and leaves a remainder with the sign of the total.
    // With 16-point cells, two deltas of 10 give 0 lines, then 1 line with 4 left over.
    const int lines = int(std::trunc(total / cellHeight));
    accumulated = total - double(lines) * cellHeight;
    return lines;
}

int TerminalWheelScroll::linesForLegacyDelta(double delta)
{
    if (delta == 0)
        return 0;
    const int rounded = int(std::round(delta)); // halves away from zero
    if (rounded != 0)
        return rounded;
    return delta > 0 ? 1 : -1;
}

TerminalWheelScroll::Cell TerminalWheelScroll::cellAt(double x, double y, double width, double height,
                                                      int columns, int rows)
{
    if (width <= 0 || height <= 0)
        return {};
    // At least one column and row keeps the divisions and the clamp bounds valid.
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    const int column = int(x / (width / columns));
    const int row = int(y / (height / rows));
    return {std::clamp(column, 0, columns - 1), std::clamp(row, 0, rows - 1)};
}
