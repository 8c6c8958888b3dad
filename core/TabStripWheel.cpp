#include "TabStripWheel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

std::optional<int> TabStripWheel::scrolledOffset(int offset, int documentWidth, int viewportWidth,
                                                 QPoint pixelDelta, QPoint angleDelta)
{
    const bool precise = !pixelDelta.isNull();
    const double dx = precise ? pixelDelta.x() : angleDelta.x() / 120.0;
    const double dy = precise ? pixelDelta.y() : angleDelta.y() / 120.0;
    if (std::abs(dy) <= std::abs(dx))
        return std::nullopt;
    const double distance = precise ? dy : dy * 40;
    const int maximum = std::max(0, documentWidth - viewportWidth);
    return std::clamp(int(std::lround(offset - distance)), 0, maximum);
}
