/*
 * Fits windows and popups into the available area of a screen. The timed path starts at a window's
 * show event, which schedules a series of calls to fit; each measures the frame as it stands at
 * that moment, then shrinks and moves the window if needed. The other two functions only compute,
 * one a starting size before any frame exists, the other the place of a popup.
 */
#include "ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {
// Window managers send the frame extents a moment after mapping; later fits would fight
// the owner's own placement.
constexpr int kFitDelaysMs[] = {0, 150, 600, 1500};

class Fitter : public QObject
{
public:
    // The window is also the parent, so the filter is destroyed with it.
    explicit Fitter(QWidget *window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            QPointer<QWidget> window(static_cast<QWidget *>(watched));
            for (const int delay : kFitDelaysMs)
                QTimer::singleShot(delay, this, [window] {
                    if (window && window->isVisible())
                        ScreenFit::fit(window);
                });
        }
        // The event is only observed; returning true would keep it from the window.
        return false;
    }
};
}

QSize ScreenFit::bounded(const QSize &wanted, const QSize &minimum)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return wanted.expandedTo(minimum);
    const QSize room = screen->availableGeometry().size() - QSize(0, kFrameAllowance);
    // The minimum is applied last and so wins on a small screen: with 560 of room, a wanted height
    // of 700 and a minimum of 580, the result is 580.
    return wanted.boundedTo(room).expandedTo(minimum);
}

bool ScreenFit::fit(QWidget *window)
{
    if (!window || !window->isWindow())
        return false;
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect available = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    // Zero until the window manager has added its frame, which is why one early call is not
    // enough.
    const QSize frameExtra = frame.size() - inner.size();
    const QSize room = available.size() - frameExtra;
    const QSize size = inner.size().boundedTo(room).expandedTo(window->minimumSize());
    bool changed = false;
    if (size != inner.size()) {
        window->resize(size);
        changed = true;
    }
    const QSize outer = size + frameExtra;
    // QRect::right() is left + width - 1, hence the + 1: on a screen 0 to 1919 an outer width of
    // 800 allows x up to 1120. The inner max keeps std::clamp's upper bound from falling under its
    // lower one, which would be undefined; a window too large for the screen is put at its left or
    // top edge.
    const QPoint at(std::clamp(frame.x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())),
                    std::clamp(frame.y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
    if (at != frame.topLeft()) {
        // A top-level widget's position is its frame's.
        window->move(at);
        changed = true;
    }
    return changed;
}

void ScreenFit::keepOnScreen(QWidget *window)
{
    if (window && !window->findChild<Fitter *>(QString(), Qt::FindDirectChildrenOnly))
        new Fitter(window);
}

QPoint ScreenFit::popupAt(const QScreen *screen, int left, int above, int below, const QSize &size)
{
    QPoint at(left, above - size.height());
    if (!screen)
        return at;
    const QRect room = screen->availableGeometry();
    // With the opener's top at 100 and a popup 150 high, y would be -50, so on a screen starting
    // at 0 the popup opens at `below` instead.
    if (at.y() < room.top())
        at.setY(below);
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    return at;
}
