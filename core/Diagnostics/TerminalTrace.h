#pragma once
// The per-session terminal trace: a developer's plain-text record of what passes through
// each session's pseudo-terminal and of the session events around it, one line per event
// in "diag/pty-<UUID>.log". On only when QRVN_PTY_TRACE is set or in a local development
// build; off, every call costs one flag test.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QDateTime;
class QObject;
class QUuid;

namespace PTYTraceCodec {
// Control bytes as "\t", "\n", "\r", "\x1b", "\\" or "\xNN"; everything else as UTF-8 text
// with invalid sequences as U+FFFD. No raw byte below 32 or 127 reaches a line.
QString escape(QByteArrayView bytes);
}

namespace PTYTraceChunk {
struct Piece
{
    enum class Kind { control, text };
    Kind kind;
    QByteArray bytes;
    bool operator==(const Piece &other) const = default;
};
// Whole control sequences (from ESC) and the text runs between them.
QList<Piece> split(QByteArrayView bytes);
// Control sequences in full, at most 80 bytes of text, then "…(+NB text)".
QString formatIncoming(QByteArrayView bytes);
// The index just past the control sequence whose ESC is at `from`.
qsizetype controlSequenceEnd(QByteArrayView bytes, qsizetype from);
}

namespace PTYTrace {
// Decided once per process.
bool isEnabled();
// The rule behind isEnabled(): the variable's presence (any value), else a dev build.
bool enabledFor(bool traceVariableSet, bool localDevBuild);

// Called by the terminal for every chunk read from the pty, before the emulator sees it.
void incoming(const QUuid &sessionID, QByteArrayView bytes);
// Called for every byte sequence written to the pty. While the terminal's echo is off
// (a password prompt) only the byte count is recorded, never the bytes.
void out(const QUuid &sessionID, QByteArrayView bytes, bool echoOff);
void resize(const QUuid &sessionID, int cols, int rows);
// One line with the uptime, the tag ("SEND", "RESIZE") and the text.
void record(const QUuid &sessionID, const QString &tag, const QString &text);
void statusFile(const QUuid &sessionID, const std::optional<QString> &modelID,
                std::optional<double> contextUsedPercent, std::optional<double> costUSD);
void model(const QUuid &sessionID, const QString &from, const QString &to);
// `from` and `to` are session state raw values ("generating", "idle", ...).
void state(const QUuid &sessionID, const QString &from, const QString &to);
// echoOff: the terminal hides what is typed (a password prompt): only the size is kept.
void queueWrite(const QUuid &sessionID, qint64 ticket, const QString &text, bool echoOff = false);
void queueHeld(const QUuid &sessionID, qint64 ticket, const QString &text, bool echoOff = false);
void queueRelease(const QUuid &sessionID, const QString &reason, const QList<qint64> &tickets);
void queueDrain(const QUuid &sessionID, const QList<qint64> &tickets);
void screen(const QUuid &sessionID, double afterSeconds, const QString &text);
// The screen 0.2, 2 and 5 s after an input that starts a turn, read from `read` while
// `context` lives: a turn drawn in one read, which never shows a busy state and so leaves
// no screen at its end, is on record too. Nothing when tracing is off.
void screensSoon(QObject *context, const QUuid &sessionID, std::function<QString()> read);
// The screen as a state began, e.g. the prompt an agent returned to after its turn.
void screenAt(const QUuid &sessionID, const QString &state, const QString &text);
void send(const QUuid &sessionID, const QString &event, qint64 ticket, const QString &detail);

// Lets go of the session's open file once the session is gone: each file stays open from
// its first line, and a long run closes hundreds of sessions, each holding a descriptor
// until the process ran out of them. A later line of the same session opens it again.
void close(const QUuid &sessionID);

// "<config>/diag/pty-<UPPER-CASE UUID>.log", whether or not it exists or tracing is on.
QString logPath(const QUuid &sessionID);
// Deletes trace files (rotated ones too) modified more than `maxAgeSeconds` before
// `now`; returns their names, sorted. Does nothing when tracing is off.
QStringList pruneOldLogs(const QDateTime &now, double maxAgeSeconds);
}
