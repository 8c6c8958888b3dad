// The snapshot a client gets on attaching to a host session: a 200x50 terminal with
// 3,000 true-colour history lines and a full screen. Prints, for two kinds of lines, the
// time to encode the snapshot, its size, the time and size of the whole "snapshot" event
// line (base64 and JSON included), and the time a fresh terminal takes to read it back,
// each the median of QRVN_BENCH_RUNS runs (default 15).

#include "Host/HostProtocol.h"
#include "Host/HostSnapshotEvent.h"
#include "Host/TerminalSnapshot.h"
#include "TerminalEngine.h"
#include "TerminalScreen.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {
constexpr int kColumns = 200;
constexpr int kRows = 50;
constexpr int kHistory = 3000;

// Agent-like lines: a true-colour run every eight characters, some on a background.
QByteArray runsLine(int n)
{
    QByteArray line;
    for (int c = 0; c < kColumns; c += 8) {
        const int v = n * 31 + c;
        line += "\x1b[38;2;" + QByteArray::number(v % 256) + ';' + QByteArray::number((v * 3) % 256) + ';'
                + QByteArray::number((v * 7) % 256) + 'm';
        if ((c / 8) % 5 == 0)
            line += "\x1b[48;2;20;20;" + QByteArray::number(v % 64) + 'm';
        line += QByteArray("word") + QByteArray::number(v % 1000).rightJustified(3, '0') + ' ';
        line += "\x1b[49m";
    }
    return line + "\x1b[0m\r\n";
}

// The worst case: every cell its own foreground and background.
QByteArray everyCellLine(int n)
{
    QByteArray line;
    for (int c = 0; c < kColumns; ++c) {
        const int v = n * kColumns + c;
        line += "\x1b[38;2;" + QByteArray::number(v % 251) + ';' + QByteArray::number(v % 241) + ";9;48;2;"
                + QByteArray::number(v % 239) + ";1;" + QByteArray::number(v % 233) + 'm' + char('a' + v % 26);
    }
    return line + "\x1b[0m\r\n";
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(const char *name, const std::function<QByteArray(int)> &makeLine, int runs)
{
    TerminalEngine host(kColumns, kRows, 10000);
    for (int n = 0; n < kHistory + kRows - 1; ++n)
        host.feed(makeLine(n));
    host.feed("\x1b[?2004h\x1b[?1002h\x1b[?1006h$ ");
    if (host.screen().scrollbackCount() != kHistory) {
        std::fprintf(stderr, "%s: %d history lines, not %d\n", name, host.screen().scrollbackCount(), kHistory);
        std::exit(1);
    }
    TerminalSnapshot::Options options;
    options.maxHistoryLines = kHistory;
    options.cursorHidden = false;
    std::vector<double> encodeMs, eventMs, readMs;
    QByteArray bytes;
    qsizetype lineBytes = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        bytes = TerminalSnapshot::encode(host, options);
        encodeMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        const QByteArray line = HostProtocol::encode(HostSnapshotEvent::make(QUuid::createUuid(), host, false));
        eventMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        lineBytes = line.size();
        TerminalEngine client(kColumns, kRows, 10000);
        timer.restart();
        client.feed(bytes);
        readMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (client.screen().scrollbackCount() != kHistory || client.rowText(kRows - 1) != host.rowText(kRows - 1)) {
            std::fprintf(stderr, "%s: the snapshot did not rebuild the terminal\n", name);
            std::exit(1);
        }
    }
    std::printf("%-22s encode %7.2f ms  snapshot %6.2f MiB  event line %6.2f MiB in %7.2f ms  read back %7.2f ms\n",
                name, median(encodeMs), double(bytes.size()) / 1048576.0, double(lineBytes) / 1048576.0,
                median(eventMs), median(readMs));
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(1, qEnvironmentVariableIntValue("QRVN_BENCH_RUNS") ?: 15);
    std::printf("host snapshot, %dx%d, %d true-colour history lines, median of %d runs\n", kColumns, kRows, kHistory,
                runs);
    measure("colour runs", runsLine, runs);
    measure("every cell its colour", everyCellLine, runs);
    return 0;
}
