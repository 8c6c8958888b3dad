/*
 * Keeps the list of named commands for one window in step with the active session and with two
 * JSON files, and runs entries from it. A session change leads through setProjectDirectory() to
 * loadConfig(), which merges the files into m_commands, then to fresh watches and a
 * toolkitDidChange notification; a file change takes a similar path from fileChanged(). Loading
 * comes before watching because it creates the global file if needed, and a missing file cannot be
 * watched. Entries from a project file carry its path in sourceFile, and runCommand() refuses them
 * until they are approved.
 */
#include "ToolkitManager.h"

#include "OwnerShellCommand.h"
#include "Platform/AtomicFile.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"
#include "ProjectTrust.h"
#include "Session.h"
#include "SessionManager.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

namespace {
// One opener for the whole process, empty until set; openConfigInEditor() takes an empty one to
// mean QDesktopServices.
ToolkitManager::UrlOpener &urlOpener()
{
    static ToolkitManager::UrlOpener opener;
    return opener;
}

// One wrong value rejects the whole array, even under a key that parse() does not read. An empty
// array passes.
bool entriesAllStrings(const QJsonArray &array)
{
    for (const QJsonValue &v : array) {
        if (!v.isObject())
            return false;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!it.value().isString())
                return false;
    }
    return true;
}

// stat() follows links, so this identifies the file a link leads to. The device belongs to the
// identity because inode numbers are unique only within one file system.
std::optional<std::pair<ino_t, dev_t>> identityOf(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return std::make_pair(st.st_ino, st.st_dev);
}
}

void ToolkitManager::setUrlOpenerForTesting(UrlOpener opener)
{
    urlOpener() = std::move(opener);
}

QString ToolkitManager::globalConfigPath()
{
    static const QString path = ProductIdentity::current().configDirPath() + QStringLiteral("/toolkit.json");
    return path;
}

// sourceFile stays empty, which exempts these from approval.
QList<ToolkitManager::ToolkitCommand> ToolkitManager::builtInCommands()
{
    return {{QStringLiteral("Run Tests"), QStringLiteral("npm test"), QStringLiteral("checkmark.circle"), {}},
            {QStringLiteral("Build"), QStringLiteral("npm run build"), QStringLiteral("hammer"), {}},
            {QStringLiteral("Lint"), QStringLiteral("npm run lint"), QStringLiteral("wand.and.stars"), {}}};
}

// A worktree's file is its worker's to write, and a FIFO, a link to /dev/zero or a huge
// sparse file there would hang the window: only a regular file of settings size is read,
// links followed.
std::optional<QList<ToolkitManager::ToolkitCommand>> ToolkitManager::parse(const QString &path)
{
    const std::optional<QByteArray> content = RegularFile::readSettings(path).data;
    if (!content)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*content, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    QJsonArray entries;
    // Two shapes are accepted: {"commands": [...]} and a bare [...]. For anything but an object
    // this value is undefined, so the first test fails and the bare array is tried.
    const QJsonValue wrapped = doc.isObject() ? doc.object().value(QLatin1String("commands")) : QJsonValue();
    if (wrapped.isArray() && entriesAllStrings(wrapped.toArray()))
        entries = wrapped.toArray();
    else if (doc.isArray() && entriesAllStrings(doc.array()))
        entries = doc.array();
    else
        return std::nullopt;
    QList<ToolkitCommand> list;
    for (const QJsonValue &v : std::as_const(entries)) {
        const QJsonObject o = v.toObject();
        // An entry without a name or a command is skipped and the others are kept, unlike a value
        // of the wrong type, which fails the file.
        if (!o.contains(QLatin1String("name")) || !o.contains(QLatin1String("command")))
            continue;
        // sourceFile is left empty here; loadConfig() fills it in for project entries.
        list.append({o.value(QLatin1String("name")).toString(), o.value(QLatin1String("command")).toString(),
                     o.value(QLatin1String("icon")).toString(QStringLiteral("terminal")), {}});
    }
    return list;
}

ToolkitManager::ToolkitManager(SessionManager *sessions, QObject *parent)
    : QObject(parent)
    , m_sessions(sessions)
{
    // No project folder is set yet, so this loads the global file alone.
    loadConfig();
    startWatching();
    NotificationCenter::defaultCenter().addObserver(Session::activeSessionDidChange, m_sessions, this,
                                                    [this](const Notification &) { activeSessionChanged(); });
}

ToolkitManager::~ToolkitManager()
{
    // The observer's lambda holds a bare this, so it must be unregistered before the object goes.
    NotificationCenter::defaultCenter().removeObservers(this);
}

QString ToolkitManager::projectConfigPath() const
{
    // Empty without a project folder, so callers test m_currentProjectDir first.
    return m_currentProjectDir ? *m_currentProjectDir + QStringLiteral("/.quorvane/toolkit.json") : QString();
}

void ToolkitManager::ensureGlobalConfig()
{
    AtomicFile::makeDirs(QFileInfo(globalConfigPath()).path(), 0700);
    // An existing file is left alone even when it does not parse, so the owner's broken edit is
    // not overwritten by defaults.
    if (!QFileInfo::exists(globalConfigPath()))
        writeDefaults(globalConfigPath());
}

void ToolkitManager::writeDefaults(const QString &path)
{
    // Written in the wrapped form, which parse() reads back.
    QJsonArray entries;
    for (const ToolkitCommand &c : builtInCommands())
        entries.append(QJsonObject{{QStringLiteral("command"), c.command},
                                   {QStringLiteral("icon"), c.icon},
                                   {QStringLiteral("name"), c.name}});
    AtomicFile::makeDirs(QFileInfo(path).path(), 0755);
    AtomicFile::write(path, QJsonDocument(QJsonObject{{QStringLiteral("commands"), entries}}).toJson(QJsonDocument::Indented),
                      0644);
}

void ToolkitManager::loadConfig()
{
    ensureGlobalConfig();
    // An unreadable file counts as an empty list, so a mistake in one file does not hide the
    // other's entries.
    QList<ToolkitCommand> list = parse(globalConfigPath()).value_or(QList<ToolkitCommand>());
    if (m_currentProjectDir && QFileInfo::exists(projectConfigPath())) {
        const QList<ToolkitCommand> project = parse(projectConfigPath()).value_or(QList<ToolkitCommand>());
        for (ToolkitCommand entry : project) {
            // Set on every project entry, also one that replaces a global entry of the same name:
            // a project's "Build" needs approval although the global "Build" did not.
            entry.sourceFile = projectConfigPath();
            const auto same = std::find_if(list.begin(), list.end(),
                                           [&](const ToolkitCommand &c) { return c.name == entry.name; });
            // A replacement keeps the global entry's position and new names go to the end: global
            // Build, Lint with project Lint, Deploy gives Build, Lint, Deploy. When a project file
            // repeats a name, its last entry wins.
            if (same != list.end())
                *same = entry;
            else
                list.append(entry);
        }
    }
    // Only when both files yield nothing do the built-in commands stand in, so the list is not
    // empty after a load.
    m_commands = list.isEmpty() ? builtInCommands() : list;
}

void ToolkitManager::setProjectDirectory(const std::optional<QString> &dir)
{
    // Switching between sessions of the same folder ends here, without a reload or a notification.
    if (dir == m_currentProjectDir)
        return;
    // Must be set before the two calls below, which both derive the project path from it. The
    // notification goes last, so that observers find the new list.
    m_currentProjectDir = dir;
    loadConfig();
    restartWatching();
    NotificationCenter::defaultCenter().post(toolkitDidChange);
}

void ToolkitManager::activeSessionChanged()
{
    Session *active = m_sessions->activeSession();
    // A session's own worktree takes precedence over the window's project folder.
    if (active && active->worktreePath())
        setProjectDirectory(active->worktreePath());
    else
        setProjectDirectory(m_sessions->projectDir());
}

// ---- watching --------------------------------------------------------------------

void ToolkitManager::startWatching()
{
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &ToolkitManager::fileChanged);
    watch(globalConfigPath());
    // A project file that does not exist yet gets no watch; editableConfigPath() restarts watching
    // after creating one.
    if (m_currentProjectDir && QFileInfo::exists(projectConfigPath()))
        watch(projectConfigPath());
}

void ToolkitManager::restartWatching()
{
    // Deleting the watcher drops its paths and its connection together; m_watches is cleared to
    // match. fileChanged() gets here only through a timer, not while this watcher is still
    // emitting its signal.
    delete m_watcher;
    m_watcher = nullptr;
    m_watches.clear();
    startWatching();
}

void ToolkitManager::watch(const QString &path)
{
    // The identity is recorded with the watch, so that fileChanged() can tell a write in place
    // from a replacement. A path that cannot be examined or watched leaves no record.
    const auto identity = identityOf(path);
    if (!identity || !m_watcher->addPath(path))
        return;
    m_watches.append({path, identity->first, identity->second});
}

// A write in place reloads at once. A replacement (the path is gone, or another file now
// stands there, as editors save) drops this watch and reloads 0.3 s later on whatever
// file is then found at each path.
void ToolkitManager::fileChanged(const QString &path)
{
    const auto known = std::find_if(m_watches.cbegin(), m_watches.cend(), [&](const Watch &w) { return w.path == path; });
    if (known == m_watches.cend())
        return;
    const auto identity = identityOf(path);
    // An editor that saves by renaming a temporary file over the path leaves the same name with a
    // different inode.
    const bool replaced = !identity || identity->first != known->inode || identity->second != known->device;
    if (!replaced) {
        loadConfig();
        NotificationCenter::defaultCenter().post(toolkitDidChange);
        // Some editors' writes make the watcher drop the path; watch it again.
        if (!m_watcher->files().contains(path))
            m_watcher->addPath(path);
        return;
    }
    m_watcher->removePath(path);
    // With the record gone, further signals for this path return early until watching restarts, so
    // one save does not queue several reloads.
    m_watches.removeIf([&](const Watch &w) { return w.path == path; });
    QPointer<ToolkitManager> self(this);
    QTimer::singleShot(300, this, [self] {
        if (!self)
            return;
        self->loadConfig();
        NotificationCenter::defaultCenter().post(toolkitDidChange);
        self->restartWatching();
    });
}

// ---- editing and running ---------------------------------------------------------

QString ToolkitManager::editableConfigPath()
{
    if (!m_currentProjectDir) {
        ensureGlobalConfig();
        return globalConfigPath();
    }
    const QString target = projectConfigPath();
    if (!QFileInfo::exists(target)) {
        writeDefaults(target);
        // The new file's entries now override global ones of the same name and, coming from a
        // project file, are subject to approval.
        loadConfig();
        restartWatching();
        NotificationCenter::defaultCenter().post(toolkitDidChange);
    }
    return target;
}

void ToolkitManager::openConfigInEditor()
{
    const QUrl url = QUrl::fromLocalFile(editableConfigPath());
    if (urlOpener())
        urlOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

bool ToolkitManager::needsApproval(const ToolkitCommand &command)
{
    // Approval is looked up by file and command text: a changed command has to be approved again,
    // while a new name or icon makes no difference.
    return !command.sourceFile.isEmpty() && !ProjectTrust::isCommandApproved(command.sourceFile, command.command);
}

void ToolkitManager::approve(const ToolkitCommand &command)
{
    if (!command.sourceFile.isEmpty())
        ProjectTrust::approveCommand(command.sourceFile, command.command);
}

qint64 ToolkitManager::runCommand(const ToolkitCommand &command, const std::optional<QString> &directory,
                                  std::function<void(const QString &, qint32)> completion)
{
    if (needsApproval(command)) {
        // The two-argument arg() substitutes in one pass, so a "%2" inside the command's name
        // stays as it is.
        const QString refusal = QStringLiteral("not run: \"%1\" from %2 has not been approved")
                                    .arg(command.name, command.sourceFile);
        // Deferred to the event loop, so that the caller has its return value of -1 before the
        // completion runs.
        QTimer::singleShot(0, this, [completion = std::move(completion), refusal] { completion(refusal, -1); });
        return -1;
    }
    // A command that starts a server in the background and returns ("npm run dev &") leaves
    // it holding the pipes: what the command itself printed is still the owner's to read.
    // One that prints without end ("yes", a test stuck in a loop) must not take all memory.
    // No context: the output window outlives the project window that started the run, and
    // its completion must still come when that window closed first.
    return OwnerShellCommand::run(command.command, directory, std::nullopt, nullptr, std::move(completion),
                                  OwnerShellCommand::HeldOpen::kept, kKeptOutputBytes);
}

#include "moc_ToolkitManager.cpp"
