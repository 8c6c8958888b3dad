// The windowed application, built as the window module the executable carries and loads
// when it is to open windows: only this side links Qt GUI and Qt Widgets.

#include "QRVNAppDelegate.h"

#include <QApplication>
#include <QTimer>

extern "C" __attribute__((visibility("default"))) int qrvn_window_run(int *argc, char **argv)
{
    QApplication app(*argc, argv);
    // The launcher counts as a window: closing it with no project window open quits.
    QApplication::setQuitOnLastWindowClosed(true);
    QRVNAppDelegate delegate;
    QTimer::singleShot(0, &delegate, &QRVNAppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
