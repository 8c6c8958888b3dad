// The recap's disclosure title and its coloured summary. Runs of plain text only: a path
// or a commit subject is never read as markup.

#include "QRVNDiffReviewPanel.h"

#include "Theme.h"

#include <QFontDatabase>
#include <QTextCharFormat>
#include <QTextCursor>

namespace {

void run(QTextCursor &cursor, const QString &text, const QColor &colour, QFont::Weight weight = QFont::Normal)
{
    QTextCharFormat format;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11);
    font.setWeight(weight);
    format.setFont(font);
    format.setForeground(colour);
    cursor.insertText(text, format);
}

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

QString lastComponent(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

QString QRVNDiffReviewPanel::recapTitle(bool expanded, const std::optional<DiffRecap> &recap)
{
    const QString arrow = expanded ? QStringLiteral("▾") : QStringLiteral("▸");
    return arrow + (recap ? QStringLiteral(" Recap — ") + recap->headline() : QStringLiteral(" Recap — loading…"));
}

void QRVNDiffReviewPanel::renderRecap(const DiffRecap &recap, QTextCursor &cursor)
{
    if (recap.files.isEmpty() && recap.commits.isEmpty()) {
        run(cursor, QStringLiteral("(no committed changes vs base)"), Theme::text3());
        return;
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
    for (const DiffRecap::DirectoryGroup &group : recap.fileMap()) {
        run(cursor, QStringLiteral("\n\n") + group.directory, Theme::text3());
        for (const DiffRecap::FileChange &file : group.files) {
            run(cursor, QStringLiteral("\n  ") + file.status + QStringLiteral("  "), statusColour(file.status));
            const QString name = file.oldPath ? lastComponent(*file.oldPath) + QStringLiteral(" → ")
                                                    + lastComponent(file.path)
                                              : lastComponent(file.path);
            run(cursor, name, Theme::text1());
            if (!file.insertions && !file.deletions) {
                run(cursor, QStringLiteral("  bin"), Theme::text3());
            } else {
                run(cursor, QStringLiteral("  +") + QString::number(file.insertions.value_or(0)), Theme::green());
                run(cursor, QStringLiteral(" −") + QString::number(file.deletions.value_or(0)), Theme::red());
            }
        }
    }
    run(cursor, QStringLiteral("\n\nCommits (") + QString::number(recap.commits.size()) + QLatin1Char(')'),
        Theme::text3());
    for (const QString &line : recap.commits) {
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        run(cursor, QStringLiteral("\n  ") + (space < 0 ? line : line.left(space)), Theme::cyan());
        if (space >= 0)
            run(cursor, line.mid(space), Theme::text1());
    }
}
