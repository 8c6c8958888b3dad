#pragma once
// What a wheel event over the tab strip does: a mostly vertical movement scrolls the strip
// sideways, by the raw pixels of a touchpad or 40 pixels per notch of a wheel, stopping at
// either end. Anything else is left to the scroll area.

#include <QPoint>

#include <optional>

namespace TabStripWheel {
// The strip's new horizontal offset, or none when the event is not mostly vertical.
// pixelDelta: the touchpad's pixels (null for a wheel); angleDelta: eighths of a degree,
// 120 per notch.
std::optional<int> scrolledOffset(int offset, int documentWidth, int viewportWidth, QPoint pixelDelta,
                                  QPoint angleDelta);
}
