// Colouring time of the file editor's highlighter on 262,144 UTF-16 units, the most the
// editor colours in one go, of C++ and of Markdown. Prints ms per call (best and mean of
// several rounds) and the number of coloured runs.

#include "CppSample.h"
#include "QRVNSyntaxHighlighter.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>

namespace {
// Builds two texts of exactly kUnits UTF-16 units by repeating a numbered block, then times the
// highlighter on each. The text is made before time() is called, so building it is not measured.
// The file name passed along with each text differs too: widget.cpp for C++ and notes.md for
// Markdown.
constexpr qsizetype kUnits = 262144;

QString repeatedTo(const QString &block)
{
    QString text;
    text.reserve(kUnits + block.size());
    // Numbers each copy so that they differ: "# Section 0", then "# Section 1". The block must not
    // be empty, or the text never grows and the loop never ends. QString(block) is a copy because
    // replace() edits in place and would use up the placeholder.
    for (int i = 0; text.size() < kUnits; ++i)
        text += QString(block).replace(QLatin1String("%N"), QString::number(i));
    // The last copy usually overshoots, so the text may end in the middle of a block.
    text.truncate(kUnits);
    return text;
}

QString cppText()
{
    return repeatedTo(cppSampleBlock());
}

QString markdownText()
{
    return repeatedTo(QStringLiteral(
        "# Section %N\n\nSome **bold** text, *italic* words and _more_ of them, with `inline code` "
        "and a [link](https://example.com/%N) plus a bare https://example.org/page-%N address.\n\n"
        "- first item\n- second item with **weight**\n  1. nested number %N\n\n"
        "> quoted line\n> another\n\n```cpp\nint main() { return %N; }\n```\n\n"));
}

void time(const char *what, const QString &text, const QString &path)
{
    const int rounds = 10;
    // An untimed first call keeps one-time setup out of the rounds, and its run count is what they
    // are compared with.
    const auto warm = QRVNSyntaxHighlighter::highlight(text, path, 13);
    double best = 1e18;
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        const auto result = QRVNSyntaxHighlighter::highlight(text, path, 13);
        const double ms = clock.nsecsElapsed() / 1e6;
        best = std::min(best, ms);
        total += ms;
        // A mismatch is only reported on stderr; the timing goes on and the exit status stays 0.
        if (result.runs.size() != warm.runs.size())
            std::fprintf(stderr, "%s: runs differ between rounds\n", what);
    }
    std::printf("%-9s %lld UTF-16 units: best %.1f ms, mean %.1f ms, %lld runs\n", what, qlonglong(text.size()),
                best, total / rounds, qlonglong(warm.runs.size()));
}
}

int main(int argc, char **argv)
{
    // Must come before QGuiApplication, which picks its platform plugin when constructed; a value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    time("C++", cppText(), QStringLiteral("widget.cpp"));
    time("Markdown", markdownText(), QStringLiteral("notes.md"));
    return 0;
}
