// Keystroke echo round trips, in one run: a key typed into a session made by
// SessionManager (its login shell running a program that puts the terminal in raw mode
// and echoes each byte, as an agent's input line does) until the echo has gone through
// the reader and the engine; the same key sent to the session's widget until the echo
// is drawn (offscreen platform unless QT_QPA_PLATFORM says otherwise); and the same
// program on a raw pseudo-terminal in this process, written and polled directly. The
// three run interleaved; each checks that exactly the keys it sent came back, in order.
// Keys go to the widget at a typist's pace, to the view and the raw terminal back to back.
// Prints medians and 90th percentiles and the session's ratio to the raw terminal.
// Keys per round: QRVN_BENCH_KEYS (default 200), rounds: 5.

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "BenchRawPty.h"
#include "BenchSessionHome.h"
#include "FakeShellAgent.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {
// Raw mode, no kernel echo: the program echoes, as agents' input lines do.
const QByteArray kEchoScript = "stty raw -echo; printf READY; exec cat";

// Keys of a fast typist: 20 a second.
constexpr qint64 kTypingGapMs = 50;

char keyAt(int i)
{
    return char('a' + i % 26);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

struct Path
{
    const char *name;
    std::vector<double> micros;
    bool checked = true;
};

// Waits for events until `done` or 20 s, as the application's loop waits.
bool waitFor(const std::function<bool()> &done)
{
    QElapsedTimer guard;
    guard.start();
    while (!done()) {
        if (guard.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

class PaintWatch : public QObject
{
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};
}

int main(int argc, char **argv)
{
    BenchSessionHome home;
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    BenchSessionHome::measureReleasePath();
    bool ok = false;
    const int keysPerRound = std::max(10, qEnvironmentVariableIntValue("QRVN_BENCH_KEYS", &ok));
    const int keys = ok ? keysPerRound : 200;
    constexpr int kRounds = 5;
    // Heartbeat: a wait that never ends would otherwise hang the bench.
    QTimer heartbeat;
    heartbeat.start(1000);

    // The raw reference runs the same program with the session's environment.
    const SessionManager::Environment parentEnv = SessionEnvironment::processEnvironment();
    QList<QByteArray> rawEnv;
    for (const QString &entry : SessionEnvironment::toList(
             SessionEnvironment::childEnvironment(parentEnv, SessionEnvironment::resolveShellPath(parentEnv))))
        rawEnv << entry.toLocal8Bit();
    std::optional<BenchRawPty> raw = BenchRawPty::spawn("/bin/sh", {"/bin/sh", "-c", kEchoScript}, rawEnv);
    QByteArray rawStart;
    if (!raw || !raw->readUntil(rawStart, "READY")) {
        std::fprintf(stderr, "the raw terminal's program did not start\n");
        return 1;
    }

    auto agent = std::make_shared<FakeShellAgent>();
    SessionManager manager;
    manager.setProjectDir(home.path());
    SessionManager::CreateOptions options;
    options.launchArgs = {QStringLiteral("-c"), QString::fromLatin1(kEchoScript)};
    Session *session = manager.createSession(agent, options);
    if (!session) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    AgentTerminalView *view = session->terminalView();
    QByteArray sessionOut;
    const auto tap = view->onPtyData();
    view->setOnPtyData([&sessionOut, tap](const QByteArray &chunk) {
        sessionOut += chunk;
        if (tap)
            tap(chunk);
    });
    if (!waitFor([&] { return sessionOut.contains("READY"); })) {
        std::fprintf(stderr, "the session's program did not start\n");
        return 1;
    }
    // The shown variant: the widget a project window puts in its pane, on the same view.
    auto widget = std::make_unique<AgentTerminalWidget>(view);
    widget->resize(800, 600);
    widget->show();
    widget->setFocus();
    PaintWatch paints;
    widget->viewport()->installEventFilter(&paints);
    waitFor([&] { return paints.painted; });

    Path rawPath{"raw pty (same program)", {}, true};
    Path sessionPath{"session path (engine)", {}, true};
    Path drawnPath{"session widget (drawn)", {}, true};
    QByteArray rawSent, rawEcho, sessionSent, sessionEcho;
    QElapsedTimer clock;
    int sent = 0;
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < keys; ++i, ++sent) {
            const char key = keyAt(sent);
            rawSent += key;
            clock.start();
            if (::write(raw->master, &key, 1) != 1 || !raw->readUntil(rawEcho, rawSent)) {
                rawPath.checked = false;
                break;
            }
            rawPath.micros.push_back(double(clock.nsecsElapsed()) / 1000);
        }
        // Through the view's input, as the widget hands on a key it has mapped.
        const qsizetype echoStart = sessionOut.size();
        for (int i = 0; i < keys; ++i, ++sent) {
            const char key = keyAt(sent);
            sessionSent += key;
            const qsizetype want = echoStart + i + 1;
            clock.start();
            view->sendViewInput(QByteArray(1, key));
            if (!waitFor([&] { return sessionOut.size() >= want; })) {
                sessionPath.checked = false;
                break;
            }
            sessionPath.micros.push_back(double(clock.nsecsElapsed()) / 1000);
        }
        sessionEcho += sessionOut.mid(echoStart);
        // Typed into the shown widget: key event in, echo drawn. A typist's keys come
        // further apart than a display frame: each waits for the view to be idle, since
        // output that follows a drawing within a frame is drawn with the next frame.
        const qsizetype drawnStart = sessionOut.size();
        for (int i = 0; i < keys; ++i, ++sent) {
            QElapsedTimer idle;
            idle.start();
            while (idle.elapsed() < kTypingGapMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, int(kTypingGapMs - idle.elapsed()));
            const char key = keyAt(sent);
            sessionSent += key;
            const qsizetype want = drawnStart + i + 1;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (key - 'a'), Qt::NoModifier, QString(QLatin1Char(key)));
            clock.start();
            QCoreApplication::sendEvent(widget.get(), &press);
            paints.painted = false;
            bool arrived = false;
            if (!waitFor([&] {
                    // A paint counts once the echo is in: an earlier one drew older cells.
                    if (!arrived && sessionOut.size() >= want) {
                        arrived = true;
                        paints.painted = false;
                    }
                    return arrived && paints.painted;
                })) {
                drawnPath.checked = false;
                break;
            }
            drawnPath.micros.push_back(double(clock.nsecsElapsed()) / 1000);
        }
        sessionEcho += sessionOut.mid(drawnStart);
    }
    rawPath.checked = rawPath.checked && rawEcho == rawSent;
    sessionPath.checked = sessionPath.checked && drawnPath.checked && sessionEcho == sessionSent;
    drawnPath.checked = sessionPath.checked;
    // The screen holds what was echoed last: the engine was fed, not only the tap.
    const QString tail = QString::fromLatin1(sessionSent.right(20));
    const bool onScreen = view->currentScreenText().remove(QLatin1Char('\n')).contains(tail);
    sessionPath.checked = sessionPath.checked && onScreen;
    drawnPath.checked = drawnPath.checked && onScreen;

    std::printf("%d keys per path in %d interleaved rounds; each checked: the bytes echoed are the keys sent, "
                "in order%s\n",
                keys * kRounds, kRounds, onScreen ? ", and the last of them are on the session's screen" : "");
    for (const Path *p : {&rawPath, &sessionPath, &drawnPath})
        std::printf("  %-24s median %8.1f us   p90 %8.1f us   %s\n", p->name, percentile(p->micros, 0.5),
                    percentile(p->micros, 0.9), p->checked ? "checked" : "CHECK FAILED");
    const double rawMedian = percentile(rawPath.micros, 0.5);
    const double rawP90 = percentile(rawPath.micros, 0.9);
    for (const Path *p : {&sessionPath, &drawnPath})
        std::printf("  %-24s / raw pty: median %.2fx, p90 %.2fx%s\n", p->name, percentile(p->micros, 0.5) / rawMedian,
                    percentile(p->micros, 0.9) / rawP90, p == &sessionPath ? "  (goal: median <= 1.3x)" : "");
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    widget.reset();
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
    return rawPath.checked && sessionPath.checked ? 0 : 1;
}
