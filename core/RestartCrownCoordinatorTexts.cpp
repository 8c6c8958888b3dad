// The coordinator's wording of elapsed times and brief issues, its reading of the brief
// file and the cancel it types into the crown, kept free of widgets so that host mode
// drives its own restarts with them.

#include "RestartCrownCoordinator.h"

#include "Session.h"

#include <QFile>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Drops the fraction and picks one of three forms: seconds alone under a minute, minutes and
// seconds under ten minutes, whole minutes from 600 on. So 125.9 reads "2м 5с", 599 reads "9м 59с"
// and 600 reads "10м".
QString RestartCrownCoordinator::formatElapsed(double seconds)
{
    // Converting NaN or infinity to an integer is undefined, so both count as 0; a negative value
    // is raised to 0 in the branch below.
    const qint64 t = std::isfinite(seconds) ? qint64(seconds) : 0;
    if (t < 60)
        return QString::number(std::max<qint64>(t, 0)) + QStringLiteral("с");
    if (t < 600)
        return QString::number(t / 60) + QStringLiteral("м ") + QString::number(t % 60) + QStringLiteral("с");
    return QString::number(t / 60) + QStringLiteral("м");
}

QString RestartCrownCoordinator::describe(const QList<RestartCrown::BriefIssue> &issues)
{
    using Kind = RestartCrown::BriefIssue::Kind;
    QStringList texts;
    for (const RestartCrown::BriefIssue &issue : issues) {
        switch (issue.kind) {
        case Kind::tooLong:
            texts << QStringLiteral("Бриф длинный (") + QString::number(issue.lines)
                         + QStringLiteral(" строк): такой вымоет первым же компактом.");
            break;
        case Kind::missingSections:
            texts << QStringLiteral("Нет разделов: ") + issue.missingTitles.join(QStringLiteral(", ")) + QStringLiteral(".");
            break;
        case Kind::empty:
            texts << QStringLiteral("Бриф пуст — новая корона стартует без контекста.");
            break;
        case Kind::missing:
            texts << QStringLiteral("Бриф не записан — новая корона стартует без контекста.");
            break;
        }
    }
    // The texts keep the order of the issues; an empty list gives an empty string.
    return texts.join(QLatin1Char(' '));
}

std::optional<QDateTime> RestartCrownCoordinator::modificationDate(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // Nanoseconds are cut to whole milliseconds: 123456789 adds 123.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
}

std::optional<QString> RestartCrownCoordinator::readBrief(const QString &path)
{
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, O_NOFOLLOW fails when the
    // path's last part is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // The type is asked of the open descriptor, not the path, so it describes the very file that
    // is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // An error midway discards what was read so far: the caller gets no brief rather than half
        // of one.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    // An empty file gives an empty string, which callers can tell from the missing value of an
    // unreadable one.
    return QString::fromUtf8(bytes);
}

void RestartCrownCoordinator::callOff(Session *crown, const std::optional<qint64> &heldWrapUp)
{
    if (!crown || crown->state() == SessionState::exited)
        return;
    // The result is not needed: if the queue has already let the wrap-up go, the cancel line still
    // follows it.
    if (heldWrapUp)
        crown->withdrawHeld(*heldWrapUp);
    crown->sendText(QStringLiteral("[quorvane] перезапуск короны отменён — продолжаем работу."), true);
}
