#include "Host/GitStatusSummary.h"

#include <QStringList>

QString GitStatusSummary::sidebarDetail() const
{
    QStringList parts;
    if (ahead >= 1)
        parts << QStringLiteral("↑") + QString::number(ahead);
    if (behind >= 1)
        parts << QStringLiteral("↓") + QString::number(behind);
    const int changed = staged + modified + untracked + conflicted;
    if (changed >= 1)
        parts << QStringLiteral("±") + QString::number(changed);
    return parts.isEmpty() ? QStringLiteral("git") : parts.join(QLatin1Char(' '));
}

QString GitStatusSummary::tooltip() const
{
    if (!isRepo)
        return QStringLiteral("not a git repository");
    QStringList lines;
    QString head = branch.value_or(QStringLiteral("detached HEAD"));
    if (upstream)
        head += QStringLiteral(" → ") + *upstream;
    lines << head;
    if (upstream)
        lines << QString::number(ahead) + QStringLiteral(" ahead, ") + QString::number(behind) + QStringLiteral(" behind");
    if (staged + modified + untracked + conflicted == 0) {
        lines << QStringLiteral("clean");
    } else {
        QString counts = QString::number(staged) + QStringLiteral(" staged, ") + QString::number(modified)
            + QStringLiteral(" modified, ") + QString::number(untracked) + QStringLiteral(" untracked");
        if (conflicted >= 1)
            counts += QStringLiteral(", ") + QString::number(conflicted) + QStringLiteral(" conflicted");
        lines << counts;
    }
    return lines.join(QLatin1Char('\n'));
}

QString GitStatusSummary::description() const
{
    return QStringLiteral("GitStatusSummary(isRepo: %1, branch: %2, ahead: %3, behind: %4, staged: %5, "
                          "modified: %6, untracked: %7, conflicted: %8, upstream: %9)")
        .arg(isRepo ? QStringLiteral("true") : QStringLiteral("false"),
             branch ? QStringLiteral("\"") + *branch + QStringLiteral("\"") : QStringLiteral("nil"))
        .arg(ahead)
        .arg(behind)
        .arg(staged)
        .arg(modified)
        .arg(untracked)
        .arg(conflicted)
        .arg(upstream ? QStringLiteral("\"") + *upstream + QStringLiteral("\"") : QStringLiteral("nil"));
}
