#pragma once
// One project window's list of named shell commands: the global toolkit.json merged by
// name with the project's (or the active worktree's) .quorvane/toolkit.json, falling back
// to three built-in commands; reloaded when either file changes. An entry from a project
// or worktree file runs only once the owner approved that command of that file.

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>

class QFileSystemWatcher;
class QUrl;
class SessionManager;

class ToolkitManager : public QObject
{
    Q_OBJECT
public:
    static constexpr QLatin1String toolkitDidChange{"QRVNToolkitDidChange"};
    // A run keeps only this many of the last bytes of each of its streams.
    static constexpr qsizetype kKeptOutputBytes = 4 * 1024 * 1024;

    struct ToolkitCommand
    {
        QString name;
        QString command;
        QString icon;
        // The project or worktree file the entry came from; empty for the global file's
        // entries and the built-in ones, which are the owner's own.
        QString sourceFile;
        bool operator==(const ToolkitCommand &) const = default;
    };

    // Test seam for "open in editor" (QDesktopServices::openUrl otherwise).
    using UrlOpener = std::function<bool(const QUrl &)>;
    static void setUrlOpenerForTesting(UrlOpener opener);

    static QString globalConfigPath();
    static QList<ToolkitCommand> builtInCommands();
    // The file's entries; none when it is missing, not JSON, of another shape, or when any
    // value of any entry is not a string.
    static std::optional<QList<ToolkitCommand>> parse(const QString &path);

    // sessions must outlive the manager.
    explicit ToolkitManager(SessionManager *sessions, QObject *parent = nullptr);
    ~ToolkitManager() override;

    const QList<ToolkitCommand> &commands() const { return m_commands; }
    std::optional<QString> currentProjectDir() const { return m_currentProjectDir; }

    void setProjectDirectory(const std::optional<QString> &dir);
    void loadConfig();
    void openConfigInEditor();
    // The file "Edit toolkit.json…" edits: the project's (written with the defaults when
    // missing) or, without a project folder, the global one.
    QString editableConfigPath();

    // Whether the output window must ask the owner before running the entry.
    static bool needsApproval(const ToolkitCommand &command);
    static void approve(const ToolkitCommand &command);

    // The completion runs once on the main thread with stdout followed by stderr and the
    // exit status; -1 with the reason when the shell could not start or the entry is not
    // approved; also when the manager is gone by then. Returns the child's pid or -1.
    qint64 runCommand(const ToolkitCommand &command, const std::optional<QString> &directory,
                      std::function<void(const QString &output, qint32 status)> completion);

private:
    struct Watch
    {
        QString path;
        ino_t inode = 0;
        dev_t device = 0;
    };

    void ensureGlobalConfig();
    static void writeDefaults(const QString &path);
    void startWatching();
    void restartWatching();
    void watch(const QString &path);
    void fileChanged(const QString &path);
    void activeSessionChanged();
    QString projectConfigPath() const;

    SessionManager *m_sessions;
    QList<ToolkitCommand> m_commands;
    std::optional<QString> m_currentProjectDir;
    QFileSystemWatcher *m_watcher = nullptr;
    QList<Watch> m_watches;
};
