/*
 * Renders the collected session facts as Markdown text. renderMarkdown is the way in: it splits
 * scratch files from the others, sorts the others by edit count and joins the blocks with blank
 * lines, handing each capped section its limit. The renderers only read the struct's fields and
 * their arguments, so they need no order of calls. A section with nothing to list is left out,
 * while the title and the metrics line are there even for an empty recap.
 */
#include "SessionRecap.h"

#include "TextControls.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {
// Starts the last line of a list cut at its cap; the number of entries left out follows directly,
// hence the trailing space.
const QString moreLine = QStringLiteral("- \u2026и ещё ");
const QString dash = QStringLiteral(" \u2014 ");

// Paths, slugs and subjects come from the transcript as the agent wrote them: a line
// break in one would start a line, or a section head, of its own in the recap the new
// crown takes as fact, and a direction mark would turn the text after it around.
QString pathText(const QString &path)
{
    return TextControls::escaped(path, TextControls::Backslashes::doubled);
}
}

// Rounds to whole seconds, then drops the seconds: 3725 gives 1 hour and 62 % 60 = 2 minutes, "1ч
// 2м", and 45 gives "0м". A negative span counts as zero.
QString SessionRecap::formatDuration(double seconds)
{
    const qint64 total = std::max<qint64>(0, qint64(std::llround(seconds)));
    const qint64 minutes = (total / 60) % 60;
    if (total >= 3600)
        return QString::number(total / 3600) + QStringLiteral("ч ") + QString::number(minutes) + QStringLiteral("м");
    return QString::number(minutes) + QStringLiteral("м");
}

QString SessionRecap::renderMetricsLine() const
{
    QStringList parts;
    // A span needs both ends, so with either one missing the duration is left out instead of shown
    // as zero.
    if (metrics.firstTimestamp && metrics.lastTimestamp) {
        const double span = double(metrics.firstTimestamp->msecsTo(*metrics.lastTimestamp)) / 1000.0;
        parts << QStringLiteral("длительность ") + formatDuration(span);
    }
    parts << QString::number(metrics.modelRequestCount) + QStringLiteral(" запросов к модели");
    // A zero peak is left out. Below 1000 the number is exact, from there on it is rounded to
    // thousands: 45600 becomes "46K".
    if (metrics.peakContextTokens >= 1) {
        parts << QStringLiteral("пик контекста ~")
                     + (metrics.peakContextTokens < 1000
                            ? QString::number(metrics.peakContextTokens)
                            : QString::asprintf("%.0fK", double(metrics.peakContextTokens) / 1000.0));
    }
    if (metrics.compactCount >= 1)
        parts << QString::number(metrics.compactCount) + QStringLiteral(" компакт(ов)");
    parts << QString::number(metrics.humanMessageCount) + QStringLiteral(" от человека / ")
                 + QString::number(metrics.backgroundNotificationCount) + QStringLiteral(" фоновых уведомлений");
    return QStringLiteral("**Метрики:** ") + parts.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// Expects `shown` already sorted and free of scratch files, and a cap that is not negative;
// renderMarkdown sees to both. The heading counts all of `shown`, not just the lines printed: 15
// files with a cap of 12 give "(15)", twelve bullets and a closing line for the other 3.
QString SessionRecap::renderFilesSection(const QList<EditedFile> &shown, qsizetype scratchCount, int cap) const
{
    QStringList lines{QStringLiteral("### Правленые файлы (") + QString::number(shown.size()) + QLatin1Char(')')};
    for (qsizetype i = 0; i < shown.size() && i < cap; ++i) {
        const EditedFile &f = shown.at(i);
        lines << QStringLiteral("- `") + pathText(f.path) + QLatin1Char('`') + dash
                     + (f.editCount == 1 ? QStringLiteral("1 правка")
                                         : QString::number(f.editCount) + QStringLiteral(" правок"));
    }
    if (shown.size() > cap)
        lines << moreLine + QString::number(shown.size() - cap) + QStringLiteral(" файл(ов)");
    if (scratchCount > 0)
        lines << QStringLiteral("- (+ ") + QString::number(scratchCount)
                     + QStringLiteral(" черновик(ов) во временных каталогах — не показаны)");
    return lines.join(QLatin1Char('\n'));
}

// Keeps the order of the list, so a cap drops the last commits and not the first.
QString SessionRecap::renderCommitsSection(int cap) const
{
    QStringList lines{QStringLiteral("### Коммиты (") + QString::number(commits.size()) + QLatin1Char(')')};
    for (qsizetype i = 0; i < commits.size() && i < cap; ++i)
        lines << QStringLiteral("- ") + TextControls::escaped(commits.at(i).subject);
    if (commits.size() > cap)
        lines << moreLine + QString::number(commits.size() - cap);
    return lines.join(QLatin1Char('\n'));
}

QString SessionRecap::renderHostsSection(int cap) const
{
    QList<RemoteHost> sorted = remoteHosts;
    // Sorts a copy, since the method is const. The stable sort leaves hosts with equal counts in
    // the order they were first seen.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RemoteHost &a, const RemoteHost &b) { return a.touchCount > b.touchCount; });
    QStringList lines{QStringLiteral("### Затронутые удалённые хосты")};
    for (qsizetype i = 0; i < sorted.size() && i < cap; ++i) {
        const RemoteHost &h = sorted.at(i);
        // The host goes in without escaping: the collector's isPlausibleHost admits only ASCII
        // letters, digits, "_", "-" and ".", so it cannot close the code span or break the line. A
        // host from another source would need escaping here.
        lines << QStringLiteral("- `") + h.host + QLatin1Char('`') + dash
                     + (h.touchCount == 1 ? QStringLiteral("1 обращение")
                                          : QString::number(h.touchCount) + QStringLiteral(" обращений"));
    }
    if (sorted.size() > cap)
        lines << moreLine + QString::number(sorted.size() - cap);
    return lines.join(QLatin1Char('\n'));
}

// Has no cap, unlike the other lists, and prints the slug without the note's path.
QString SessionRecap::renderMemoryNotesSection() const
{
    QStringList lines{QStringLiteral("### Записанные заметки памяти (") + QString::number(memoryNotes.size())
                      + QLatin1Char(')')};
    for (const MemoryNote &note : memoryNotes)
        lines << QStringLiteral("- ") + pathText(note.slug);
    return lines.join(QLatin1Char('\n'));
}

QString SessionRecap::renderMarkdown(int maxFiles, int maxHosts, int maxCommits) const
{
    QStringList blocks{QStringLiteral("## Выжимка сессии"), renderMetricsLine()};
    QList<EditedFile> shown;
    qsizetype scratch = 0;
    for (const EditedFile &f : editedFiles) {
        if (f.isScratch)
            ++scratch;
        else
            shown << f;
    }
    // Most edited first, so the cap cuts the files touched least; ties keep the order of the first
    // edit.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const EditedFile &a, const EditedFile &b) { return a.editCount > b.editCount; });
    // Scratch edits alone are enough for the section: it then has a heading with 0 and the line
    // that counts them.
    if (!shown.isEmpty() || scratch > 0)
        blocks << renderFilesSection(shown, scratch, std::max(0, maxFiles));
    if (!commits.isEmpty())
        blocks << renderCommitsSection(std::max(0, maxCommits));
    if (!remoteHosts.isEmpty())
        blocks << renderHostsSection(std::max(0, maxHosts));
    if (!memoryNotes.isEmpty())
        blocks << renderMemoryNotesSection();
    return blocks.join(QStringLiteral("\n\n"));
}
