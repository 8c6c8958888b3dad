// Throughput of the terminal: the engine alone, the full output path with a real child
// (without and with the drawing widget, offscreen), and tmux doing the same work; plus
// the memory of one terminal with a full scrollback.
// Sizes: QRVN_BENCH_FEED_MB (default 50) and QRVN_BENCH_CHILD_MB (default 100).

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/TerminalEngine.h"
#include "Platform/TerminalScreen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {
constexpr int kColumns = 200;
constexpr int kRows = 50;

int sizeFromEnv(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// About 1 MB of what agents print: coloured status words, diff-like lines, cursor moves
// that redraw a spinner line, CJK text, and lines long enough to wrap.
QByteArray agentSample()
{
    QByteArray out;
    int i = 0;
    while (out.size() < 1024 * 1024) {
        ++i;
        out += "\x1b[1;32m\xe2\x97\x8f\x1b[0m Reading \x1b[36msrc/module_" + QByteArray::number(i % 97)
             + ".cpp\x1b[0m (" + QByteArray::number(i * 7 % 500) + " lines)\r\n";
        out += "\x1b[31m- old line " + QByteArray::number(i) + "\x1b[0m\r\n\x1b[32m+ new line "
             + QByteArray::number(i) + " with \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 text\x1b[0m\r\n";
        out += "\x1b[2K\r\x1b[38;5;208m\xe2\xa0\x8b Thinking\xe2\x80\xa6\x1b[0m \x1b[2m(" + QByteArray::number(i % 60)
             + "s)\x1b[0m\x1b[1A\x1b[1B\r";
        if (i % 5 == 0)
            out += QByteArray(260, 'w') + " \x1b[38;2;120;200;255mlong wrapped line\x1b[0m\r\n";
    }
    out += "\r\nEND-OF-SAMPLE\r\n";
    return out;
}

double mbPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? (double(bytes) / (1024.0 * 1024.0)) / (double(nanoseconds) / 1e9) : 0;
}

QString writeSample(const QString &dir, const QByteArray &sample)
{
    const QString path = dir + QStringLiteral("/sample");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(sample);
    return path;
}

// The child's script lives in a file, so neither our quoting nor tmux's touches it.
QString childScript(const QString &dir, const QString &name, const QString &sample, int repeats,
                    const QString &afterwards)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QStringLiteral("stty -opost\ni=0\nwhile [ $i -lt %1 ]; do cat '%2'; i=$((i+1)); done\n%3\n")
                    .arg(repeats)
                    .arg(sample, afterwards)
                    .toUtf8());
    }
    return path;
}
}

int main(int argc, char **argv)
{
    // The widget row draws offscreen unless a platform is named.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int feedMB = sizeFromEnv("QRVN_BENCH_FEED_MB", 50);
    const int childMB = sizeFromEnv("QRVN_BENCH_CHILD_MB", 100);
    const QByteArray sample = agentSample();
    const double sampleMB = double(sample.size()) / (1024.0 * 1024.0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("grid %dx%d, sample %.2f MB of agent-like output\n", kColumns, kRows, sampleMB);

    // Checked once before timing: the sample ends on its marker line.
    {
        TerminalEngine engine(kColumns, kRows);
        engine.feed(sample);
        if (engine.rowText(engine.cursorRow() - 1) != QLatin1String("END-OF-SAMPLE")) {
            std::fprintf(stderr, "engine check failed: '%s'\n", qPrintable(engine.rowText(engine.cursorRow() - 1)));
            return 1;
        }
    }

    // 1. Engine only, 4 KiB chunks as a pty delivers them.
    {
        TerminalEngine engine(kColumns, kRows);
        const int repeats = std::max(1, int(feedMB / sampleMB));
        QElapsedTimer timer;
        timer.start();
        qint64 bytes = 0;
        for (int r = 0; r < repeats; ++r) {
            for (qsizetype at = 0; at < sample.size(); at += 4096) {
                const qsizetype n = std::min<qsizetype>(4096, sample.size() - at);
                engine.feed(sample.constData() + at, n);
                bytes += n;
            }
        }
        std::printf("engine only:            %7.1f MB/s (%.0f MB)\n", mbPerSecond(bytes, timer.nsecsElapsed()),
                    double(bytes) / 1048576.0);
    }

    QTemporaryDir dir;
    const QString samplePath = writeSample(dir.path(), sample);
    const int childRepeats = std::max(1, int(childMB / sampleMB));
    const QStringList env{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
                          QStringLiteral("LANG=C.UTF-8")};

    // Runs the sample child in a view until it exits; the nanoseconds it took, or -1.
    auto runChild = [&](AgentTerminalView &view, const QString &name) -> qint64 {
        bool done = false;
        view.setOnProcessTerminated([&](std::optional<int>) {
            done = true;
            app.quit();
        });
        QElapsedTimer timer;
        timer.start();
        if (auto error = view.startProcess(QStringLiteral("/bin/sh"),
                                           {childScript(dir.path(), name, samplePath, childRepeats, QStringLiteral("exit 0"))},
                                           env, dir.path())) {
            std::fprintf(stderr, "%s\n", qPrintable(*error));
            return -1;
        }
        if (!done)
            app.exec();
        return timer.nsecsElapsed();
    };

    // 2. A real child through the whole output path: taps set, trace off, engine.
    {
        AgentTerminalView view(kColumns, kRows);
        qint64 tapped = 0, seen = 0;
        view.setOnPtyData([&](const QByteArray &chunk) { seen += chunk.size(); });
        view.setOnOutputTap([&](const QByteArray &chunk) { tapped += chunk.size(); });
        const qint64 ns = runChild(view, QStringLiteral("child.sh"));
        if (ns < 0)
            return 1;
        std::printf("child, full path:       %7.1f MB/s (%.0f MB, taps saw %lld/%lld bytes)\n", mbPerSecond(tapped, ns),
                    double(tapped) / 1048576.0, (long long)seen, (long long)tapped);
    }

    // 2b. The same with the widget attached and shown: repaints come at the display rate,
    // so drawing should cost little of the throughput.
    {
        AgentTerminalView view(kColumns, kRows);
        AgentTerminalWidget widget(&view);
        const QSize cell = widget.cellSize();
        widget.resize(kColumns * cell.width() + widget.verticalScrollBar()->sizeHint().width(), kRows * cell.height());
        widget.show();
        app.processEvents();
        qint64 tapped = 0;
        view.setOnOutputTap([&](const QByteArray &chunk) { tapped += chunk.size(); });
        const qint64 ns = runChild(view, QStringLiteral("child-widget.sh"));
        if (ns < 0)
            return 1;
        std::printf("child, widget attached: %7.1f MB/s (%.0f MB, grid %dx%d, %lld rows drawn)\n", mbPerSecond(tapped, ns),
                    double(tapped) / 1048576.0, view.engine().columns(), view.engine().rows(),
                    (long long)widget.paintedRowCount());
    }

    // 3. tmux, a detached session running the same command, timed the same way.
    if (!QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty()) {
        const QString socket = dir.path() + QStringLiteral("/tmux.sock");
        auto tmux = [&](const QStringList &args) {
            QProcess p;
            p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), socket, QStringLiteral("-f"),
                                                        QStringLiteral("/dev/null")} + args);
            p.waitForFinished(-1);
            return p.exitCode();
        };
        const QString wait = QStringLiteral("tmux -S '%1' wait-for -S bench-done").arg(socket);
        QElapsedTimer timer;
        timer.start();
        tmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QString::number(kColumns),
              QStringLiteral("-y"), QString::number(kRows),
              QStringLiteral("/bin/sh ") + childScript(dir.path(), QStringLiteral("tmux.sh"), samplePath, childRepeats, wait)});
        tmux({QStringLiteral("wait-for"), QStringLiteral("bench-done")});
        const qint64 ns = timer.nsecsElapsed();
        const qint64 bytes = qint64(sample.size()) * childRepeats;
        std::printf("tmux, same command:     %7.1f MB/s (%.0f MB)\n", mbPerSecond(bytes, ns), double(bytes) / 1048576.0);
        tmux({QStringLiteral("kill-server")});
    } else {
        std::printf("tmux, same command:     not installed\n");
    }

    // 4. Memory of one terminal whose 10,000-line scrollback is full.
    {
        TerminalEngine engine(kColumns, kRows, 10000);
        while (engine.screen().scrollbackCount() < 10000)
            engine.feed(sample);
        std::printf("memory, 10000 lines of scrollback at %d columns: %.1f MB\n", kColumns,
                    double(engine.screen().memoryUsage()) / 1048576.0);
    }
    return 0;
}
