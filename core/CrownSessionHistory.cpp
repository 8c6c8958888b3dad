#include "CrownSessionHistory.h"

#include "Agent/Providers/AgentConversationID.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Chat/ChatFeedParser.h"
#include "CrownSessionJournal.h"
#include "GraphemeText.h"
#include "Session.h"
#include "Utf8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray crownToolsMarker = QByteArrayLiteral("mcp__quorvane__");

struct Candidate
{
    QString path;
    QDateTime modified;
    qint64 size = 0;
};

struct PrefixFacts
{
    std::optional<QString> sessionID;
    std::optional<QString> cwd; // the folder the conversation started in, when a line says
    bool hasConversation = false;
    bool mentionsCrownTools = false;
    QList<ChatMessage> messages;
    bool reachedLimit = false;
};

// Up to `limit` bytes from the start of a regular file. A FIFO, socket or device put in
// the folder is refused before it is read (it would block the build), and a link is not
// followed. Silent: a file that cannot be read is simply left out.
std::optional<QByteArray> readPrefix(const QString &path, qint64 limit)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || limit <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes(limit, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(limit - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += n;
    }
    ::close(fd);
    bytes.truncate(filled);
    return bytes;
}

std::optional<PrefixFacts> prefixFacts(const QString &path, qint64 byteLimit)
{
    std::optional<QByteArray> bytes = readPrefix(path, byteLimit);
    if (!bytes || bytes->isEmpty())
        return std::nullopt;
    PrefixFacts facts;
    facts.reachedLimit = bytes->size() >= byteLimit;
    // The marker is ASCII, so the raw bytes hold it exactly when the leniently decoded
    // text does (a replaced invalid sequence never forms ASCII), a cut last line included.
    facts.mentionsCrownTools = bytes->contains(crownToolsMarker);

    QByteArray buffer = *bytes;
    QStringList lines = JSONLTailer::extractLines(buffer);
    if (!facts.reachedLimit) {
        if (const std::optional<QString> last = Utf8::trimmedLine(buffer))
            lines.append(*last);
    }

    ChatFeedParser parser;
    for (const QString &line : std::as_const(lines)) {
        if (!facts.sessionID)
            facts.sessionID = ClaudeTranscriptLocator::sessionID(line);
        if (!facts.cwd && line.contains(QLatin1String("\"cwd\""))) {
            const QJsonValue cwd = QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("cwd"));
            if (cwd.isString())
                facts.cwd = cwd.toString();
        }
        if (!facts.hasConversation)
            facts.hasConversation = ClaudeTranscriptLocator::hasConversation(line);
        facts.messages += parser.consume(line);
    }
    return facts;
}

// The folder or one below it. Claude Code files a conversation under its folder's path
// with every character but letters and digits made a dash, so "my-app" and "my_app" side
// by side share one folder of transcripts; the folder a conversation started in tells
// them apart.
bool startedIn(QString cwd, const QStringList &projectDirs)
{
    while (cwd.size() > 1 && cwd.endsWith(QLatin1Char('/')))
        cwd.chop(1);
    for (const QString &dir : projectDirs) {
        if (!dir.isEmpty() && (cwd == dir || cwd.startsWith(dir + QLatin1Char('/'))))
            return true;
    }
    return false;
}

QList<Candidate> listCandidates(const QString &folder)
{
    QDir dir(folder);
    if (!dir.exists())
        return {};
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Unsorted);
    QList<Candidate> candidates;
    for (const QString &name : names) {
        if (!name.endsWith(QLatin1String(".jsonl")))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        const QFileInfo info(path);
        const QDateTime modified = info.lastModified();
        if (!modified.isValid())
            continue;
        candidates.append({path, modified, info.size()});
    }
    return candidates;
}
}

QString CrownSessionHistoryBuilder::title(const QString &ownerText)
{
    // One line of a row and a quote in the deletion's question: every line break a blank,
    // and no control or direction override that would turn the text after it.
    // A tab parts words as a blank does (a pasted table). Only the head can show: a first
    // message may be a pasted log of megabytes.
    constexpr qsizetype headSize = 16 * titleLimit;
    const QString text = Session::cleanName(ownerText.left(headSize).replace(QLatin1Char('\t'), QLatin1Char(' ')))
                             .trimmed();
    if (GraphemeText::count(text) > titleLimit)
        return GraphemeText::left(text, titleLimit) + QChar(0x2026);
    // Letters heavy with combining marks fill the head before the title is full: cut all
    // the same.
    return ownerText.size() > headSize ? text + QChar(0x2026) : text;
}

std::optional<QList<CrownSessionEntry>> CrownSessionHistoryBuilder::build(const AgentProvider &agent,
                                                                          const QString &projectDir,
                                                                          const CrownSessionJournal &journal,
                                                                          const QString &projectsRoot,
                                                                          qint64 prefixBytes, int maxCandidates)
{
    if (!agent.canBuildChatFeed())
        return std::nullopt;
    const QString folder = projectsRoot + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(projectDir);
    QList<Candidate> candidates = listCandidates(folder);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.modified > b.modified; });
    if (candidates.size() > maxCandidates)
        candidates.resize(std::max(0, maxCandidates));

    const QSet<QString> known = journal.sessionIDs(projectDir);
    QString plainDir = projectDir;
    while (plainDir.size() > 1 && plainDir.endsWith(QLatin1Char('/')))
        plainDir.chop(1);
    // Claude Code records the folder with links resolved.
    const QStringList projectDirs{plainDir, QFileInfo(projectDir).canonicalFilePath()};
    QList<CrownSessionEntry> entries;
    for (const Candidate &candidate : std::as_const(candidates)) {
        std::optional<PrefixFacts> facts = prefixFacts(candidate.path, prefixBytes);
        // A crown conversation begun with a pasted log holds its first message past the
        // head, and a log of 256 KiB even its id (the tool names the file after it): only
        // such a one is read on, as far as the transcript locator looks.
        if (facts && !facts->hasConversation && facts->reachedLimit
            && prefixBytes < ClaudeTranscriptLocator::messageSearchBytes) {
            const QString id = facts->sessionID.value_or(QFileInfo(candidate.path).completeBaseName());
            if (known.contains(id) || facts->mentionsCrownTools)
                facts = prefixFacts(candidate.path, ClaudeTranscriptLocator::messageSearchBytes);
        }
        if (!facts || !facts->hasConversation || !facts->sessionID)
            continue;
        // The id reaches the agent's command line on resume and the journal on delete.
        if (!AgentConversationID::isAcceptable(*facts->sessionID))
            continue;
        if (!known.contains(*facts->sessionID) && !facts->mentionsCrownTools)
            continue;
        // The journal names this project's own; a transcript known by its crown tools alone
        // may be the neighbour's.
        if (!known.contains(*facts->sessionID) && facts->cwd && !startedIn(*facts->cwd, projectDirs))
            continue;
        QString ownerText;
        for (const ChatMessage &message : facts->messages) {
            if (message.kind == ChatMessage::Kind::owner) {
                ownerText = message.text;
                break;
            }
        }
        entries.append({*facts->sessionID, candidate.path, candidate.modified, candidate.size, title(ownerText),
                        qint64(facts->messages.size()), facts->reachedLimit});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const CrownSessionEntry &a, const CrownSessionEntry &b) {
        return a.lastActivity > b.lastActivity;
    });
    return entries;
}
