/*
 * Brings up a private X display with a window manager, runs the current executable again on it and
 * turns the child's text output into one verdict per slot. In the parent, runClassUnderX starts
 * Xvfb, then openbox, then the child, and parseVerdicts keys the results. rememberChildRun has to
 * store that run before lastChildRun or verdictFor can answer from it, as they share one static
 * record. In the child, focus must succeed before key or type sends anything, while the pointer
 * functions take screen coordinates. Input goes through runTool, which keeps the Qt event loop
 * turning while it waits.
 */
#include "XHarness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn needs it to hand our environment on to
// Xvfb.
extern char **environ;

namespace {
// Set only in the child's environment. isUnderX tests its presence, not its value, and that is
// what stops the child from starting a child of its own.
const char *const kUnderX = "QRVN_UNDER_X";

// Xvfb writes its display number to the descriptor given with -displayfd once it
// accepts clients, which also tells us that it is ready.
struct Xvfb
{
    // Stays at -1 until a server runs. The destructor acts on positive values only, because kill
    // with -1 would signal every process we may signal.
    pid_t pid = -1;
    QString display;

    ~Xvfb()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            // Reaps the server so that no zombie is left, and retries when a signal interrupts the
            // wait. It blocks until Xvfb has really gone.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Returns true only once the server has reported its display. When it fails after the spawn,
    // pid stays set and the destructor still ends the server.
    bool start(const QString &xvfb, const QSize &screen, QString &error)
    {
        int fds[2];
        // Close-on-exec keeps both ends of the pipe out of the spawned server, apart from the copy
        // made for it as descriptor 3.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error = QStringLiteral("cannot make a pipe for Xvfb");
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must survive exec as descriptor 3; dup2 clears close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const QByteArray program = QFile::encodeName(xvfb);
        // A screen of 1280 by 900 gives "1280x900x24", the last number being the colour depth in
        // bits.
        const QByteArray geometry = QByteArray::number(screen.width()) + 'x' + QByteArray::number(screen.height()) + "x24";
        // No key repeat: on a loaded machine xdotool's release of a typed key may come later
        // than the repeat delay, and the server would type the letter twice.
        const char *argv[] = {program.constData(), "-displayfd", "3", "-screen", "0", geometry.constData(),
                              "-nolisten", "tcp", "-noreset", "-r", nullptr};
        // posix_spawn returns the error number itself instead of setting errno, so rc is what
        // strerror gets below.
        const int rc = posix_spawn(&pid, program.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
        // Our copy of the write end is closed next. While it stayed open, the read below could not
        // see end of file if Xvfb died early, and the loop would run to its deadline.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // After a failed spawn the value of pid is unspecified, so it is reset to keep the
            // destructor from signalling an unrelated process.
            pid = -1;
            ::close(fds[0]);
            error = QStringLiteral("cannot start Xvfb: ") + QString::fromLocal8Bit(strerror(rc));
            return false;
        }
        QByteArray number;
        QDeadlineTimer deadline(60000);
        // The number may arrive in pieces, say "1" and then "02\n", so only the newline marks it
        // as complete. The 200 ms poll lets the deadline be checked again while nothing arrives.
        while (!number.endsWith('\n') && !deadline.hasExpired()) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, n);
        }
        ::close(fds[0]);
        if (!number.endsWith('\n')) {
            error = QStringLiteral("Xvfb gave no display number");
            return false;
        }
        // "102\n" becomes ":102", the form DISPLAY takes.
        display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        return true;
    }
};

// openbox runs its --startup command once it manages the screen; a file that command
// touches tells us the window manager is ready.
struct Openbox
{
    QProcess process;

    ~Openbox()
    {
        // Asks openbox to end and gives it ten seconds before killing it; waiting after the kill
        // lets QProcess collect the process before it is destroyed itself.
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }

    bool start(const QString &openbox, const QProcessEnvironment &env, const QString &readyFile, QString &error)
    {
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(openbox, {QStringLiteral("--startup"), QStringLiteral("touch ") + readyFile});
        if (!process.waitForStarted(30000)) {
            error = QStringLiteral("cannot start openbox: ") + process.errorString();
            return false;
        }
        // The wait also ends when openbox exits, so an early death is noticed without sitting out
        // the minute. The second check on the file tells the two outcomes apart.
        if (!QTest::qWaitFor([&] { return QFile::exists(readyFile) || process.state() == QProcess::NotRunning; }, 60000)
            || !QFile::exists(readyFile)) {
            error = QStringLiteral("openbox did not come up on the display");
            return false;
        }
        return true;
    }
};

// One record for the whole process: each remembered run replaces the one before, so verdicts must
// be asked for before the next class is run.
XHarness::ChildRun &lastRun()
{
    static XHarness::ChildRun run;
    return run;
}

// The display's tools are found where the system keeps them as well: a test may narrow
// PATH to its own stubs while it drives the window.
QString displayTool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    const QString kept = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return kept.isEmpty() ? name : kept;
}

// Blocks until xdotool has exited, for a minute at most; after that the tool is killed and the
// call counts as failed.
bool runTool(const QStringList &arguments)
{
    QProcess process;
    process.start(displayTool(QStringLiteral("xdotool")), arguments);
    // The event loop keeps running while xdotool waits for our window to take focus.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
}

bool XHarness::isUnderX()
{
    return qEnvironmentVariableIsSet(kUnderX);
}

QString XHarness::artifactsDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

bool XHarness::missingToolsFail()
{
    return qEnvironmentVariable("CI").compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Maps each reported slot to its verdict. XPASS, FAIL! and BFAIL all count as failed, BPASS as
// passed; lines that do not match the pattern are ignored.
QHash<QString, XHarness::Verdict> XHarness::parseVerdicts(const QString &className, const QString &output)
{
    // "PASS   : Class::slot(row)", "SKIP   : Class::slot(row) why", "FAIL!  : Class::slot(row) why";
    // the class may be named within its file's namespace.
    const QRegularExpression line(QStringLiteral("^(PASS|SKIP|FAIL!|XPASS|BPASS|BFAIL) +: (?:\\w+::)?")
                                  + QRegularExpression::escape(className)
                                  + QStringLiteral("::([A-Za-z_][A-Za-z0-9_]*)\\((.*?)\\)(?: (.*))?$"),
                                  QRegularExpression::MultilineOption);
    QHash<QString, Verdict> verdicts;
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString result = match.captured(1).trimmed();
        // "PASS   : Foo::opens(wide)" gives the key "opens/wide" and "PASS   : Foo::opens()" gives
        // "opens". verdictFor builds its keys the same way, so the two must change together.
        const QString key = match.captured(3).isEmpty() ? match.captured(2) : match.captured(2) + u'/' + match.captured(3);
        Verdict verdict;
        verdict.kind = result == QLatin1String("PASS") || result == QLatin1String("BPASS")
                           ? Verdict::Kind::passed
                           : result == QLatin1String("SKIP") ? Verdict::Kind::skipped : Verdict::Kind::failed;
        verdict.message = match.captured(4).trimmed();
        if (verdict.kind == Verdict::Kind::failed)
            verdict.message = QStringLiteral("failed under X: ") + verdict.message;
        // A failure of a row after its pass line wins over the pass.
        if (!verdicts.contains(key) || verdict.kind == Verdict::Kind::failed)
            verdicts.insert(key, verdict);
    }
    return verdicts;
}

void XHarness::rememberChildRun(const ChildRun &run)
{
    lastRun() = run;
}

const XHarness::ChildRun &XHarness::lastChildRun()
{
    return lastRun();
}

XHarness::Verdict XHarness::verdictFor(const QString &function, const QString &dataTag)
{
    const ChildRun &run = lastRun();
    // Without a run every slot is skipped. A run that broke before the child reported has ran set
    // but no verdicts, so its slots fail in the lookup below instead.
    if (!run.ran)
        return {Verdict::Kind::skipped, run.skipReason.isEmpty() ? QStringLiteral("not run under X") : run.skipReason};
    const QString key = dataTag.isEmpty() ? function : function + u'/' + dataTag;
    const auto found = run.verdicts.constFind(key);
    if (found == run.verdicts.constEnd())
        return {Verdict::Kind::failed, QStringLiteral("the run under X did not report ") + key};
    return *found;
}

XHarness::ChildRun XHarness::runClassUnderX(const QString &className, const QSize &screen)
{
    ChildRun run;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (xvfb.isEmpty() || openbox.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty()) {
        run.skipReason =
            QStringLiteral("Xvfb, openbox, xdotool and xwininfo are needed (scripts/install-deps.sh installs them)");
        return run;
    }
    // Declaration order matters here: locals are destroyed in reverse, so the child goes first,
    // then openbox, then its HOME, and the server they draw on last.
    Xvfb server;
    QString error;
    if (!server.start(xvfb, screen, error)) {
        // The tools exist but the display did not come up, which counts as a failed run, not a
        // skip: exitCode keeps its -1 and the output carries the error.
        run.ran = true;
        run.output = error;
        return run;
    }
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/qrvn-x-home-XXXXXX"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server.display);
    // Overrides a platform inherited from the ordinary run, such as offscreen, which would keep
    // the child off the display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The window manager keeps a HOME of its own, so the child's starts empty.
    QTemporaryDir managerHome(QDir::tempPath() + QStringLiteral("/qrvn-x-wm-XXXXXX"));
    QProcessEnvironment managerEnv = env;
    managerEnv.insert(QStringLiteral("HOME"), managerHome.path());
    Openbox manager;
    if (!manager.start(openbox, managerEnv, managerHome.path() + QStringLiteral("/ready"), error)) {
        run.ran = true;
        run.output = error;
        return run;
    }
    // Added after managerEnv was copied, so the marker reaches the child and not openbox.
    env.insert(QString::fromLatin1(kUnderX), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class"), className});
    // Gives the child nine minutes. One killed here ends as a crash exit, so its exit code becomes
    // -1, yet the lines it had printed are still parsed.
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 540000)) {
        child.kill();
        child.waitForFinished();
    }
    run.ran = true;
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = QString::fromLocal8Bit(child.readAll());
    run.verdicts = parseVerdicts(className, run.output);
    return run;
}

bool XHarness::focus(QWidget &window)
{
    window.show();
    window.raise();
    // X refuses to focus a window that is not viewable, so the window must be on screen before
    // xdotool is asked.
    if (!QTest::qWaitForWindowExposed(&window, 30000))
        return false;
    const QString id = QString::number(window.winId());
    if (!runTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}))
        return false;
    // xdotool sees the focus change in the server; Qt learns of it through an event, and keys
    // should wait until that has been handled.
    return QTest::qWaitFor([&] { return window.isActiveWindow(); }, 30000);
}

bool XHarness::key(const QString &chord)
{
    return runTool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), chord});
}

bool XHarness::type(const QString &text)
{
    return runTool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

namespace {
// X numbers the left button 1, the right one 3, a wheel notch up 4 and down 5.
bool pressAt(const QPoint &global, int button)
{
    // Moving and clicking in one xdotool command keeps the two in order without starting a second
    // process between them.
    return runTool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                    QStringLiteral("click"), QString::number(button)});
}
}

bool XHarness::click(const QPoint &global)
{
    return pressAt(global, 1);
}

bool XHarness::doubleClick(const QPoint &global)
{
    return runTool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                    QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                    QStringLiteral("80"), QStringLiteral("1")});
}

bool XHarness::drag(const QPoint &from, const QPoint &by)
{
    const auto moveTo = [](const QPoint &at) {
        return runTool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    };
    if (!moveTo(from) || !runTool({QStringLiteral("mousedown"), QStringLiteral("1")}))
        return false;
    for (int step = 1; step <= 5; ++step) {
        // Multiplying before dividing keeps the steps even, and QPoint rounds each to whole
        // pixels: a move by 12 visits 2, 5, 7, 10 and 12, so the last step lands exactly on the
        // target.
        if (!moveTo(from + by * step / 5))
            return false;
        QTest::qWait(30);
    }
    return runTool({QStringLiteral("mouseup"), QStringLiteral("1")});
}

bool XHarness::rightClick(const QPoint &global)
{
    return pressAt(global, 3);
}

bool XHarness::middleClick(const QPoint &global)
{
    return pressAt(global, 2);
}

bool XHarness::wheelDown(const QPoint &global)
{
    return pressAt(global, 5);
}

bool XHarness::wheelUp(const QPoint &global)
{
    return pressAt(global, 4);
}

bool XHarness::screenshot(const QString &view)
{
    // Lets pending paint events run first, so the picture shows the current state of the window.
    QCoreApplication::processEvents();
    QProcess process;
    process.start(displayTool(QStringLiteral("import")), {QStringLiteral("-window"), QStringLiteral("root"),
                                             artifactsDir() + QLatin1Char('/') + view + QStringLiteral(".png")});
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

XHarness::LongDoubleClick::LongDoubleClick(int ms)
    : m_saved(QGuiApplication::styleHints()->mouseDoubleClickInterval())
{
    // The interval belongs to the whole application, so nested objects must end in reverse order
    // for the first value to come back.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(ms);
    QTest::qWait(ms + 100);
}

XHarness::LongDoubleClick::~LongDoubleClick()
{
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(m_saved);
}
