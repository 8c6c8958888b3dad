// The composer's "@" list over a project of 20,000 files: the load through git (and,
// beside it, the walk of the same tree outside git), then the filter the menu runs on
// every keystroke, timed for each prefix of a typed path and for a query matching nothing.

#include "BenchHome.h"
#include "BenchRepo.h"
#include "Chat/ChatCompletionFilter.h"
#include "Chat/FileCompletionSource.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kFiles = 20000;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template<typename F>
double millis(F &&f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Paths as a project has them: a few levels of folders, names of mixed length.
bool makeTree(const QString &root)
{
    static const char *const kinds[] = {"parser", "render", "session", "net", "util", "store", "view", "model"};
    for (int i = 0; i < kFiles; ++i) {
        const QString path = QStringLiteral("%1/src/%2/module%3/%4_%5.cpp")
                                 .arg(root, QLatin1String(kinds[i % 8]))
                                 .arg(i / 400)
                                 .arg(QLatin1String(kinds[(i / 8) % 8]))
                                 .arg(i);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

double medianLoad(const QString &dir, int runs, qsizetype *count)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(millis([&] { *count = FileCompletionSource::load(dir).size(); }));
    return median(times);
}
}

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const QString repo = home.home.path() + QStringLiteral("/repo");
    const QString plain = home.home.path() + QStringLiteral("/plain");
    if (!makeTree(repo) || !makeTree(plain) || !BenchRepo::git(repo, {"init", "-q"})
        || !BenchRepo::git(repo, {"add", "-A"}) || !BenchRepo::git(repo, {"commit", "-qm", "files"})) {
        std::fprintf(stderr, "could not make the trees\n");
        return 1;
    }

    // Check once before timing: git lists every file, the walk too.
    const QList<ChatCompletionItem> items = FileCompletionSource::load(repo);
    if (items.size() != kFiles || FileCompletionSource::load(plain).size() != kFiles) {
        std::fprintf(stderr, "expected %d files, git listed %lld\n", kFiles, qlonglong(items.size()));
        return 1;
    }
    qsizetype count = 0;
    const double gitLoad = medianLoad(repo, 9, &count);
    const double walkLoad = medianLoad(plain, 9, &count);
    std::printf("load of %d files: git ls-files %.1f ms, walk outside git %.1f ms (median of 9)\n", kFiles, gitLoad,
                walkLoad);

    // Typing a path one character at a time: the filter of each keystroke.
    const QString typed = QStringLiteral("session/module17/net_");
    std::vector<double> perKey;
    qsizetype shown = 0;
    for (qsizetype n = 1; n <= typed.size(); ++n) {
        const QString query = typed.left(n);
        std::vector<double> runs;
        for (int r = 0; r < 21; ++r)
            runs.push_back(millis([&] { shown = ChatCompletionFilter::filter(items, query, 50).size(); }));
        perKey.push_back(median(runs));
    }
    std::vector<double> none;
    for (int r = 0; r < 21; ++r)
        none.push_back(millis([&] { shown = ChatCompletionFilter::filter(items, QStringLiteral("zzzz"), 50).size(); }));
    std::printf("filter per keystroke over %d items, typing \"%s\" (%lld keys): median %.2f ms, slowest %.2f ms\n",
                kFiles, qPrintable(typed), qlonglong(typed.size()), median(perKey),
                *std::max_element(perKey.begin(), perKey.end()));
    std::printf("filter of a query matching nothing (the whole pass): %.2f ms; last match count %lld\n", median(none),
                qlonglong(shown));
    return 0;
}
