/*
 * Answers how long the user has been idle from two sources. Under xcb, seconds() first asks the X
 * server's screen-saver counter over a connection of its own; a negative answer there, or another
 * platform, leads to a timer that an application-wide event filter restarts on input. Filter and
 * reader share that one timer, and install() has to run before it counts anything.
 */
#include "Platform/UserIdleTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>

namespace {
QElapsedTimer &lastInput()
{
    static QElapsedTimer timer;
    return timer;
}

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
        return true;
    default:
        return false;
    }
}

class InputNoter : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (isInput(event->type()))
            lastInput().restart();
        return QObject::eventFilter(watched, event);
    }
};

}

void UserIdleTime::install()
{
    static InputNoter *noter = nullptr;
    // Without an application nothing is set, so a later call can still install the filter.
    if (noter || !QCoreApplication::instance())
        return;
    lastInput().start();
    noter = new InputNoter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(noter);
}

double UserIdleTime::applicationSeconds()
{
    // Before install() the timer has no start to measure from, so the user counts as active just
    // now.
    if (!lastInput().isValid())
        return 0;
    return double(lastInput().elapsed()) / 1000.0;
}

double UserIdleTime::seconds()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const double server = serverSeconds();
        // Zero is a real answer, input this very moment; only a negative one means there is no
        // counter.
        if (server >= 0)
            return server;
    }
    return applicationSeconds();
}

// Xlib's macros (KeyPress, None, Bool...) clash with Qt's names: kept below everything else.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {
// One connection of our own, opened at the first question and kept: the screen-saver
// counter is per server, so it need not be Qt's.
Display *serverDisplay()
{
    // The static keeps a null result too, so a failed first attempt is not repeated in this
    // process.
    static Display *display = [] () -> Display * {
        if (qgetenv("DISPLAY").isEmpty())
            return nullptr;
        Display *opened = XOpenDisplay(nullptr);
        if (!opened)
            return nullptr;
        int eventBase = 0;
        int errorBase = 0;
        if (!XScreenSaverQueryExtension(opened, &eventBase, &errorBase)) {
            XCloseDisplay(opened);
            return nullptr;
        }
        return opened;
    }();
    return display;
}
}

double UserIdleTime::serverSeconds()
{
    Display *display = serverDisplay();
    if (!display)
        return -1;
    XScreenSaverInfo *info = XScreenSaverAllocInfo();
    if (!info)
        return -1;
    double seconds = -1;
    // The counter is in milliseconds: 2500 becomes 2.5. A failed query leaves the -1 that sends
    // seconds() to the timer.
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
        seconds = double(info->idle) / 1000.0;
    XFree(info);
    return seconds;
}

