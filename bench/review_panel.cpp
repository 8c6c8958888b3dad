// Review panel opening cost: a real repository whose worker branch adds 5,000 files
// (about 20 MB of diff) is opened in the panel; prints the main thread's busy time until
// the diff and recap show, its longest single stretch (what the owner feels as a hang),
// and the share of a plain diff view given the same text.

#include "BenchRepo.h"
#include "QRVNDiffReviewPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The worktree registry goes to a home of its own, never the owner's.
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/.config")).toUtf8());
    QApplication app(argc, argv);
    const std::optional<BenchRepo> repo = BenchRepo::make(dir.path(), 5000, 4000);
    if (!repo) {
        std::fprintf(stderr, "could not make the repository\n");
        return 1;
    }
    QWidget window;
    window.resize(1200, 800);
    auto *panel = new QRVNDiffReviewPanel(&window);
    panel->setGeometry(24, 40, 1152, 700);
    window.show();

    QElapsedTimer wall;
    wall.start();
    QElapsedTimer step;
    step.start();
    panel->present(repo->worktree, repo->branch, repo->root, false, {});
    qint64 busy = step.nsecsElapsed();
    qint64 longest = busy;
    while (panel->diffText() == QStringLiteral("Loading diff…") && wall.elapsed() < 600000) {
        step.restart();
        QCoreApplication::processEvents();
        const qint64 spent = step.nsecsElapsed();
        busy += spent;
        longest = std::max(longest, spent);
    }
    std::printf("review_panel: diff %.1f MB, recap %lld lines; main thread busy %.1f ms, longest stretch %.1f ms, "
                "wall %lld ms\n",
                panel->diffText().toUtf8().size() / 1e6, qlonglong(panel->recapText().count(QLatin1Char('\n'))),
                busy / 1e6, longest / 1e6, qlonglong(wall.elapsed()));
    // The parts on their own: the diff view, then the recap view, each shown once.
    QPlainTextEdit diffView(&window);
    diffView.setLineWrapMode(QPlainTextEdit::NoWrap);
    diffView.show();
    const QString diff = panel->diffText();
    step.restart();
    diffView.setPlainText(diff);
    QCoreApplication::processEvents();
    std::printf("review_panel: diff view alone %.1f ms\n", step.nsecsElapsed() / 1e6);
    return 0;
}
