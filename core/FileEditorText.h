#pragma once
// What a file tab's editor reads and writes, without widgets: a file's bytes turned into
// editable text (or the reason they are not), and the text turned back into the same
// kind of bytes. Reading may run on any thread.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace FileEditorText {
// Larger files are not read at all: the text view could not hold them responsively.
constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
// Only this much of the start decides whether a file is binary.
constexpr qsizetype kBinaryProbeBytes = 8192;
// A longer line is not shown: the text view lays out one wrapped line in time that grows
// with the square of its length (a minified bundle of a few megabytes holds the window for
// minutes).
constexpr qsizetype kMaxLineLength = 65536;

enum class Encoding { utf8, latin1 };
enum class LineEnding { lf, crlf };

// Which version of a file is on disk; a save compares it with the one it read.
struct Stamp
{
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Stamp &other) const = default;
};
// The file a path names, through links; none when nothing is there.
std::optional<Stamp> stamp(const QString &path);

struct Loaded
{
    enum class Outcome { text, unreadable, binary, undecodable, tooLarge, longLine };
    Outcome outcome = Outcome::unreadable;
    QString text; // "\n" between lines, whatever the file holds
    Encoding encoding = Encoding::utf8;
    LineEnding ending = LineEnding::lf;
    // The file holds a line break that writing the text back would change: a carriage
    // return of its own, or a Unicode line or paragraph separator. Such text is shown but
    // never saved.
    bool breaksKept = true;
    // "\r\n" beside plain "\n": the ending of each line break in order, so that every
    // line is written back with its own; empty when the file has one kind throughout.
    QList<LineEnding> lineEndings;
    qint64 size = 0; // bytes on disk
    // longLine: the first line over kMaxLineLength (1-based) and its length in characters.
    qsizetype longLineNumber = 0;
    qsizetype longLineLength = 0;
    std::optional<Stamp> stamp;
    // Where the path and its folder led when it was read, links resolved: a save writes
    // there or nowhere.
    QString realPath;
    QString realFolder;
};

// Decides what bytes are: binary, UTF-8 or else Latin-1, with their line endings.
Loaded decode(const QByteArray &bytes);
// The first line of `text` ("\n" between lines) longer than `limit`, as a longLine
// outcome; none when every line is shorter.
std::optional<Loaded> longLine(const QString &text, qsizetype limit = kMaxLineLength);
// Reads a regular file of at most kMaxBytes and decodes it.
Loaded read(const QString &path);
// The bytes for `text` ("\n" between lines) in the file's encoding and endings; none when
// the encoding cannot hold one of its characters.
std::optional<QByteArray> encode(const QString &text, Encoding encoding, LineEnding ending);

// The bytes for `lines` each followed by its own ending (none after the last line); none
// when the encoding cannot hold one of their characters. A line past the endings given
// takes the ending of the line before it.
std::optional<QByteArray> encodeLines(const QStringList &lines, const QList<LineEnding> &endings, Encoding encoding);

// What the editor shows in place of content that is not text.
QString notice(const Loaded &loaded);
QString brokenBreaksNotice();
}
