#pragma once
// Keeps a top-level window whole on its screen's available area, title bar and frame
// included. The frame is known only once the window manager has framed the window, so
// the fit is checked again then; afterwards the owner's own moves are left alone.

#include <QPoint>
#include <QSize>

class QScreen;
class QWidget;

namespace ScreenFit {
// Room a window manager's title bar and borders usually take, for sizing before the
// frame is known.
constexpr int kFrameAllowance = 40;

// `wanted` bounded by the primary screen's available area less the frame allowance,
// never under `minimum`.
QSize bounded(const QSize &wanted, const QSize &minimum);
// Shrinks and moves `window` now so that its frame lies inside the available area of
// its screen; true when it had to.
bool fit(QWidget *window);
// fit() when the window is shown, and again while its window manager frames it.
void keepOnScreen(QWidget *window);
// Where a popup of `size` that is a window of its own opens: at `left`, its bottom on
// `above` (the top of what opened it), or, with no room up there, its top on `below`;
// then moved in from the edges of the screen's available area, as no window manager
// keeps such a popup on the screen. Without a screen, where it was asked.
QPoint popupAt(const QScreen *screen, int left, int above, int below, const QSize &size);
}
