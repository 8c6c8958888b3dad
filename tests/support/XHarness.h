#pragma once
// Runs a test class against a real X server: Xvfb on a free display with openbox as its
// window manager, the class re-run in a child test process with DISPLAY, the xcb platform
// and its own temporary HOME, driven with xdotool, with screenshots of the root window
// under <build>/tests/artifacts/. Xvfb and openbox are ended by their pids when the run
// is over. Each slot of the ordinary run reports what the same slot did in the child.
//
// A class calls runThisClassUnderX() from initTestCase(): in the ordinary (offscreen)
// run it starts the child and reports its result; in the child it returns at once and
// the slots run against the real display.

#include <QHash>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <QStringList>

class QPoint;
class QWidget;

namespace XHarness {
// True in the child process that runs under Xvfb.
bool isUnderX();
// Where screenshots go: <build>/tests/artifacts.
QString artifactsDir();

// What one slot (and data row) of the child did.
struct Verdict
{
    enum class Kind { passed, skipped, failed };
    Kind kind = Kind::failed;
    QString message;
};
struct ChildRun
{
    bool ran = false;       // false when Xvfb, openbox or xdotool is missing (skipReason says which)
    QString skipReason;
    int exitCode = -1;
    QString output;
    // "slot" or "slot/row" -> what the child reported for it.
    QHash<QString, Verdict> verdicts;
};
// Starts Xvfb with a screen of `screen` pixels and openbox, runs `className` of this
// executable under them and stops both.
ChildRun runClassUnderX(const QString &className, const QSize &screen = QSize(1280, 900));
// The child's results by slot, read from Qt Test's plain-text lines.
QHash<QString, Verdict> parseVerdicts(const QString &className, const QString &output);
// A missing X tool fails the run on a CI machine (CI=true), where it is a broken set-up,
// and skips elsewhere.
bool missingToolsFail();

// The ordinary run's side: the last child run of this process, and the verdict its slot
// `function` (row `dataTag`) got; a failed verdict when the child never reported it.
void rememberChildRun(const ChildRun &run);
const ChildRun &lastChildRun();
Verdict verdictFor(const QString &function, const QString &dataTag);

// Child side: focus first and wait for it, then send the keys to the focused window
// (events sent with --window are synthetic, and Qt ignores them).
bool focus(QWidget &window);
bool key(const QString &chord);      // "ctrl+shift+alt+o"
bool type(const QString &text);
// A left click at a point of the screen, as the pointer would make it.
bool click(const QPoint &global);
// A left double-click at a point of the screen, the two clicks 80 ms apart.
bool doubleClick(const QPoint &global);
// A person's drag with the left button: pressed at `from`, moved by `by` in a few steps
// with pauses between them, released there.
bool drag(const QPoint &from, const QPoint &by);
// A right click there: a context menu's way in.
bool rightClick(const QPoint &global);
// A middle click there: how X pastes its primary selection.
bool middleClick(const QPoint &global);
// One notch of the mouse wheel down with the pointer at a point of the screen.
bool wheelDown(const QPoint &global);
// One notch up.
bool wheelUp(const QPoint &global);
// The root window as <artifactsDir>/<view>.png.
bool screenshot(const QString &view);

// A person's double click is quick; a loaded test machine may space the two clicks it
// sends further apart. While this lives the application takes clicks up to `ms` apart
// for one double click; it first waits that long, so that a click of an earlier case at
// the same spot does not pair with the next one.
class LongDoubleClick
{
public:
    explicit LongDoubleClick(int ms = 3000);
    ~LongDoubleClick();
    LongDoubleClick(const LongDoubleClick &) = delete;
    LongDoubleClick &operator=(const LongDoubleClick &) = delete;

private:
    int m_saved;
};
}

// For initTestCase(): in the ordinary run, runs the class under X and takes its verdict
// (each slot skipped when the tools are missing, the run failed under CI=true); each slot
// then starts with QRVN_ONLY_UNDER_X(), which in the ordinary run reports the child's
// verdict for that slot: passed, skipped with the child's reason, or failed.
// A skip in initTestCase would leave Qt Test's state to the classes after it.
#define QRVN_RUN_UNDER_X(ClassName) QRVN_RUN_UNDER_X_ON_SCREEN(ClassName, 1280, 900)
#define QRVN_RUN_UNDER_X_ON_SCREEN(ClassName, width, height)                                          \
    do {                                                                                              \
        if (!XHarness::isUnderX()) {                                                                  \
            XHarness::rememberChildRun(XHarness::runClassUnderX(QStringLiteral(ClassName), QSize(width, height))); \
            const XHarness::ChildRun &run = XHarness::lastChildRun();                                 \
            if (!run.ran) {                                                                           \
                if (XHarness::missingToolsFail())                                                     \
                    QFAIL(qPrintable(run.skipReason));                                                \
                qWarning().noquote() << run.skipReason;                                               \
                return;                                                                               \
            }                                                                                         \
            if (run.exitCode != 0)                                                                    \
                qWarning().noquote() << run.output;                                                   \
            QCOMPARE(run.exitCode, 0);                                                                \
            /* The class may be named within its file's namespace. */                              \
            QVERIFY2(run.output.contains(QRegularExpression(QStringLiteral("PASS   : (\\w+::)?" ClassName "::"))), \
                     qPrintable(run.output));                                                          \
        }                                                                                             \
    } while (false)

#define QRVN_ONLY_UNDER_X()                                                                           \
    do {                                                                                              \
        if (!XHarness::isUnderX()) {                                                                  \
            const XHarness::Verdict verdict = XHarness::verdictFor(                                   \
                QString::fromLatin1(QTest::currentTestFunction()), QString::fromUtf8(QTest::currentDataTag())); \
            if (verdict.kind == XHarness::Verdict::Kind::skipped)                                     \
                QSKIP(qPrintable(verdict.message));                                                   \
            if (verdict.kind == XHarness::Verdict::Kind::failed)                                      \
                QFAIL(qPrintable(verdict.message));                                                   \
            return;                                                                                   \
        }                                                                                             \
    } while (false)
