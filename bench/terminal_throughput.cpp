// Terminal throughput on one generated file of coloured agent-like text, in one run:
// the engine alone; our whole session path (a session made by SessionManager, its login
// shell running cat on a pseudo-terminal with ONLCR on, the reader, the engine, the
// screen); the same with the session's widget shown and drawing (offscreen platform
// unless QT_QPA_PLATFORM says otherwise); tmux running the same command; and a raw
// pseudo-terminal through script. The child paths run interleaved three times; each run is checked before its
// figure counts: the bytes that arrived, and the last lines of screen and scrollback
// against the engine fed the file directly. The bytes are counted where they arrive on
// every side: our reader's chunks; what tmux's pane received, copied by tmux to "wc -c"
// through pipe-pane (as script's output goes through a pipe to "wc -c"); script's output. Size: QRVN_BENCH_MB (default 100);
// QRVN_BENCH_ENGINE_ONLY=1 runs only the engine.

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "BenchSessionHome.h"
#include "FakeShellAgent.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"
#include "TerminalScreen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <functional>
#include <memory>

namespace {
constexpr int kColumns = 200;
constexpr int kRows = 50;
constexpr int kCheckedLines = 60;
const QByteArray kEndMarker = "END-OF-THROUGHPUT-SAMPLE";

// What agents print: coloured status words, diff-like lines, CJK text, lines long enough
// to wrap; line feeds only, as programs write them (the terminal adds the CRs).
QByteArray agentText(qint64 bytes)
{
    QByteArray out;
    out.reserve(bytes + 4096);
    int i = 0;
    while (out.size() < bytes) {
        ++i;
        out += "\x1b[1;32m\xe2\x97\x8f\x1b[0m Reading \x1b[36msrc/module_" + QByteArray::number(i % 97)
             + ".cpp\x1b[0m (" + QByteArray::number(i * 7 % 500) + " lines)\n";
        out += "\x1b[31m- old line " + QByteArray::number(i) + "\x1b[0m\n\x1b[32m+ new line "
             + QByteArray::number(i) + " with \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 text\x1b[0m\n";
        out += "\x1b[38;5;208m\xe2\xa0\x8b Thinking\xe2\x80\xa6\x1b[0m \x1b[2m(" + QByteArray::number(i % 60) + "s)\x1b[0m\n";
        if (i % 5 == 0)
            out += QByteArray(260, 'w') + " \x1b[38;2;120;200;255mlong wrapped line\x1b[0m\n";
    }
    out += kEndMarker + "\n";
    return out;
}

double mbPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? (double(bytes) / 1e6) / (double(nanoseconds) / 1e9) : 0;
}

// The buffer's lines (scrollback, then screen) up to and including the end marker's line.
QStringList linesUpToMarker(const TerminalEngine &engine)
{
    const TerminalScreen &screen = engine.screen();
    QStringList lines;
    const int total = screen.displayOffset() + screen.rows();
    for (int i = std::max(0, total - kCheckedLines - kRows); i < total; ++i)
        lines << TerminalScreen::lineText(screen.bufferLine(i), screen);
    const qsizetype at = lines.lastIndexOf(QString::fromLatin1(kEndMarker));
    if (at < 0)
        return {};
    lines = lines.mid(0, at + 1);
    return lines.mid(std::max<qsizetype>(0, lines.size() - kCheckedLines));
}

struct Result
{
    qint64 ns = -1;
    qint64 bytes = 0;
    bool checked = false;
    double cpuSeconds = -1; // this process's own (user + system), for our session path
};

// User and system time of this process, all its threads.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QByteArray runShell(const QString &command, int timeoutMs = -1)
{
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    p.waitForFinished(timeoutMs);
    return p.readAllStandardOutput();
}
}

int main(int argc, char **argv)
{
    BenchSessionHome home;
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool developmentBuild = BenchSessionHome::measureReleasePath();
    bool ok = false;
    const qint64 megabytes = qEnvironmentVariableIntValue("QRVN_BENCH_MB", &ok);
    const QByteArray text = agentText((ok && megabytes > 0 ? megabytes : 100) * 1000 * 1000);
    const QString path = home.path() + QStringLiteral("/sample.txt");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    // With ONLCR each line feed arrives as CR LF.
    const qint64 expectedBytes = text.size() + text.count('\n');
    std::printf("grid %dx%d, %.1f MB of agent-like text (%.1f MB through a terminal)%s\n", kColumns, kRows,
                text.size() / 1e6, expectedBytes / 1e6,
                developmentBuild ? "; development build, terminal trace switched off as in a release" : "");

    // The reference: the engine fed the bytes the terminal delivers, directly.
    QByteArray delivered = text;
    delivered.replace("\n", "\r\n");
    QStringList reference;
    // Three runs, since one on a shared machine says little; the first gives the reference.
    for (int run = 1; run <= 3; ++run) {
        TerminalEngine engine(kColumns, kRows);
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuSeconds();
        for (qsizetype at = 0; at < delivered.size(); at += 4096)
            engine.feed(delivered.constData() + at, std::min<qsizetype>(4096, delivered.size() - at));
        const qint64 ns = timer.nsecsElapsed();
        const double cpuSeconds = processCpuSeconds() - cpuBefore;
        const QStringList lines = linesUpToMarker(engine);
        if (run == 1)
            reference = lines;
        if (lines.size() != kCheckedLines || lines != reference) {
            std::fprintf(stderr, "engine check failed: end marker not found, or the runs differ\n");
            return 1;
        }
        // On a shared machine the CPU time says more than the clock: its MB/s is what the
        // engine does with the processor to itself.
        std::printf("engine alone:        %7.1f MB/s  (%.1f MB per CPU second)\n", mbPerSecond(delivered.size(), ns),
                    cpuSeconds > 0 ? (double(delivered.size()) / 1e6) / cpuSeconds : 0.0);
    }
    // QRVN_BENCH_ENGINE_ONLY=1 stops here: for profiling the engine without the children.
    if (qEnvironmentVariableIntValue("QRVN_BENCH_ENGINE_ONLY") == 1)
        return 0;

    auto agent = std::make_shared<FakeShellAgent>();
    auto runSession = [&](bool shown) -> Result {
        Result r;
        SessionManager manager;
        manager.setProjectDir(home.path());
        SessionManager::CreateOptions options;
        options.launchArgs = {QStringLiteral("-c"), QStringLiteral("cat '%1'; exec sleep 3600").arg(path)};
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuSeconds();
        Session *session = manager.createSession(agent, options);
        if (!session)
            return r;
        AgentTerminalView *view = session->terminalView();
        view->resizeHeadless(kColumns, kRows);
        // Shown: the widget a project window puts in its pane, sized to the same grid.
        std::unique_ptr<AgentTerminalWidget> widget;
        if (shown) {
            widget = std::make_unique<AgentTerminalWidget>(view);
            const QSize cells(widget->cellSize().width() * kColumns, widget->cellSize().height() * kRows);
            widget->resize(cells + QSize(widget->verticalScrollBar()->sizeHint().width(), 0));
            widget->show();
            widget->resize(widget->size() + cells - widget->viewport()->size());
            if (widget->gridForViewport() != QSize(kColumns, kRows)) {
                std::fprintf(stderr, "the widget shows %dx%d cells, not %dx%d\n", widget->gridForViewport().width(),
                             widget->gridForViewport().height(), kColumns, kRows);
                return r;
            }
        }
        qint64 seen = 0;
        const auto tap = view->onPtyData();
        view->setOnPtyData([&seen, tap](const QByteArray &chunk) {
            seen += chunk.size();
            if (tap)
                tap(chunk);
        });
        const QString marker = QString::fromLatin1(kEndMarker);
        // Waits for events as the application's loop does: a loop that polls would spend
        // the processor the terminal's reader and the child need.
        QTimer heartbeat;
        heartbeat.start(50);
        while (timer.elapsed() < 600000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (seen >= expectedBytes && view->currentScreenText().contains(marker))
                break;
        }
        if (widget) {
            // The last frame counts: drawn, not only scheduled.
            widget->refreshNow();
            QCoreApplication::processEvents();
        }
        r.ns = timer.nsecsElapsed();
        r.cpuSeconds = processCpuSeconds() - cpuBefore;
        r.bytes = seen;
        r.checked = seen >= expectedBytes && linesUpToMarker(view->engine()) == reference;
        widget.reset();
        while (!manager.sessions().isEmpty())
            manager.closeSession(0);
        return r;
    };

    const bool haveTmux = !QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty();
    const QString socket = home.path() + QStringLiteral("/tmux.sock");
    auto runTmux = [&]() -> Result {
        Result r;
        const QString tmux = QStringLiteral("tmux -S '%1' -f /dev/null ").arg(socket);
        const QString countFile = home.path() + QStringLiteral("/tmux-received");
        QFile::remove(countFile);
        QElapsedTimer timer;
        timer.start();
        // The pane waits for its copy to be set up before it prints.
        runShell(tmux + QStringLiteral("new-session -d -s bench -x %1 -y %2 \"tmux -S '%4' wait-for go; cat '%3'; tmux -S '%4' wait-for -S done; exec sleep 3600\"")
                            .arg(kColumns)
                            .arg(kRows)
                            .arg(path, socket));
        runShell(tmux + QStringLiteral("pipe-pane -o -t bench \"wc -c > '%1'\"").arg(countFile));
        runShell(tmux + QStringLiteral("wait-for -S go"));
        runShell(tmux + QStringLiteral("wait-for done"));
        r.ns = timer.nsecsElapsed();
        QStringList lines = QString::fromUtf8(runShell(tmux + QStringLiteral("capture-pane -p -S -%1").arg(kCheckedLines + kRows)))
                                .split(QLatin1Char('\n'));
        // Closing the copy ends wc, which then writes its count.
        runShell(tmux + QStringLiteral("pipe-pane -t bench"));
        QFile count(countFile);
        for (int i = 0; i < 250 && count.size() == 0; ++i)
            QThread::msleep(20);
        if (count.open(QIODevice::ReadOnly))
            r.bytes = count.readAll().trimmed().toLongLong();
        const qsizetype at = lines.lastIndexOf(QString::fromLatin1(kEndMarker));
        if (at >= 0) {
            lines = lines.mid(0, at + 1);
            r.checked = r.bytes == expectedBytes && lines.mid(std::max<qsizetype>(0, lines.size() - kCheckedLines)) == reference;
        }
        runShell(tmux + QStringLiteral("kill-server"));
        return r;
    };

    auto runScript = [&]() -> Result {
        Result r;
        QElapsedTimer timer;
        timer.start();
        const QByteArray count = runShell(QStringLiteral("script -q -e -c \"cat '%1'\" /dev/null | wc -c").arg(path));
        r.ns = timer.nsecsElapsed();
        r.bytes = count.trimmed().toLongLong();
        r.checked = r.bytes == expectedBytes;
        return r;
    };

    struct Path
    {
        const char *name;
        std::function<Result()> run;
        std::vector<double> rates;
        bool allChecked = true;
    };
    std::vector<Path> paths;
    paths.push_back({"our session path", [&] { return runSession(false); }, {}, true});
    paths.push_back({"shown widget", [&] { return runSession(true); }, {}, true});
    if (haveTmux)
        paths.push_back({"tmux 3 (same command)", runTmux, {}, true});
    paths.push_back({"raw pty (script)", runScript, {}, true});
    for (int round = 1; round <= 3; ++round) {
        for (Path &p : paths) {
            const Result r = p.run();
            const double rate = mbPerSecond(r.bytes, r.ns);
            p.rates.push_back(rate);
            p.allChecked = p.allChecked && r.checked;
            std::printf("round %d  %-22s %7.1f MB/s  %.1f MB arrived  %s", round, p.name, rate, r.bytes / 1e6,
                        r.checked ? "checked" : "CHECK FAILED");
            if (r.cpuSeconds >= 0 && r.bytes > 0)
                std::printf("  (%.1f ms of this process's CPU per MB)", r.cpuSeconds * 1000 / (double(r.bytes) / 1e6));
            std::printf("\n");
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("\nmedian of 3:\n");
    for (const Path &p : paths)
        std::printf("  %-22s %7.1f MB/s%s\n", p.name, median(p.rates), p.allChecked ? "" : "  (a check failed)");
    const double ours = median(paths[0].rates);
    const double drawn = median(paths[1].rates);
    for (std::size_t i = 2; i < paths.size(); ++i) {
        std::printf("  session path / %-22s %.2fx\n", paths[i].name, ours / median(paths[i].rates));
        std::printf("  shown widget / %-22s %.2fx\n", paths[i].name, drawn / median(paths[i].rates));
    }
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    bool allChecked = true;
    for (const Path &p : paths)
        allChecked = allChecked && p.allChecked;
    return allChecked ? 0 : 1;
}
