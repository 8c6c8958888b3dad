// The file tree on a project folder of many files (20 000 by default, or the first
// argument): from the refresh to every row in the list, then again after one file more,
// as the watcher's refresh does. Prints ms per step; run it under a real X server
// (DISPLAY set) to include what drawing costs there.

#include "BenchHome.h"
#include "FlippedStack.h"
#include "QRVNFileTreeView.h"
#include "SessionManager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThreadPool>

#include <cstdio>

namespace {
// Waits until the list holds `rows` rows, shown; false when it never does.
bool waitForRows(const QRVNFileTreeView &tree, int rows)
{
    QElapsedTimer waited;
    waited.start();
    const auto listed = [&] {
        const QList<QWidget *> views = tree.filesStack()->arrangedSubviews();
        return views.size() == rows && views.first()->isVisible() && views.last()->isVisible();
    };
    while (!listed()) {
        if (waited.elapsed() > 30 * 60 * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // What the rows still have queued (their showing, the layout, the drawing) is part of it.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return true;
}

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    BenchHome home;
    QApplication app(argc, argv);
    const QString project = home.home.path() + QStringLiteral("/project");
    QDir().mkpath(project);
    for (int i = 0; i < files; ++i) {
        if (!touch(project + QStringLiteral("/file-%1.txt").arg(i, 6, 10, QLatin1Char('0')))) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(project));
            return 1;
        }
    }
    SessionManager manager;
    manager.setProjectDir(project);
    SessionManager::setCurrent(&manager);
    QRVNFileTreeView tree;
    tree.resize(276, 800);
    tree.show();

    QElapsedTimer clock;
    clock.start();
    tree.refresh();
    if (!waitForRows(tree, files)) {
        std::fprintf(stderr, "the list never showed %d rows\n", files);
        return 1;
    }
    const double firstMs = clock.nsecsElapsed() / 1e6;
    touch(project + QStringLiteral("/added.txt"));
    clock.restart();
    tree.refresh();
    if (!waitForRows(tree, files + 1)) {
        std::fprintf(stderr, "the list never showed the file added\n");
        return 1;
    }
    const double againMs = clock.nsecsElapsed() / 1e6;
    std::printf("file tree, %d files in one folder (%s)\n", files,
                qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "X server");
    std::printf("  refresh to every row listed: %10.1f ms\n", firstMs);
    std::printf("  again after one file more:   %10.1f ms\n", againMs);
    SessionManager::setCurrent(nullptr);
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
