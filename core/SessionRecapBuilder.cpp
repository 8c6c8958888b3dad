/*
 * Reads an agent's transcript, one JSON object per line, and gathers the facts for a recap.
 * SessionRecapBuilder::build reads the file in chunks and passes each line to a FactCollector,
 * whose consume sorts lines by plain text search and parses only assistant lines as JSON. Tool
 * calls found there go to recordEdit or recordBashFacts, which pick commit subjects and remote
 * hosts out of shell commands. The collector's counters and lists grow with each line, so lines
 * must come in file order, and its own build copies the totals out at the end.
 */
#include "SessionRecapBuilder.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Agent/Watchers/InternetDateTime.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/RegularFile.h"
#include "Utf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using FactCollector = SessionRecapBuilder::FactCollector;

namespace {
// These are compared with the raw line, so they must match the serialized form exactly: no blank
// after a colon, and "role" directly before "content". The user marker ends in an opening quote to
// match only content that is a plain string, not an array of blocks.
const QString compactMarker = QStringLiteral("\"subtype\":\"compact_boundary\"");
const QString assistantMarker = QStringLiteral("\"type\":\"assistant\"");
const QString plainUserMarker = QStringLiteral("\"role\":\"user\",\"content\":\"");
const QString userTypeMarker = QStringLiteral("\"type\":\"user\"");
const QString notificationMarker = QStringLiteral("<task-notification>");
const QString timestampMarker = QStringLiteral("\"timestamp\":\"");

// Unicode \w and \s, as the transcript's authors' shells and the original engine read them.
const QRegularExpression &dashMRegex()
{
    // Group 2 is the text in double quotes, group 3 the text in single quotes; at most one of them
    // takes part in a match. A backslash takes the next character with it, so \" does not end the
    // message, and the backslash stays in the captured text.
    static const QRegularExpression regex(QStringLiteral("-m\\s+(\"((?:[^\"\\\\]|\\\\.)*)\"|'((?:[^'\\\\]|\\\\.)*)')"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return regex;
}

const QRegularExpression &heredocOpenerRegex()
{
    // Accepts <<EOF, <<-EOF and <<'EOF'; group 1 is the bare delimiter.
    static const QRegularExpression regex(QStringLiteral("<<-?\\s*['\"]?(\\w+)['\"]?"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return regex;
}

// Options whose value is the next word, which must be skipped too: in "ssh -p 22 web1" the 22
// would otherwise be taken for the destination. A joined form such as -p22 is not in the set and
// skips only itself.
const QSet<QString> &hostValueFlags()
{
    static const QSet<QString> flags{"-o", "-i", "-p", "-l", "-F", "-c", "-D", "-w", "-W", "-E",
                                     "-e", "-B", "-b", "-Q", "-O", "-S", "-L", "-R", "-J", "-I"};
    return flags;
}

// Matches only an operator that stands as a word of its own, as the caller splits at blanks.
bool isBoundary(const QString &word)
{
    return word == QLatin1String("&&") || word == QLatin1String("||") || word == QLatin1String(";")
           || word == QLatin1String("|");
}

// The two temporary-folder prefixes the agent's platform uses, and our per-user runtime
// folder under $XDG_RUNTIME_DIR (its /tmp fallback is covered by the first prefix).
bool isScratchPath(const QString &path)
{
    // Worked out once, at the first call. The empty case has to be tested below because every path
    // starts with an empty prefix and would count as scratch.
    static const QString runtime = [] {
        const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
        return xdg.isEmpty() ? QString() : xdg + QStringLiteral("/quorvane/");
    }();
    return path.startsWith(QLatin1String("/tmp/")) || path.startsWith(QLatin1String("/private/tmp/"))
           || (!runtime.isEmpty() && path.startsWith(runtime));
}

// A member that is absent, not a number or fractional (12.5) reads as 0, so it adds nothing to a
// sum.
qint64 integerMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    return number == double(qint64(number)) ? qint64(number) : 0;
}
}

// Takes the first timestamp by text search, which spares parsing lines that are needed for nothing
// else. No marker or no closing quote gives none.
std::optional<QDateTime> FactCollector::extractTimestamp(const QString &line)
{
    const qsizetype start = line.indexOf(timestampMarker);
    if (start < 0)
        return std::nullopt;
    const qsizetype from = start + timestampMarker.size();
    const qsizetype end = line.indexOf(QLatin1Char('"'), from);
    if (end < 0)
        return std::nullopt;
    return InternetDateTime::readWithFraction(QStringView(line).mid(from, end - from));
}

void FactCollector::consume(const QString &line)
{
    if (line.isEmpty())
        return;
    if (line.contains(compactMarker))
        ++m_compactCount;
    if (const std::optional<QDateTime> time = extractTimestamp(line)) {
        // Keeps the earliest and latest time instead of the first and last line, so lines out of
        // time order still give the full span.
        if (!m_firstTimestamp || *m_firstTimestamp > *time)
            m_firstTimestamp = time;
        if (!m_lastTimestamp || *m_lastTimestamp < *time)
            m_lastTimestamp = time;
    }
    // The return keeps an assistant line that quotes the user marker from being counted as a user
    // message as well.
    if (line.contains(assistantMarker)) {
        consumeAssistantLine(line);
        return;
    }
    if (line.contains(plainUserMarker))
        consumeUserLine(line);
}

void FactCollector::consumeAssistantLine(const QString &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const QJsonValue messageValue = object.value(QStringLiteral("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();
    // Sidechain lines are kept out of the request count and the context peak, but their tool calls
    // are still recorded below. A missing "isSidechain" differs from true and so counts as the
    // main chain.
    if (object.value(QStringLiteral("isSidechain")) != QJsonValue(true)) {
        const QJsonValue usage = message.value(QStringLiteral("usage"));
        if (usage.isObject()) {
            ++m_modelRequestCount;
            const QJsonObject u = usage.toObject();
            // The context size of one request is taken as its two cache counters together: 30000
            // read and 12000 created give 42000, kept only if above the peak so far.
            m_peakContextTokens = std::max(m_peakContextTokens,
                                           integerMember(u, QStringLiteral("cache_read_input_tokens"))
                                               + integerMember(u, QStringLiteral("cache_creation_input_tokens")));
        }
    }
    const QJsonValue content = message.value(QStringLiteral("content"));
    if (!content.isArray())
        return;
    const QJsonArray parts = content.toArray();
    // Checks all parts before any is recorded: one that is not an object drops the tool calls of
    // the whole line, never just some of them.
    for (const QJsonValue &part : parts) {
        if (!part.isObject())
            return;
    }
    for (const QJsonValue &part : parts) {
        const QJsonObject block = part.toObject();
        const QJsonValue name = block.value(QStringLiteral("name"));
        const QJsonValue input = block.value(QStringLiteral("input"));
        if (block.value(QStringLiteral("type")).toString() != QLatin1String("tool_use") || !name.isString()
            || !input.isObject())
            continue;
        const QJsonObject in = input.toObject();
        const QString tool = name.toString();
        if (tool == QLatin1String("Write") || tool == QLatin1String("Edit")) {
            if (const QJsonValue path = in.value(QStringLiteral("file_path")); path.isString())
                recordEdit(path.toString());
        } else if (tool == QLatin1String("Bash")) {
            // The command carries no time of its own, so its commits get that of the transcript
            // line.
            if (const QJsonValue command = in.value(QStringLiteral("command")); command.isString())
                recordBashFacts(command.toString(), extractTimestamp(line));
        }
    }
}

// The caller has matched the role and string content; the line must also have the user type. It
// then counts exactly once, as a notification if the tag occurs anywhere in it, else as a human
// message.
void FactCollector::consumeUserLine(const QString &line)
{
    if (!line.contains(userTypeMarker))
        return;
    if (line.contains(notificationMarker))
        ++m_backgroundNotificationCount;
    else
        ++m_humanMessageCount;
}

bool FactCollector::isMemoryNotePath(const QString &path)
{
    return path.contains(QLatin1String("/.claude/projects/")) && path.contains(QLatin1String("/memory/"));
}

void FactCollector::recordEdit(const QString &path)
{
    // Must come before the increment, which inserts the path; asked afterwards, the path would
    // never be new and m_editOrder would stay empty.
    if (!m_editCounts.contains(path))
        m_editOrder << path;
    m_editCounts[path] += 1;
    // A note is listed once however often it is edited. Its slug is the last path component
    // without ".md": ".../memory/build-notes.md" gives "build-notes".
    if (isMemoryNotePath(path) && !m_seenMemoryPaths.contains(path)) {
        m_seenMemoryPaths.insert(path);
        QString slug = path.section(QLatin1Char('/'), -1);
        if (slug.endsWith(QLatin1String(".md")))
            slug.chop(3);
        m_memoryNotes << SessionRecap::MemoryNote{path, slug};
    }
}

// The substring tests only spare the costlier extraction. "ssh" inside another word passes here,
// but extractRemoteHostsFromLine wants it as a whole word.
void FactCollector::recordBashFacts(const QString &command, const std::optional<QDateTime> &timestamp)
{
    if (command.contains(QLatin1String("git commit"))) {
        for (const QString &subject : extractCommitSubjects(command))
            m_commits << SessionRecap::Commit{subject, timestamp};
    }
    if (command.contains(QLatin1String("ssh")) || command.contains(QLatin1String("scp"))) {
        for (const QString &host : extractRemoteHosts(command)) {
            if (!m_hostCounts.contains(host))
                m_hostOrder << host;
            m_hostCounts[host] += 1;
        }
    }
}

// Handles chained commits: the command is cut at each "git commit", and piece 0, the text before
// the first, is skipped. So git commit -m "a" && git commit -m "b" yields "a" and "b".
QStringList FactCollector::extractCommitSubjects(const QString &command)
{
    const QStringList pieces = command.split(QStringLiteral("git commit"));
    QStringList subjects;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString &piece = pieces.at(i);
        // The heredoc goes first because in -m "$(cat <<'EOF' the quoted text begins with the
        // shell substitution, and its first line would become the subject.
        if (const std::optional<QString> body = extractHeredocBody(piece)) {
            subjects << ModelIdentifierRules::trimSpacesAndTabs(body->section(QLatin1Char('\n'), 0, 0));
            continue;
        }
        std::optional<QString> message;
        QRegularExpressionMatchIterator it = dashMRegex().globalMatch(piece);
        // Stops at the first -m, which holds the subject; later ones add body paragraphs.
        while (it.hasNext() && !message) {
            const QRegularExpressionMatch match = it.next();
            // Tests the group's position, not its text, so an empty "" still counts as the message
            // and ends the search; firstLine then gives nothing for it.
            if (match.capturedStart(2) >= 0)
                message = match.captured(2);
            else if (match.capturedStart(3) >= 0)
                message = match.captured(3);
        }
        if (!message)
            continue;
        if (const std::optional<QString> first = firstLine(*message))
            subjects << *first;
    }
    return subjects;
}

std::optional<QString> FactCollector::extractHeredocBody(const QString &text)
{
    const QRegularExpressionMatch match = heredocOpenerRegex().match(text);
    if (!match.hasMatch() || match.captured(1).isEmpty())
        return std::nullopt;
    const QString delimiter = match.captured(1);
    const QStringList lines = text.mid(match.capturedEnd(0)).split(QLatin1Char('\n'));
    QStringList body;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (ModelIdentifierRules::trimSpacesAndTabs(lines.at(i)) == delimiter)
            break;
        body << lines.at(i);
    }
    // Trimming drops leading blank lines, so the caller's first line is the subject; a blank body
    // counts as no heredoc.
    const QString joined = body.join(QLatin1Char('\n')).trimmed();
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}

std::optional<QString> FactCollector::firstLine(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return ModelIdentifierRules::trimSpacesAndTabs(trimmed.section(QLatin1Char('\n'), 0, 0));
}

// Works line by line, so the words of one command are not read as arguments of an ssh on the line
// above.
QStringList FactCollector::extractRemoteHosts(const QString &command)
{
    QStringList hosts;
    for (const QString &line : command.split(QLatin1Char('\n')))
        hosts += extractRemoteHostsFromLine(line);
    return hosts;
}

QStringList FactCollector::extractRemoteHostsFromLine(const QString &line)
{
    static const QRegularExpression blanks(QStringLiteral("[ \\t]+"));
    const QStringList words = line.split(blanks, Qt::SkipEmptyParts);
    QStringList hosts;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        if (i + 1 >= words.size())
            continue;
        // The first word that is not an option is the destination, and the search ends there
        // whether or not it is accepted; what follows is the remote command.
        if (word == QLatin1String("ssh")) {
            for (qsizetype j = i + 1; j < words.size(); ++j) {
                const QString &w = words.at(j);
                if (isBoundary(w))
                    break;
                if (w.startsWith(QLatin1Char('-'))) {
                    if (hostValueFlags().contains(w))
                        ++j;
                    continue;
                }
                if (const std::optional<QString> host = cleanHost(w)) {
                    // A bare name must have a dot or a digit: "web1" is taken, while "ssh keys" in
                    // a quoted sentence does not make "keys" a host.
                    if (host->contains(QLatin1Char('.')) || looksLikeHostname(*host))
                        hosts << *host;
                }
                break;
            }
        } else if (word == QLatin1String("scp")) {
            for (qsizetype j = i + 1; j < words.size(); ++j) {
                const QString &w = words.at(j);
                if (isBoundary(w))
                    break;
                if (w.startsWith(QLatin1Char('-'))) {
                    if (hostValueFlags().contains(w))
                        ++j;
                    continue;
                }
                // Any operand of scp may be remote, so the scan goes on after a hit. The "@" or
                // ":" already marks a remote one, so no dot or digit is asked for. "scp web1:a
                // web1:b ." yields web1 twice and counts as two touches.
                if (w.contains(QLatin1Char('@')) || w.contains(QLatin1Char(':'))) {
                    if (const std::optional<QString> host = cleanHost(w))
                        hosts << *host;
                }
            }
        }
    }
    return hosts;
}

// Cuts at the colon before looking for "@", so an "@" in the remote path does no harm:
// "user@web1:/srv" becomes "user@web1", then "web1". An empty rest, as from ":/srv", gives none.
std::optional<QString> FactCollector::cleanHost(const QString &word)
{
    QString host = word.section(QLatin1Char(':'), 0, 0);
    if (const qsizetype at = host.indexOf(QLatin1Char('@')); at >= 0)
        host = host.mid(at + 1);
    if (!isPlausibleHost(host))
        return std::nullopt;
    return host;
}

// ASCII only, which also turns down shell variables, quotes and substitutions. The recap prints
// host names unescaped and relies on this set.
bool FactCollector::isPlausibleHost(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
                        || u == '-' || u == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool FactCollector::looksLikeHostname(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= '0' && c.unicode() <= '9')
            return true;
    }
    return false;
}

// Changes nothing in the collector. Files and hosts follow the order lists, so they come out as
// first seen, and scratch paths are marked only here.
SessionRecap FactCollector::build() const
{
    SessionRecap recap;
    for (const QString &path : m_editOrder) {
        recap.editedFiles << SessionRecap::EditedFile{path, m_editCounts.value(path), isScratchPath(path)};
    }
    recap.commits = m_commits;
    for (const QString &host : m_hostOrder)
        recap.remoteHosts << SessionRecap::RemoteHost{host, m_hostCounts.value(host)};
    recap.memoryNotes = m_memoryNotes;
    // Filled by position: the order must match the fields of Metrics, where five counters of the
    // same type in a row would swap without a compile error.
    recap.metrics = {m_firstTimestamp, m_lastTimestamp, m_modelRequestCount, m_peakContextTokens,
                     m_compactCount, m_humanMessageCount, m_backgroundNotificationCount};
    return recap;
}

// None means the file could not be opened; an empty file gives a recap with no facts. A read error
// ends the loop like the end of the file, and the lines read so far still count.
std::optional<SessionRecap> SessionRecapBuilder::build(const QString &transcriptPath)
{
    // Never follows a planted link and never blocks on a FIFO at the saved path.
    const RegularFile::Opened opened = RegularFile::open(transcriptPath, O_RDONLY);
    if (!opened.isOpen())
        return std::nullopt;
    FactCollector collector;
    QByteArray buffer;
    QByteArray chunk(readChunkBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(opened.fd, chunk.data(), size_t(chunk.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk.constData(), n);
        // Relies on extractLines taking the complete lines out of `buffer` and leaving the
        // unfinished tail, which the next chunk completes; a line left behind would be counted
        // again.
        for (const QString &line : JSONLTailer::extractLines(buffer))
            collector.consume(line);
    }
    // The last line may have no newline and is then still in the buffer.
    if (const std::optional<QString> last = Utf8::trimmedLine(buffer))
        collector.consume(*last);
    ::close(opened.fd);
    return collector.build();
}
