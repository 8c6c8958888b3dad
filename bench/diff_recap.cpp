// Branch recap build time: generates a name-status and numstat pair of 50,000 files
// (renames in both printed forms, binaries, quoted paths) as git prints them and times
// DiffRecap::build plus the views the review panel reads when it opens. Prints ms and
// files per second.

#include "DiffRecap.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {
struct Inputs
{
    QString nameStatus;
    QString numstat;
    QString log;
};

Inputs generate(int files)
{
    static const char *dirs[] = {"src/core", "src/ui", "tests/unit", "docs", "assets/icons", "config"};
    static const char *exts[] = {"cpp", "h", "py", "md", "png", "json"};
    Inputs in;
    for (int i = 0; i < files; ++i) {
        const int kind = i % 6;
        const QString dir = QString::fromLatin1(dirs[kind]) + QStringLiteral("/m%1").arg(i % 97);
        const QString name = QStringLiteral("file%1.%2").arg(i).arg(QLatin1String(exts[kind]));
        if (i % 10 == 0) {
            in.nameStatus += QStringLiteral("R087\t%1/old%2.%3\t%1/%4\n").arg(dir).arg(i).arg(QLatin1String(exts[kind]), name);
            in.numstat += QStringLiteral("3\t1\t%1/{old%2.%3 => %4}\n").arg(dir).arg(i).arg(QLatin1String(exts[kind]), name);
        } else if (kind == 4) {
            in.nameStatus += QStringLiteral("M\t%1/%2\n").arg(dir, name);
            in.numstat += QStringLiteral("-\t-\t%1/%2\n").arg(dir, name);
        } else if (i % 13 == 0) {
            in.nameStatus += QStringLiteral("A\t\"%1/caf\\303\\251%2.txt\"\n").arg(dir).arg(i);
            in.numstat += QStringLiteral("5\t0\t\"%1/caf\\303\\251%2.txt\"\n").arg(dir).arg(i);
        } else {
            in.nameStatus += QStringLiteral("M\t%1/%2\n").arg(dir, name);
            in.numstat += QStringLiteral("%1\t%2\t%3/%4\n").arg(i % 40).arg(i % 7).arg(dir, name);
        }
    }
    for (int c = 0; c < 200; ++c)
        in.log += QStringLiteral("%1 commit number %2\n").arg(0x1000000 + c, 0, 16).arg(c);
    return in;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = 50000;
    const Inputs in = generate(files);

    // Check once before timing.
    const DiffRecap check = DiffRecap::build(in.nameStatus, in.numstat, in.log);
    if (check.files.size() != files || !check.files.first().insertions || check.commits.size() != 200) {
        std::fprintf(stderr, "unexpected recap: %lld files\n", qlonglong(check.files.size()));
        return 1;
    }

    const int rounds = 5;
    double buildMs = 0;
    double viewsMs = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        const DiffRecap recap = DiffRecap::build(in.nameStatus, in.numstat, in.log);
        buildMs += clock.nsecsElapsed() / 1e6;
        clock.restart();
        const QString headline = recap.headline();
        const auto breakdown = recap.breakdown();
        const auto map = recap.fileMap();
        const bool flag = recap.hasSourceWithoutTests();
        viewsMs += clock.nsecsElapsed() / 1e6;
        if (headline.isEmpty() || breakdown.isEmpty() || map.isEmpty() || flag)
            return 1;
    }
    std::printf("DiffRecap::build, %d files (%.1f MB of input): %.1f ms (%.0f files/s)\n", files,
                (in.nameStatus.toUtf8().size() + in.numstat.toUtf8().size()) / 1e6, buildMs / rounds,
                files / (buildMs / rounds / 1000.0));
    std::printf("headline + breakdown + fileMap + hasSourceWithoutTests: %.1f ms\n", viewsMs / rounds);
    return 0;
}
