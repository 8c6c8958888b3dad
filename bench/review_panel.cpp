// Review panel opening cost: a real repository whose worker branch adds 5,000 files
// (about 20 MB of diff) is opened in the panel; prints the main thread's busy time until
// the whole diff and recap show, its longest single stretch (what the owner feels as a
// hang), and beside it, as the reference, a plain diff view given the same text at once.
// Both are checked: the panel's diff names each of the 5,000 files the branch adds, and
// the plain view holds as many lines as the panel's diff view.
//
// Busy time is read event by event: the main thread is busy while it delivers an event,
// so a loop that merely waits is not counted as work, and the longest single delivery is
// the longest the window could not answer.

#include "BenchRepo.h"
#include "QRVNDiffReviewPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

struct BusyClock
{
    qint64 busy = 0;
    qint64 longest = 0;
    QString longestWhat; // the event and its receiver's class
    bool counting = false;

    void add(qint64 spent, const QString &what)
    {
        if (!counting)
            return;
        busy += spent;
        if (spent > longest) {
            longest = spent;
            longestWhat = what;
        }
    }
};

class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;
    BusyClock clock;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer spent;
        spent.start();
        const bool result = QApplication::notify(receiver, event);
        clock.add(spent.nsecsElapsed(), QStringLiteral("event %1 to %2")
                                            .arg(int(event->type()))
                                            .arg(QString::fromLatin1(receiver->metaObject()->className())));
        --m_depth;
        return result;
    }

private:
    int m_depth = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The worktree registry goes to a home of its own, never the owner's.
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/.config")).toUtf8());
    TimedApplication app(argc, argv);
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
    QCoreApplication::processEvents();

    QElapsedTimer wall;
    wall.start();
    app.clock.counting = true;
    QElapsedTimer presenting;
    presenting.start();
    panel->present(repo->worktree, repo->branch, repo->root, false, {});
    app.clock.add(presenting.nsecsElapsed(), QStringLiteral("present()"));
    // Read cheaply: the diff's text is only copied out once everything is in.
    const QTextDocument *diffDocument = panel->findChild<QPlainTextEdit *>()->document();
    qint64 shownAt = -1;
    QEventLoop loop;
    QTimer poll;
    // After the last text is in, the views' own deferred layout still runs for a while:
    // half a second more is counted so that a stretch left for later is not missed.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool shown = diffDocument->characterCount() > 1000 && !panel->isFilling();
        if (shown && shownAt < 0)
            shownAt = wall.elapsed();
        if ((shownAt >= 0 && wall.elapsed() - shownAt >= 500) || wall.elapsed() > 600000)
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    app.clock.counting = false;

    std::printf("review_panel: diff %.1f MB, recap %lld lines; main thread busy %.1f ms, longest stretch %.1f ms (%s), "
                "shown after %lld ms (wall)\n",
                panel->diffText().toUtf8().size() / 1e6, qlonglong(panel->recapText().count(QLatin1Char('\n'))),
                app.clock.busy / 1e6, app.clock.longest / 1e6, qPrintable(app.clock.longestWhat), qlonglong(shownAt));
    // The diff view on its own, given the whole text at once.
    QPlainTextEdit diffView(&window);
    diffView.setLineWrapMode(QPlainTextEdit::NoWrap);
    diffView.show();
    const QString diff = panel->diffText();
    QElapsedTimer step;
    step.start();
    diffView.setPlainText(diff);
    QCoreApplication::processEvents();
    const double plainMs = step.nsecsElapsed() / 1e6;
    const qsizetype files = diff.count(QStringLiteral("diff --git "));
    const bool sameLines = diffView.document()->blockCount() == diffDocument->blockCount();
    std::printf("review_panel: a plain view given the whole diff at once %.1f ms (reference)\n", plainMs);
    std::printf("review_panel: check: %lld of 5000 files in the diff; %d lines in the panel's diff view, %d in the plain "
                "view%s\n",
                static_cast<long long>(files), diffDocument->blockCount(), diffView.document()->blockCount(),
                files == 5000 && sameLines ? "" : "  CHECK FAILED");
    return files == 5000 && sameLines ? 0 : 1;
}
