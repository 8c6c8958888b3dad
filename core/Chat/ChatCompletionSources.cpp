#include "ChatCompletionSources.h"

#include "FrontMatterParser.h"
#include "Platform/RegularFile.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <map>
#include <sys/stat.h>
#include <tuple>

namespace {

ChatCompletionItem command(ChatCompletionItem::Kind kind, const QString &name, const QString &description)
{
    const QString title = QLatin1Char('/') + name;
    return {kind, title, description, title + QLatin1Char(' ')};
}

// Hidden names count: a command or skill folder lists what it holds.
std::optional<QStringList> sortedEntries(const QString &directory)
{
    const QDir dir(directory);
    if (directory.isEmpty() || !dir.exists())
        return std::nullopt;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Unsorted);
    ChatCompletionOrder::sort(names);
    return names;
}

// The description sits in the front matter at the top, so the start of a file is enough:
// a repository's command can be a link to /dev/zero, which read to its end filled memory
// until the process died, or a FIFO, whose open waited for a writer for ever. Links to
// regular files are followed; anything else reads as unreadable.
constexpr qint64 kMostReadBytes = 1 << 20;

// Decoded leniently: a stray byte costs one character of the description, not all of it.
std::optional<QString> readText(const QString &path)
{
    const RegularFile::Read read = RegularFile::readAll(path, RegularFile::Links::follow, kMostReadBytes);
    if (!read.data)
        return std::nullopt;
    return QString::fromUtf8(*read.data);
}

QString descriptionOf(const QString &text)
{
    return FrontMatterParser::description(text).value_or(QString());
}

// The descriptions of one folder's files, each file read once. A repository's commands
// folder can hold thousands of links to one file with a megabyte-long description: read
// anew for every link, each item held its own copy, and opening the menu filled memory
// until the process died. Items of one file now share a single description.
class Descriptions
{
public:
    // The front-matter description of the file at the path (empty without one), or none
    // when the file cannot be read.
    std::optional<QString> of(const QString &path)
    {
        struct stat st;
        const bool known = ::stat(QFile::encodeName(path).constData(), &st) == 0;
        const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        if (known) {
            if (const auto found = m_read.find(key); found != m_read.end())
                return found->second;
        }
        std::optional<QString> description;
        if (const std::optional<QString> text = readText(path))
            description = descriptionOf(*text);
        if (known)
            m_read.emplace(key, description);
        return description;
    }

private:
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    std::map<Key, std::optional<QString>> m_read;
};

} // namespace

const QList<ChatCompletionItem> &BuiltinCommandSource::items()
{
    using Kind = ChatCompletionItem::Kind;
    static const QList<ChatCompletionItem> builtins{
        command(Kind::builtinCommand, QStringLiteral("model"), QStringLiteral("Switch the model for this session")),
        command(Kind::builtinCommand, QStringLiteral("clear"), QStringLiteral("Start a new conversation")),
        command(Kind::builtinCommand, QStringLiteral("compact"),
                QStringLiteral("Summarize the conversation to save context")),
        command(Kind::builtinCommand, QStringLiteral("usage"), QStringLiteral("Show plan usage and limits")),
        command(Kind::builtinCommand, QStringLiteral("resume"), QStringLiteral("Resume a previous conversation")),
        command(Kind::builtinCommand, QStringLiteral("help"), QStringLiteral("Show help")),
        command(Kind::builtinCommand, QStringLiteral("login"), QStringLiteral("Authenticate with Claude")),
    };
    return builtins;
}

const QString &CommandCompletionSource::defaultDirectory()
{
    static const QString directory = UserHome::path() + QStringLiteral("/.claude/commands");
    return directory;
}

QList<ChatCompletionItem> CommandCompletionSource::load(const QString &directory)
{
    QList<ChatCompletionItem> items;
    const std::optional<QStringList> names = sortedEntries(directory);
    if (!names)
        return items;
    Descriptions descriptions;
    for (const QString &entry : *names) {
        if (!entry.endsWith(QLatin1String(".md")))
            continue;
        // Only the last extension goes: deploy.prod.md is "/deploy.prod". Entries are not
        // tested for being files: a folder x.md is a command "/x" without a description.
        QString name = entry.chopped(3);
        if (name.isEmpty())
            name = entry;
        const QString description = descriptions.of(directory + QLatin1Char('/') + entry).value_or(QString());
        items << command(ChatCompletionItem::Kind::userCommand, name, description);
    }
    return items;
}

const QString &SkillCompletionSource::defaultDirectory()
{
    static const QString directory = UserHome::path() + QStringLiteral("/.claude/skills");
    return directory;
}

QList<ChatCompletionItem> SkillCompletionSource::load(const QString &directory)
{
    QList<ChatCompletionItem> items;
    const std::optional<QStringList> names = sortedEntries(directory);
    if (!names)
        return items;
    Descriptions descriptions;
    for (const QString &name : *names) {
        const QString folder = directory + QLatin1Char('/') + name;
        if (!QFileInfo(folder).isDir())
            continue;
        // The folder names the skill, whatever the file calls itself.
        const std::optional<QString> description = descriptions.of(folder + QStringLiteral("/SKILL.md"));
        if (!description)
            continue;
        items << command(ChatCompletionItem::Kind::skillCommand, name, *description);
    }
    return items;
}

QList<ChatCompletionItem> ChatCompletionSources::slashCommands(const ChatCompletionPaths &paths)
{
    QList<QList<ChatCompletionItem>> lists;
    if (paths.projectCommandsDirectory)
        lists << CommandCompletionSource::load(*paths.projectCommandsDirectory);
    lists << CommandCompletionSource::load(paths.userCommandsDirectory)
          << SkillCompletionSource::load(paths.skillsDirectory) << BuiltinCommandSource::items();
    QList<ChatCompletionItem> result;
    QSet<QString> seen;
    for (const QList<ChatCompletionItem> &list : std::as_const(lists)) {
        for (const ChatCompletionItem &item : list) {
            if (seen.contains(item.title))
                continue;
            seen.insert(item.title);
            result << item;
        }
    }
    ChatCompletionOrder::sortByTitle(result);
    return result;
}
