#pragma once
// The one follower of Codex's terminal-interface log ($CODEX_HOME/log/codex-tui.log, else
// ~/.codex/log/codex-tui.log), shared by every Codex session: it turns each turn that
// failed on an access-token refresh into a hit and hands it to every subscriber on the
// main thread; each subscriber keeps its own session's hits. It follows the file only
// while someone subscribes, and takes up a rotated or recreated file within 5 s.
//
// Later Codex releases (0.171 among them) keep their log in a database in Codex's home
// instead (logs_<n>.sqlite); the watcher reads it too, read-only, on the same timer, so
// both forms give the same hits.

#include "Agent/Watchers/CodexStallDetector.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CodexAuthLogWatcher
{
public:
    using HitHandler = std::function<void(const CodexStallDetector::Hit &hit)>;

    // databaseFolder: where the log database is looked for; by default the folder above
    // the text log's (Codex's home).
    explicit CodexAuthLogWatcher(const QString &path, int reopenPeriodMs = 5000,
                                 const std::optional<QString> &databaseFolder = std::nullopt);
    static QString defaultDatabaseFolder(const QString &logPath);
    ~CodexAuthLogWatcher();
    CodexAuthLogWatcher(const CodexAuthLogWatcher &) = delete;
    CodexAuthLogWatcher &operator=(const CodexAuthLogWatcher &) = delete;

    // The one on defaultLogPath() as it is now, made on first use; lives as long as the
    // process.
    static CodexAuthLogWatcher &shared();
    static QString defaultLogPath();

    QString path() const;
    // Both return at once and take effect on the watcher's queue in the order called.
    QUuid subscribe(HitHandler handler);
    void unsubscribe(const QUuid &token);

    // What the watcher is doing, read on its queue (tests, diagnostics).
    struct Status
    {
        int subscribers = 0;
        bool tailing = false;   // the reopen timer runs
        bool following = false; // a file is followed
        std::optional<std::uint64_t> inode;
    };
    Status status() const;

private:
    struct State;
    std::shared_ptr<State> d;
};
