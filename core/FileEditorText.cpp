/*
 * Turns a file's bytes into editable text and back, or says why they can't be shown. Control runs
 * from read, which opens the path, turns away what is not a regular file or is too large and
 * collects the bytes, into decode, which picks an encoding and records the line breaks, and then
 * into longLine, which can still replace the result with a refusal. The encoding and endings
 * recorded on the way in are what encode and encodeLines take on the way out. Calls share no
 * state: results travel in Loaded.
 */
#include "FileEditorText.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileEditorText {
namespace {
Stamp stampOf(const struct stat &st)
{
    // Cast before multiplying, so the sum is done in 64 bits: 2 s and 5 ns give 2000000005.
    return Stamp{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 quint64(st.st_dev), quint64(st.st_ino)};
}

Loaded failed(Loaded::Outcome outcome, qint64 size = 0)
{
    Loaded loaded;
    loaded.outcome = outcome;
    loaded.size = size;
    return loaded;
}
}

std::optional<Stamp> stamp(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return stampOf(st);
}

Loaded decode(const QByteArray &bytes)
{
    // A zero byte past the probe is let through as text. UTF-16 text made of ASCII characters
    // holds zero bytes, so it counts as binary.
    if (bytes.left(kBinaryProbeBytes).contains('\0'))
        return failed(Loaded::Outcome::binary, bytes.size());
    Loaded loaded;
    loaded.outcome = Loaded::Outcome::text;
    loaded.size = bytes.size();
    // Stateless, so a sequence cut off at the end is an error rather than silently held
    // back; a byte-order mark stays in the text so that it is written back.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    loaded.text = utf8.decode(bytes);
    if (utf8.hasError()) {
        // Latin-1 has a character for every byte, so this fallback can't fail: a lone E9 is an
        // error in UTF-8 and becomes "é" here.
        loaded.encoding = Encoding::latin1;
        loaded.text = QString::fromLatin1(bytes);
    }
    QString &text = loaded.text;
    const qsizetype lineFeeds = text.count(QLatin1Char('\n'));
    const qsizetype pairs = text.count(QLatin1String("\r\n"));
    if (pairs > 0) {
        // A tie goes to crlf. With 3 line feeds, 2 of them in pairs, 4 >= 3 picks crlf, and as 2
        // != 3 the list below gets 3 entries.
        loaded.ending = pairs * 2 >= lineFeeds ? LineEnding::crlf : LineEnding::lf;
        if (pairs != lineFeeds) {
            // Projects with contributors on Windows mix them: each break is kept as it is.
            loaded.lineEndings.reserve(lineFeeds);
            // Has to run before the replacement below, which removes the carriage returns it looks
            // for.
            for (qsizetype at = text.indexOf(QLatin1Char('\n')); at >= 0; at = text.indexOf(QLatin1Char('\n'), at + 1))
                loaded.lineEndings.append(at > 0 && text.at(at - 1) == QLatin1Char('\r') ? LineEnding::crlf
                                                                                       : LineEnding::lf);
        }
        // The text view would make one break of the pair anyway; shown alike either way.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    // Tested after the pairs are collapsed, so a carriage return still here is one outside a pair;
    // tested earlier, every "\r\n" file would be flagged.
    if (text.contains(QLatin1Char('\r')) || text.contains(QChar::LineSeparator)
        || text.contains(QChar::ParagraphSeparator))
        loaded.breaksKept = false;
    if (std::optional<Loaded> tooLong = longLine(text)) {
        tooLong->size = loaded.size;
        return *tooLong;
    }
    return loaded;
}

std::optional<Loaded> longLine(const QString &text, qsizetype limit)
{
    // Where the text view starts a new line: a lone carriage return (old Mac files) and
    // the paragraph separator too, not only the line feed.
    const auto isBreak = [](QChar c) {
        return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
    };
    qsizetype number = 1;
    qsizetype start = 0;
    for (qsizetype at = 0; at <= text.size(); ++at) {
        if (at < text.size() && !isBreak(text.at(at)))
            continue;
        if (at - start > limit) {
            Loaded loaded = failed(Loaded::Outcome::longLine);
            loaded.longLineNumber = number;
            loaded.longLineLength = at - start;
            return loaded;
        }
        start = at + 1;
        ++number;
    }
    return std::nullopt;
}

Loaded read(const QString &path)
{
    // Not blocking on open: a named pipe would otherwise wait for a writer forever.
    // Each outcome carries what the path named when it was looked at, also one that is not
    // shown: the editor reads again once the path names other content.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Loaded loaded = failed(Loaded::Outcome::unreadable);
        // A file that denies reading can still have its status read, so the stamp may be present
        // here; it is empty when the path leads nowhere.
        loaded.stamp = stamp(path);
        return loaded;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return failed(Loaded::Outcome::unreadable);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Loaded loaded = failed(Loaded::Outcome::unreadable);
        loaded.stamp = stampOf(st);
        return loaded;
    }
    if (qint64(st.st_size) > kMaxBytes) {
        ::close(fd);
        Loaded loaded = failed(Loaded::Outcome::tooLarge, qint64(st.st_size));
        loaded.stamp = stampOf(st);
        return loaded;
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size) + 1);
    char chunk[65536];
    bool ok = true;
    // Reads until the end instead of trusting st_size, which is only a hint for the reservation:
    // the file may grow or shrink meanwhile, hence the second size check inside the loop.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.append(chunk, qsizetype(n));
        // It grew while being read.
        if (bytes.size() > kMaxBytes) {
            ::close(fd);
            Loaded loaded = failed(Loaded::Outcome::tooLarge, bytes.size());
            loaded.stamp = stampOf(st);
            return loaded;
        }
    }
    ::close(fd);
    if (!ok) {
        Loaded loaded = failed(Loaded::Outcome::unreadable);
        loaded.stamp = stampOf(st);
        return loaded;
    }
    Loaded loaded = decode(bytes);
    // The status was taken before the first byte was read, so a write during the read that alters
    // size or time leaves this stamp differing from the one on disk.
    loaded.stamp = stampOf(st);
    const QFileInfo info(path);
    loaded.realPath = info.canonicalFilePath();
    // The folder comes from the path as given, not from realPath: for a link it is the folder
    // holding the link, not the one holding its target.
    loaded.realFolder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return loaded;
}

std::optional<QByteArray> encode(const QString &text, Encoding encoding, LineEnding ending)
{
    QString lines = text;
    // Every line feed gains a carriage return, so the text must not hold pairs already: "\r\n"
    // would become "\r\r\n".
    if (ending == LineEnding::crlf)
        lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QStringEncoder encoder(encoding == Encoding::latin1 ? QStringEncoder::Latin1 : QStringEncoder::Utf8);
    QByteArray bytes = encoder.encode(lines);
    // Reached, for instance, when "€" was typed into a Latin-1 file; no bytes are returned rather
    // than altered ones.
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

std::optional<QByteArray> encodeLines(const QStringList &lines, const QList<LineEnding> &endings, Encoding encoding)
{
    QString text;
    LineEnding ending = endings.isEmpty() ? LineEnding::lf : endings.first();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        text += lines.at(i);
        if (i + 1 == lines.size())
            break;
        // Past the end of the list the last ending carries on: lines a, b, c with the single
        // ending crlf give "a\r\nb\r\nc".
        if (i < endings.size())
            ending = endings.at(i);
        text += ending == LineEnding::crlf ? QLatin1String("\r\n") : QLatin1String("\n");
    }
    // The breaks are already in place, so lf is passed to keep encode from expanding them again.
    return encode(text, encoding, LineEnding::lf);
}

QString notice(const Loaded &loaded)
{
    switch (loaded.outcome) {
    case Loaded::Outcome::text:
        return QString();
    case Loaded::Outcome::unreadable:
        return QStringLiteral("Can't open this file (unreadable).");
    case Loaded::Outcome::binary:
        return QStringLiteral("Binary file — opened read-only so it can't be corrupted by saving.");
    case Loaded::Outcome::undecodable:
        return QStringLiteral("Can't decode this file as text.");
    case Loaded::Outcome::tooLarge:
        return QStringLiteral("Large file (") + QString::number(loaded.size)
               + QStringLiteral(" bytes) — files over 16 MiB are not opened.");
    case Loaded::Outcome::longLine:
        return QStringLiteral("Long line (line %1 holds %2 characters) — files with a line over %3 characters are "
                              "not opened.")
            .arg(loaded.longLineNumber)
            .arg(loaded.longLineLength)
            .arg(kMaxLineLength);
    }
    return QString();
}

QString brokenBreaksNotice()
{
    return QStringLiteral("Read-only: this file has line breaks saving would change (a lone carriage return "
                          "or a Unicode line or paragraph separator).");
}
}
