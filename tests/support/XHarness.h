#pragma once
// Runs a test class against a real X server: Xvfb on a free display, the class re-run
// in a child test process with DISPLAY, the xcb platform and its own temporary HOME,
// driven with xdotool, with screenshots of the root window under
// <build>/tests/artifacts/. Xvfb is ended by its pid when the run is over.
//
// A class calls runThisClassUnderX() from initTestCase(): in the ordinary (offscreen)
// run it starts the child and reports its result; in the child it returns at once and
// the slots run against the real display.

#include <QString>
#include <QStringList>

class QPoint;
class QWidget;

namespace XHarness {
// True in the child process that runs under Xvfb.
bool isUnderX();
// Where screenshots go: <build>/tests/artifacts.
QString artifactsDir();

struct ChildRun
{
    bool ran = false;       // false when Xvfb or xdotool is missing (skipReason says which)
    QString skipReason;
    int exitCode = -1;
    QString output;
};
// Starts Xvfb, runs `className` of this executable under it and stops Xvfb.
ChildRun runClassUnderX(const QString &className);

// Child side. xdotool without a window manager: focus first and wait for it, then send
// the keys to the focused window (events sent with --window are synthetic, and Qt
// ignores them).
bool focus(QWidget &window);
bool key(const QString &chord);      // "ctrl+shift+alt+o"
bool type(const QString &text);
// A left click at a point of the screen, as the pointer would make it.
bool click(const QPoint &global);
// The root window as <artifactsDir>/<view>.png.
bool screenshot(const QString &view);
}

// For initTestCase(): in the ordinary run, runs the class under X and takes its verdict
// (skipped when the tools are missing); each slot then starts with QRVN_ONLY_UNDER_X().
// A skip in initTestCase would leave Qt Test's state to the classes after it.
#define QRVN_RUN_UNDER_X(ClassName)                                                                   \
    do {                                                                                              \
        if (!XHarness::isUnderX()) {                                                                  \
            const XHarness::ChildRun run = XHarness::runClassUnderX(QStringLiteral(ClassName));       \
            if (!run.ran) {                                                                           \
                qWarning().noquote() << run.skipReason;                                               \
                return;                                                                               \
            }                                                                                         \
            if (run.exitCode != 0)                                                                    \
                qWarning().noquote() << run.output;                                                   \
            QCOMPARE(run.exitCode, 0);                                                                \
            QVERIFY2(run.output.contains(QLatin1String("PASS   : " ClassName "::")), qPrintable(run.output)); \
        }                                                                                             \
    } while (false)

#define QRVN_ONLY_UNDER_X()                                                                           \
    do {                                                                                              \
        if (!XHarness::isUnderX())                                                                    \
            QSKIP("runs in the child under Xvfb");                                                    \
    } while (false)
