#include "FileCompletionSource.h"

#include "ChatCompletionItem.h"
#include "GitRunner.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

namespace {

// The tracked files in git's order, or none when git could not start, failed (outside a
// repository) or ran out of time. The runner records a launch failure itself.
std::optional<QStringList> gitLsFiles(const QString &projectDir)
{
    GitRunner::Options options;
    options.workingDirectory = projectDir;
    // Listing must not take the index lock another git in the project may need.
    ProcessRunner::Environment environment = GitRunner::environmentWithoutGitVariables();
    environment.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    options.environment = environment;
    const ProcessRunner::Result result = GitRunner::run(
        {QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("ls-files"), QStringLiteral("-z")},
        GitRunner::Limit::status, options);
    if (result.exitCode != 0 || result.timedOut)
        return std::nullopt;
    QStringList paths;
    const QByteArray &out = result.rawStdOut;
    qsizetype start = 0;
    while (start < out.size() && paths.size() < FileCompletionSource::kLimit) {
        qsizetype end = out.indexOf('\0', start);
        if (end < 0)
            end = out.size();
        if (end > start)
            paths << QString::fromUtf8(out.constData() + start, end - start);
        start = end + 1;
    }
    return paths;
}

class Walk
{
public:
    explicit Walk(const QString &root) : m_root(root) {}

    QStringList run()
    {
        visit(QString());
        return m_paths;
    }

private:
    bool full() const { return m_paths.size() >= FileCompletionSource::kLimit; }

    void visit(const QString &relative)
    {
        if (full())
            return;
        const QString folder = relative.isEmpty() ? m_root : m_root + QLatin1Char('/') + relative;
        const QByteArray encoded = QFile::encodeName(folder);
        // A folder is entered once, by whatever path reaches it: a symbolic link back up
        // the tree would otherwise list the same files again under ever longer paths.
        struct stat st;
        if (::stat(encoded.constData(), &st) != 0 || !m_entered.insert({st.st_dev, st.st_ino}).second)
            return;
        DIR *dir = ::opendir(encoded.constData());
        if (!dir)
            return;
        QStringList names;
        while (const dirent *entry = ::readdir(dir)) {
            // Hidden names, "." and ".." among them, are never listed.
            if (entry->d_name[0] != '.')
                names << QFile::decodeName(entry->d_name);
        }
        ::closedir(dir);
        ChatCompletionOrder::sort(names);
        for (const QString &name : std::as_const(names)) {
            if (full())
                return;
            const QString child = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
            struct stat childStat;
            // Follows links: a link to a folder is walked like the folder; a broken one is
            // listed like a file.
            const QByteArray childPath = QFile::encodeName(m_root + QLatin1Char('/') + child);
            if (::stat(childPath.constData(), &childStat) != 0 || !S_ISDIR(childStat.st_mode)) {
                m_paths << child;
                continue;
            }
            if (!FileCompletionSource::skippedDirectories().contains(name))
                visit(child);
        }
    }

    QString m_root;
    QStringList m_paths;
    std::set<std::pair<dev_t, ino_t>> m_entered;
};

} // namespace

const QSet<QString> &FileCompletionSource::skippedDirectories()
{
    static const QSet<QString> names{
        QStringLiteral("node_modules"), QStringLiteral("Pods"),  QStringLiteral("Carthage"),
        QStringLiteral("DerivedData"),  QStringLiteral("dist"),  QStringLiteral("build"),
        QStringLiteral("out"),          QStringLiteral("target"), QStringLiteral("vendor"),
        QStringLiteral("venv"),         QStringLiteral("__pycache__"), QStringLiteral(".git"),
    };
    return names;
}

QList<ChatCompletionItem> FileCompletionSource::load(const QString &projectDir)
{
    // An empty listing is git's answer (a repository with nothing tracked): no walk.
    std::optional<QStringList> paths = gitLsFiles(projectDir);
    if (!paths)
        paths = Walk(projectDir).run();
    QList<ChatCompletionItem> items;
    const qsizetype count = std::min<qsizetype>(paths->size(), kLimit);
    items.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QString title = paths->at(i).normalized(QString::NormalizationForm_C);
        items.append({ChatCompletionItem::Kind::file, title, QString(), QLatin1Char('@') + title + QLatin1Char(' ')});
    }
    return items;
}
