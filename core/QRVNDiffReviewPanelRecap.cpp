// The recap's disclosure title and its coloured summary. Runs of plain text only: a path
// or a commit subject is never read as markup, and its control characters show as escapes.

#include "QRVNDiffReviewPanel.h"
#include "TextControls.h"

#include "Theme.h"
#include "WindowText.h"

#include <QFontDatabase>
#include <QTextCharFormat>
#include <QTextCursor>

#include <limits>
#include <memory>

namespace {

// One font for every run of a recap: asking the font database per run is what made a
// long recap slow to write.
struct RunWriter
{
    // Looked up once per writer; since the writer lives in the shared progress, a recap written
    // over many slices still asks the font database a single time.
    QFont regular = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    RunWriter() { regular.setPointSizeF(11); }

    void operator()(QTextCursor &cursor, const QString &text, const QColor &colour,
                    QFont::Weight weight = QFont::Normal) const
    {
        // Each run carries its own complete format, so it does not take on the colour of the run
        // before it. The weight goes on a copy of the font, so a medium run leaves the next one
        // regular.
        QTextCharFormat format;
        QFont font = regular;
        font.setWeight(weight);
        format.setFont(font);
        format.setForeground(colour);
        // A line feed in the text starts a new block in the document, which is how the callers'
        // leading "\n" breaks lines.
        cursor.insertText(text, format);
    }
};

// Exact match on the letter: whatever is not A, D, R or C, such as "M", gets yellow.
const QColor &statusColour(const QString &status)
{
    if (status == QLatin1String("A"))
        return Theme::green();
    if (status == QLatin1String("D"))
        return Theme::red();
    if (status == QLatin1String("R") || status == QLatin1String("C"))
        return Theme::cyan();
    return Theme::yellow();
}

// Cuts after the last slash, then escapes: "core/a.cpp" gives "a.cpp", and a path without a slash
// comes back whole.
QString lastComponent(const QString &path)
{
    return TextControls::escaped(path.section(QLatin1Char('/'), -1), TextControls::Backslashes::doubled);
}

} // namespace

QString QRVNDiffReviewPanel::recapTitle(bool expanded, const std::optional<DiffRecap> &recap)
{
    const QString arrow = expanded ? QStringLiteral("▾") : QStringLiteral("▸");
    return arrow + (recap ? QStringLiteral(" Recap — ") + recap->headline() : QStringLiteral(" Recap — loading…"));
}

void QRVNDiffReviewPanel::renderRecap(const DiffRecap &recap, QTextCursor &cursor)
{
    // Goes through the same writer as the sliced fill, so both ways produce identical text. With
    // this budget a single pass normally finishes.
    const RecapWriter write = recapWriter(recap);
    while (!write(cursor, std::numeric_limits<int>::max())) {
    }
}

// The returned function holds its own copy of the recap, so the argument may go away between
// slices. Copies of the function share one position through the pointer; writing the recap again
// from the start takes a new writer. Stop calling once it has returned true: for an empty recap, a
// further call would append a commits heading.
QRVNDiffReviewPanel::RecapWriter QRVNDiffReviewPanel::recapWriter(const DiffRecap &recap)
{
    // Where the writing stands: the head (breakdown and warning), then file by file, then
    // the commits.
    struct Progress
    {
        RunWriter run;
        DiffRecap recap;
        QList<DiffRecap::DirectoryGroup> groups;
        bool headDone = false;
        qsizetype group = 0;
        qsizetype file = -1; // -1 until the group's folder is written
        qsizetype commit = -1; // -1 until the commits heading is written
    };
    auto at = std::make_shared<Progress>();
    at->recap = recap;
    at->groups = recap.fileMap();
    return [at](QTextCursor &cursor, int entries) {
        const RunWriter &run = at->run;
        const DiffRecap &recap = at->recap;
        if (!at->headDone) {
            at->headDone = true;
            if (recap.files.isEmpty() && recap.commits.isEmpty()) {
                run(cursor, QStringLiteral("(no committed changes vs base)"), Theme::text3());
                return true;
            }
            bool first = true;
            for (const DiffRecap::CategoryStat &row : recap.breakdown()) {
                if (!first)
                    run(cursor, QStringLiteral("   "), Theme::text3());
                first = false;
                run(cursor, DiffRecap::toString(row.category), Theme::text1(), QFont::Medium);
                run(cursor, QStringLiteral(" ") + QString::number(row.fileCount), Theme::text2());
                run(cursor, QStringLiteral("  +") + QString::number(row.insertions), Theme::green());
                run(cursor, QStringLiteral(" −") + QString::number(row.deletions), Theme::red());
            }
            if (recap.hasSourceWithoutTests())
                run(cursor, QStringLiteral("\n⚠ source changes without test changes"), Theme::yellow());
        }
        // Moving to the next group resets the file index, so that its folder gets written. A
        // return from inside the loop skips this step, and the next call resumes in the same
        // group.
        for (; at->group < at->groups.size(); ++at->group, at->file = -1) {
            const DiffRecap::DirectoryGroup &group = at->groups.at(at->group);
            if (at->file < 0) {
                run(cursor, QStringLiteral("\n\n") + TextControls::escaped(group.directory, TextControls::Backslashes::doubled), Theme::text3());
                at->file = 0;
            }
            for (; at->file < group.files.size(); ++at->file) {
                // Tested before writing, so false means an entry is still waiting. With a budget
                // of 2 and three files, files 0 and 1 are written and the index stays at 2 for the
                // next call. Headings cost nothing, so a budget of 0 would never get past the
                // first entry.
                if (entries-- <= 0)
                    return false;
                const DiffRecap::FileChange &file = group.files.at(at->file);
                run(cursor, QStringLiteral("\n  ") + file.status + QStringLiteral("  "), statusColour(file.status));
                const QString name = file.oldPath ? lastComponent(*file.oldPath) + QStringLiteral(" → ")
                                                        + lastComponent(file.path)
                                                  : lastComponent(file.path);
                run(cursor, name, Theme::text1());
                // Only a file with neither count is shown as binary; if just one is absent, it
                // reads as 0.
                if (!file.insertions && !file.deletions) {
                    run(cursor, QStringLiteral("  bin"), Theme::text3());
                } else {
                    run(cursor, QStringLiteral("  +") + QString::number(file.insertions.value_or(0)), Theme::green());
                    run(cursor, QStringLiteral(" −") + QString::number(file.deletions.value_or(0)), Theme::red());
                }
            }
        }
        if (at->commit < 0) {
            run(cursor, QStringLiteral("\n\nCommits (") + QString::number(recap.commits.size()) + QLatin1Char(')'),
                Theme::text3());
            at->commit = 0;
        }
        // Files and commits draw on the same budget: of 5 entries, 3 spent on files leave 2 for
        // commits.
        for (; at->commit < recap.commits.size(); ++at->commit) {
            if (entries-- <= 0)
                return false;
            const QString line = TextControls::escaped(recap.commits.at(at->commit));
            // "abc123 Fix crash" splits at 6 into a cyan "abc123" and " Fix crash", which keeps
            // its space. A line without a space is all cyan.
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            run(cursor, QStringLiteral("\n  ") + (space < 0 ? line : line.left(space)), Theme::cyan());
            if (space >= 0)
                run(cursor, line.mid(space), Theme::text1());
        }
        return true;
    };
}
