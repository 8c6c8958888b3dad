/*
 * Builds the texts of a crash report purely from the values passed in: no file is read here, and
 * the only thing kept between calls is a constant list of prefixes. context() joins the marker,
 * the uptime and the report heads into sections, taking the heads as the caller prepared them.
 * hangHead() picks the telling lines out of a hang report and leaves the final cut to
 * firstLines().
 */
#include "Diagnostics/CrashReportContent.h"

#include <cmath>

namespace CrashReportContent {

QString iso(const QDateTime &date)
{
    return date.toUTC().toString(Qt::ISODate);
}

const QStringList &hangHeaderFieldPrefixes()
{
    // Built on first use and kept for the life of the process, so the returned reference stays
    // valid.
    static const QStringList prefixes {
        QStringLiteral("Process:"), QStringLiteral("Path:"),       QStringLiteral("Identifier:"),
        QStringLiteral("Version:"), QStringLiteral("Event:"),      QStringLiteral("Duration:"),
        QStringLiteral("OS Version:"), QStringLiteral("Report Version:")};
    return prefixes;
}

QString firstLines(const QString &text, int maxLines)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    // Zero or a negative maxLines gives an empty string. Text ending in a newline has an empty
    // last line that counts: "a\nb\n" is three lines, and cut to two it becomes "a\nb".
    if (lines.size() > maxLines)
        lines.resize(std::max(maxLines, 0));
    return lines.join(QLatin1Char('\n'));
}

QString cutLongLines(const QString &text, int maxCharacters)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.size() <= maxCharacters)
            continue;
        // Counts UTF-16 units and needs a maxCharacters of at least 1, as end - 1 is used as an
        // index. With 1000, a line of 1001 units keeps 1000 and gains the ellipsis, or keeps 999
        // if the cut would split a pair.
        qsizetype end = maxCharacters;
        // Never half of a surrogate pair.
        if (line.at(end - 1).isHighSurrogate())
            --end;
        line = line.left(end) + QChar(0x2026);
    }
    return lines.join(QLatin1Char('\n'));
}

QString hangHead(const QString &text, int maxLines)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList header;
    QStringList mainThread;
    QStringList softLimit;
    const QString heading = QString::fromLatin1(hangMainThreadStackHeading);
    const QString marker = QString::fromLatin1(hangSoftLimitMarker);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        // Prefixes are looked for on every line, not just at the top, and matches keep the order
        // of the text, not that of the prefix list.
        for (const QString &prefix : hangHeaderFieldPrefixes()) {
            if (line.startsWith(prefix)) {
                header << line;
                break;
            }
        }
        // Only the first heading opens the stack, which runs to the next blank line or the end of
        // the text. The inner loop leaves i alone, so the stack's lines are still tested for
        // prefixes and the marker.
        if (mainThread.isEmpty() && line.contains(heading)) {
            mainThread << line;
            for (qsizetype j = i + 1; j < lines.size(); ++j) {
                const QString &next = lines.at(j);
                bool blank = true;
                for (QChar c : next) {
                    if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) {
                        blank = false;
                        break;
                    }
                }
                if (blank)
                    break;
                mainThread << next;
            }
        }
        if (line.contains(marker))
            softLimit << line;
    }
    QStringList groups;
    for (const QStringList *group : {&header, &mainThread, &softLimit}) {
        if (!group->isEmpty())
            groups << group->join(QLatin1Char('\n'));
    }
    // The empty lines between groups count too: 8 header lines and a stack of 30, cut to 20, leave
    // the header, one empty line and 11 lines of stack.
    return firstLines(groups.join(QStringLiteral("\n\n")), maxLines);
}

QString message(const std::optional<CrashMarker> &marker)
{
    // The product word is fixed: a report names the product, not the flavour.
    const QString name = marker ? QStringLiteral("Quorvane %1 (build %2)").arg(marker->version, marker->build)
                                : QStringLiteral("Quorvane");
    return QStringLiteral("[crash] ") + name + QStringLiteral(" exited abnormally on the previous run");
}

QString formatUptime(double seconds)
{
    // Rounded before the units are split, so 59.6 seconds become "1m 0s" and not "60s". From an
    // hour up the seconds are dropped: 7325 gives "2h 2m".
    const double rounded = std::round(seconds); // halves away from zero
    const qint64 t = rounded < 0 ? 0 : qint64(rounded);
    if (t >= 3600)
        return QStringLiteral("%1h %2m").arg(t / 3600).arg((t % 3600) / 60);
    if (t % 3600 >= 60)
        return QStringLiteral("%1m %2s").arg(t / 60).arg(t % 60);
    return QStringLiteral("%1s").arg(t);
}

QString context(const std::optional<CrashMarker> &marker, std::optional<double> uptime,
                const std::optional<QString> &ipsReportName, const std::optional<QString> &ipsReportHead,
                const std::optional<QString> &hangReportName, const std::optional<QString> &hangReportHead)
{
    QStringList sections;
    if (marker)
        sections << QStringLiteral("Previous run: Quorvane %1 (build %2)\nStarted: %3")
                        .arg(marker->version, marker->build, iso(marker->startedAt));
    else
        sections << QStringLiteral("Previous run: version unknown (marker file was unreadable)");
    sections << QStringLiteral("Uptime before crash: ") + (uptime ? formatUptime(*uptime) : QStringLiteral("unknown"));
    bool anyReport = false;
    if (ipsReportName && ipsReportHead && !ipsReportHead->isEmpty()) {
        // All values go in through one arg() call, which replaces the markers in a single pass.
        // With chained calls, a "%1" inside the report's own text would be taken for a marker.
        sections << QStringLiteral("Crash report %1 (first %2 lines):\n%3")
                        .arg(*ipsReportName, QString::number(crashReportHeadLines), *ipsReportHead);
        anyReport = true;
    }
    if (hangReportName && hangReportHead && !hangReportHead->isEmpty()) {
        sections << QStringLiteral("Hang report %1 (key sections):\n%2").arg(*hangReportName, *hangReportHead);
        anyReport = true;
    }
    // Also reached when a report was named but its head is missing or empty, since such a report
    // adds no section.
    if (!anyReport)
        sections << QStringLiteral("No .ips or .hang diagnostic report found (typical for SIGKILL/SIGPIPE terminations).");
    return sections.join(QStringLiteral("\n\n"));
}
}
