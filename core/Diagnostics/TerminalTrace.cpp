#include "TerminalTrace.h"

#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kRotateBytes = 16 * 1024 * 1024;
constexpr qsizetype kTextBudget = 80;

std::mutex g_lock;
QHash<QUuid, int> g_handles; // open trace file per session
QHash<QUuid, qint64> g_sizes;

QString diagDir()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/diag");
}

double uptimeSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The shortest text that reads back as the same double, always with a fraction or an
// exponent: 12.5, 3.0, 1e+16.
QString shortestDouble(double value)
{
    QString s = QString::number(value, 'g', QLocale::FloatingPointShortest);
    bool digitsOnly = true;
    for (QChar c : std::as_const(s))
        digitsOnly = digitsOnly && (c.isDigit() || c == QLatin1Char('-'));
    if (digitsOnly)
        s += QStringLiteral(".0");
    return s;
}

QString ticketList(const QList<qint64> &tickets)
{
    QStringList parts;
    for (qint64 t : tickets)
        parts << QString::number(t);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + PTYTraceCodec::escape(text.toUtf8()) + QLatin1Char('"');
}

// A queued text as the QUEUE lines show it: only its size while the terminal's echo is
// off, as for the OUT lines of the same bytes.
QString queuedText(const QString &text, bool echoOff)
{
    if (echoOff)
        return QStringLiteral("<echo off: %1 bytes not recorded>").arg(text.toUtf8().size());
    return quoted(text);
}

int handleLocked(const QUuid &sessionID)
{
    const auto it = g_handles.constFind(sessionID);
    if (it != g_handles.constEnd())
        return *it;
    const QString path = PTYTrace::logPath(sessionID);
    const QString dir = QFileInfo(path).path();
    // The folder is shared with the diagnostics store; traces hold typed text, so the
    // folder and files stay private however they came to exist.
    if (AtomicFile::makeDirs(dir, 0700))
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    const RegularFile::Opened opened = RegularFile::open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (opened.refused && Diag::shouldLog(QStringLiteral("unsafe_file_refused:") + path, 3600,
                                          QDateTime::currentDateTimeUtc()))
        Diag::logRefusedFile(path, QStringLiteral("Trace"));
    if (!opened.isOpen())
        return -1;
    const int fd = opened.fd;
    ::fchmod(fd, 0600);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    g_sizes.insert(sessionID, end < 0 ? 0 : qint64(end));
    g_handles.insert(sessionID, fd);
    return fd;
}

// Closes the session's open file, if it has one; its next line opens it again.
bool closeLocked(const QUuid &sessionID)
{
    const auto it = g_handles.find(sessionID);
    if (it == g_handles.end())
        return false;
    const int fd = *it;
    g_handles.erase(it);
    g_sizes.remove(sessionID);
    ::close(fd);
    return true;
}

void rotateLocked(const QUuid &sessionID)
{
    if (!closeLocked(sessionID))
        return;
    const QByteArray path = QFile::encodeName(PTYTrace::logPath(sessionID));
    const QByteArray rotated = path + ".1";
    ::unlink(rotated.constData());
    ::rename(path.constData(), rotated.constData());
}

void writeRecord(const QUuid &sessionID, const QString &tag, const QString &text)
{
    if (!PTYTrace::isEnabled())
        return;
    const QByteArray line = (QString::asprintf("%.4f ", uptimeSeconds()) + tag + QLatin1Char(' ')
                             + text + QLatin1Char('\n'))
                                .toUtf8();
    std::lock_guard lock(g_lock);
    const int fd = handleLocked(sessionID);
    if (fd < 0)
        return;
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const qint64 size = g_sizes.value(sessionID, 0) + done;
    g_sizes.insert(sessionID, size);
    if (size >= kRotateBytes)
        rotateLocked(sessionID);
}
}

void PTYTrace::record(const QUuid &sessionID, const QString &tag, const QString &text)
{
    writeRecord(sessionID, tag, text);
}

void PTYTrace::close(const QUuid &sessionID)
{
    if (!PTYTrace::isEnabled())
        return;
    std::lock_guard lock(g_lock);
    closeLocked(sessionID);
}

QString PTYTraceCodec::escape(QByteArrayView bytes)
{
    QString out;
    QByteArray pending;
    auto flush = [&] {
        if (!pending.isEmpty())
            out += QString::fromUtf8(pending);
        pending.clear();
    };
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        const char *named = b == 9 ? "\\t" : b == 10 ? "\\n" : b == 13 ? "\\r" : b == 27 ? "\\x1b"
                                             : b == 92 ? "\\\\" : nullptr;
        if (named) {
            flush();
            out += QLatin1String(named);
        } else if (b < 32 || b == 127) {
            flush();
            out += QString::asprintf("\\x%02x", b);
        } else {
            pending.append(ch);
        }
    }
    flush();
    return out;
}

qsizetype PTYTraceChunk::controlSequenceEnd(QByteArrayView bytes, qsizetype from)
{
    const qsizetype n = bytes.size();
    if (from + 1 >= n)
        return n;
    const auto c = static_cast<unsigned char>(bytes[from + 1]);
    if (c < 'P' || c > '_')
        return from + 2;
    if (c == '[') {
        for (qsizetype i = from + 2; i < n; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b >= 64 && b <= 126)
                return i + 1;
        }
        return n;
    }
    if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
        for (qsizetype i = from + 2; i < n; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 7 || (b == '\\' && bytes[i - 1] == 27))
                return i + 1;
        }
        return n;
    }
    return from + 2;
}

QList<PTYTraceChunk::Piece> PTYTraceChunk::split(QByteArrayView bytes)
{
    QList<Piece> pieces;
    QByteArray run;
    qsizetype i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != 27) {
            run.append(bytes[i++]);
            continue;
        }
        if (!run.isEmpty())
            pieces.append({Piece::Kind::text, std::exchange(run, {})});
        const qsizetype end = controlSequenceEnd(bytes, i);
        pieces.append({Piece::Kind::control, bytes.sliced(i, end - i).toByteArray()});
        i = end;
    }
    if (!run.isEmpty())
        pieces.append({Piece::Kind::text, run});
    return pieces;
}

QString PTYTraceChunk::formatIncoming(QByteArrayView bytes)
{
    QStringList parts;
    qsizetype budget = kTextBudget;
    qsizetype textBytes = 0;
    for (const Piece &piece : split(bytes)) {
        if (piece.kind == Piece::Kind::control) {
            parts << PTYTraceCodec::escape(piece.bytes);
            continue;
        }
        textBytes += piece.bytes.size();
        if (budget > 0) {
            const qsizetype take = std::min(piece.bytes.size(), budget);
            parts << PTYTraceCodec::escape(QByteArrayView(piece.bytes).first(take));
            budget -= take;
        }
    }
    if (textBytes > kTextBudget)
        parts << QStringLiteral("…(+%1B text)").arg(textBytes - kTextBudget);
    return parts.join(QLatin1Char(' '));
}

bool PTYTrace::enabledFor(bool traceVariableSet, bool localDevBuild)
{
    return traceVariableSet || localDevBuild;
}

bool PTYTrace::isEnabled()
{
    static const bool enabled = enabledFor(qEnvironmentVariableIsSet("QRVN_PTY_TRACE"),
                                           ProductIdentity::isLocalDevBuild());
    return enabled;
}

QString PTYTrace::logPath(const QUuid &sessionID)
{
    return diagDir() + QStringLiteral("/pty-") + sessionID.toString(QUuid::WithoutBraces).toUpper()
           + QStringLiteral(".log");
}

void PTYTrace::incoming(const QUuid &sessionID, QByteArrayView bytes)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("IN"),
           QStringLiteral("bytes=%1 ").arg(bytes.size()) + PTYTraceChunk::formatIncoming(bytes));
}

void PTYTrace::out(const QUuid &sessionID, QByteArrayView bytes, bool echoOff)
{
    if (!isEnabled())
        return;
    // With echo off the owner is typing something meant to stay unseen: a password.
    writeRecord(sessionID, QStringLiteral("OUT"),
           QStringLiteral("bytes=%1 ").arg(bytes.size())
               + (echoOff ? QStringLiteral("<echo off: not recorded>") : PTYTraceCodec::escape(bytes)));
}

void PTYTrace::resize(const QUuid &sessionID, int cols, int rows)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("RESIZE"), QStringLiteral("cols=%1 rows=%2").arg(cols).arg(rows));
}

void PTYTrace::statusFile(const QUuid &sessionID, const std::optional<QString> &modelID,
                          std::optional<double> contextUsedPercent, std::optional<double> costUSD)
{
    if (!isEnabled())
        return;
    const QString nil = QStringLiteral("nil");
    writeRecord(sessionID, QStringLiteral("STATUSFILE"),
           QStringLiteral("model=") + modelID.value_or(nil) + QStringLiteral(" ctx%=")
               + (contextUsedPercent ? shortestDouble(*contextUsedPercent) : nil) + QStringLiteral(" cost=")
               + (costUSD ? shortestDouble(*costUSD) : nil));
}

void PTYTrace::model(const QUuid &sessionID, const QString &from, const QString &to)
{
    if (!isEnabled())
        return;
    const QString none = QStringLiteral("(none)");
    writeRecord(sessionID, QStringLiteral("MODEL"),
           (from.isEmpty() ? none : from) + QStringLiteral(" -> ") + (to.isEmpty() ? none : to));
}

void PTYTrace::state(const QUuid &sessionID, const QString &from, const QString &to)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("STATE"), from + QStringLiteral(" -> ") + to);
}

void PTYTrace::queueWrite(const QUuid &sessionID, qint64 ticket, const QString &text, bool echoOff)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("QUEUE"),
           QStringLiteral("write ticket=%1 text=").arg(ticket) + queuedText(text, echoOff));
}

void PTYTrace::queueHeld(const QUuid &sessionID, qint64 ticket, const QString &text, bool echoOff)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("QUEUE"),
           QStringLiteral("held ticket=%1 text=").arg(ticket) + queuedText(text, echoOff));
}

void PTYTrace::queueRelease(const QUuid &sessionID, const QString &reason, const QList<qint64> &tickets)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("QUEUE"),
           QStringLiteral("release reason=") + reason + QStringLiteral(" tickets=") + ticketList(tickets));
}

void PTYTrace::queueDrain(const QUuid &sessionID, const QList<qint64> &tickets)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("QUEUE"), QStringLiteral("drain tickets=") + ticketList(tickets));
}

void PTYTrace::screen(const QUuid &sessionID, double afterSeconds, const QString &text)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("SCREEN"),
           QLatin1Char('+') + shortestDouble(afterSeconds) + QStringLiteral("s ") + quoted(text));
}

void PTYTrace::screensSoon(QObject *context, const QUuid &sessionID, std::function<QString()> read)
{
    if (!isEnabled() || !context || !read)
        return;
    for (const double after : {0.2, 2.0, 5.0}) {
        QTimer::singleShot(qRound(after * 1000), context,
                           [sessionID, after, read] { screen(sessionID, after, read()); });
    }
}

void PTYTrace::screenAt(const QUuid &sessionID, const QString &state, const QString &text)
{
    if (!isEnabled())
        return;
    writeRecord(sessionID, QStringLiteral("SCREEN"), QStringLiteral("at=") + state + QLatin1Char(' ') + quoted(text));
}

void PTYTrace::send(const QUuid &sessionID, const QString &event, qint64 ticket, const QString &detail)
{
    if (!isEnabled())
        return;
    QString text = event + QStringLiteral(" ticket=") + QString::number(ticket);
    if (!detail.isEmpty())
        text += QLatin1Char(' ') + detail;
    writeRecord(sessionID, QStringLiteral("SEND"), text);
}

QStringList PTYTrace::pruneOldLogs(const QDateTime &now, double maxAgeSeconds)
{
    if (!isEnabled())
        return {};
    QDir dir(diagDir());
    if (!dir.exists())
        return {};
    QStringList deleted;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!name.startsWith(QLatin1String("pty-")) || !name.contains(QLatin1String(".log")))
            continue;
        const QFileInfo info(dir.filePath(name));
        const QDateTime modified = info.lastModified();
        if (!modified.isValid())
            continue;
        if (double(modified.msecsTo(now)) / 1000.0 > maxAgeSeconds && QFile::remove(info.filePath()))
            deleted << name;
    }
    deleted.sort();
    return deleted;
}
