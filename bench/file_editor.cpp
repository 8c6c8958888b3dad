// The file editor on an 8 MiB C++ file: reading and decoding, the full colouring, the
// text view taking the text and its colours, the whole load as the owner sees it (from
// the tab opening to coloured text), and one deferred pass after an edit (the visible
// lines only, as the text is longer than the editor colours whole). Prints ms per step.

#include "BenchHome.h"
#include "CppSample.h"
#include "FileEditorHighlighter.h"
#include "FileEditorText.h"
#include "QRVNFileEditor.h"
#include "QRVNSyntaxHighlighter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>

#include <cstdio>

namespace {
qsizetype kBytes = 8 * 1024 * 1024;

QByteArray source()
{
    const QByteArray block = cppSampleBlock().toUtf8();
    QByteArray text;
    text.reserve(kBytes + block.size());
    for (int i = 0; text.size() < kBytes; ++i)
        text += QByteArray(block).replace("%N", QByteArray::number(i));
    text.truncate(kBytes);
    return text;
}

double msSince(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e6;
}
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1)
        kBytes = qsizetype(QByteArray(argv[1]).toDouble() * 1024 * 1024); // for a quicker look
    BenchHome home;
    QApplication app(argc, argv);
    const QString path = home.home.path() + QStringLiteral("/widgets.cpp");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(source()) != kBytes) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }

    QElapsedTimer clock;
    clock.start();
    const FileEditorText::Loaded loaded = FileEditorText::read(path);
    const double readMs = msSince(clock);
    clock.restart();
    const QRVNSyntaxHighlighter::Highlighted coloured = QRVNSyntaxHighlighter::highlight(loaded.text, path, 13);
    const double colourMs = msSince(clock);

    // What the main thread does with the worker's result.
    {
        QPlainTextEdit view;
        auto *highlighter = new FileEditorHighlighter(view.document());
        view.resize(900, 700);
        view.show();
        clock.restart();
        view.setPlainText(loaded.text);
        const double textMs = msSince(clock);
        clock.restart();
        highlighter->colourAll(coloured.runs);
        highlighter->applyTo(view.cursorForPosition(QPoint(0, 0)).block(),
                             view.cursorForPosition(QPoint(0, view.viewport()->height() - 1)).block());
        const double applyMs = msSince(clock);
        clock.restart();
        highlighter->rehighlight();
        const double everyBlockMs = msSince(clock);
        std::printf("%.1f MiB C++ (%lld UTF-16 units, %lld runs)\n", kBytes / 1048576.0, qlonglong(loaded.text.size()),
                    qlonglong(coloured.runs.size()));
        std::printf("  read and decode (worker):          %8.1f ms\n", readMs);
        std::printf("  full colouring (worker):           %8.1f ms\n", colourMs);
        std::printf("  text view takes the text (main):   %8.1f ms\n", textMs);
        std::printf("  colours put on the lines in view (main): %.1f ms (on every line it would be %.1f ms)\n",
                    applyMs, everyBlockMs);
    }

    QRVNFileEditor editor(path);
    editor.resize(900, 700);
    editor.show();
    clock.restart();
    // From the tab opening: the editor is already there, loading.
    QElapsedTimer whole;
    whole.start();
    while (editor.isLoading() && whole.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (editor.isLoading()) {
        std::fprintf(stderr, "the editor did not finish loading\n");
        return 1;
    }
    std::printf("  whole load in the editor (opening to coloured text): %.1f ms\n", msSince(whole));

    editor.textView()->moveCursor(QTextCursor::Start);
    editor.textView()->insertPlainText(QStringLiteral("int added = 1;\n"));
    const int rounds = 10;
    double best = 1e18;
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
        clock.restart();
        editor.rehighlightVisible();
        const double ms = msSince(clock);
        best = std::min(best, ms);
        total += ms;
    }
    std::printf("  one deferred pass (visible lines): best %.2f ms, mean %.2f ms\n", best, total / rounds);
    return 0;
}
