#include "Agent/Watchers/CodexAuthLogWatcher.h"

#include "Agent/Watchers/CodexHome.h"
#include "Agent/Watchers/CodexLogDatabase.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Orchestration/OrchTrace.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

#include <map>
#include <mutex>

struct CodexAuthLogWatcher::State
{
    State(const QString &p, const QString &dbFolder, int period)
        : path(p)
        , databaseFolder(dbFolder)
        , reopenPeriodMs(period)
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.codex-auth-log")))
    {
    }

    const QString path;
    const QString databaseFolder;
    const int reopenPeriodMs;
    // Queue only.
    QHash<QUuid, HitHandler> subscribers;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<QTimer> openTimer;
    std::optional<std::uint64_t> openInode;
    std::unique_ptr<CodexLogDatabase> database;
    std::unique_ptr<SerialQueue> queue;

    void startTailing(const std::shared_ptr<State> &self)
    {
        if (!database)
            database = std::make_unique<CodexLogDatabase>(databaseFolder);
        tryOpen(self);
        if (openTimer)
            return;
        openTimer = std::make_unique<QTimer>();
        openTimer->setInterval(reopenPeriodMs);
        const std::weak_ptr<State> weak = self;
        QObject::connect(openTimer.get(), &QTimer::timeout, queue->context(), [weak] {
            if (const auto me = weak.lock())
                me->tryOpen(me);
        });
        openTimer->start();
    }

    void stopTailing()
    {
        if (tailer)
            tailer->stop();
        tailer.reset();
        openTimer.reset();
        openInode.reset();
        database.reset();
    }

    // A file with another inode at the path (rotation, recreation) replaces the one
    // followed; while there is none, the old file is kept.
    void tryOpen(const std::shared_ptr<State> &self)
    {
        readDatabase();
        // Only a regular file: a FIFO at the path (Codex 0.171 keeps no text log there, and
        // any process of the owner may make one) held this queue in open(), and with it
        // the login stalls of every Codex tab, until some writer came.
        if (!QFileInfo(path).isFile())
            return;
        const std::optional<std::uint64_t> inode = JSONLTailer::inode(path);
        if (!inode || (tailer && openInode == inode))
            return;
        if (tailer)
            tailer->stop();
        openInode = inode;
        const std::weak_ptr<State> weak = self;
        tailer = std::make_unique<JSONLTailer>(path, queue->context(), 0, [weak](const QStringList &lines) {
            if (const auto me = weak.lock())
                me->parse(lines);
        });
        tailer->start();
    }

    void parse(const QStringList &lines)
    {
        for (const QString &line : lines) {
            if (const std::optional<CodexStallDetector::Hit> hit = CodexStallDetector::hitInLogLine(line))
                deliver(*hit);
        }
    }

    // Later releases log to a database beside the text log's folder; the same turn
    // errors are read from it, from its first record like the text log.
    void readDatabase()
    {
        if (!database)
            return;
        for (const CodexLogDatabase::Record &record :
             database->readNew(QStringLiteral("codex_core::session::turn"), QStringLiteral("Turn error: "))) {
            const CodexStallDetector::LogRecord logged{record.time, record.target, record.body, record.threadID};
            if (const std::optional<CodexStallDetector::Hit> hit = CodexStallDetector::hitInLogRecord(logged))
                deliver(*hit);
        }
    }

    void deliver(const CodexStallDetector::Hit &hit)
    {
        OrchTrace::log(QStringLiteral("codex stall (") + AgentStallDetector::reasonWord(hit.stall.reason)
                       + QStringLiteral(") in session ") + hit.sessionID + QStringLiteral(": ") + hit.stall.text);
        const QList<HitHandler> handlers = subscribers.values();
        MainQueue::async([handlers, hit] {
            for (const HitHandler &handler : handlers)
                handler(hit);
        });
    }
};

CodexAuthLogWatcher::CodexAuthLogWatcher(const QString &path, int reopenPeriodMs,
                                         const std::optional<QString> &databaseFolder)
    : d(std::make_shared<State>(path, databaseFolder.value_or(defaultDatabaseFolder(path)), reopenPeriodMs))
{
}

QString CodexAuthLogWatcher::defaultDatabaseFolder(const QString &logPath)
{
    // The text log lives in "log/" of Codex's home; the database in the home itself.
    return QDir::cleanPath(QFileInfo(logPath).absolutePath() + QStringLiteral("/.."));
}

CodexAuthLogWatcher::~CodexAuthLogWatcher()
{
    const std::weak_ptr<State> weak = d;
    d->queue->sync([weak] {
        if (const auto me = weak.lock())
            me->stopTailing();
    });
    d->queue.reset();
}

CodexAuthLogWatcher &CodexAuthLogWatcher::shared()
{
    // One per Codex home, taken where a tab's Codex would look at the time it starts, as
    // its rollouts are; never destroyed: sessions may unsubscribe while the process winds
    // down.
    static std::mutex lock;
    static std::map<QString, CodexAuthLogWatcher *> instances;
    const QString path = defaultLogPath();
    const std::lock_guard guard(lock);
    CodexAuthLogWatcher *&instance = instances[path];
    if (!instance)
        instance = new CodexAuthLogWatcher(path);
    return *instance;
}

QString CodexAuthLogWatcher::defaultLogPath()
{
    return CodexHome::path() + QStringLiteral("/log/codex-tui.log");
}

QString CodexAuthLogWatcher::path() const
{
    return d->path;
}

QUuid CodexAuthLogWatcher::subscribe(HitHandler handler)
{
    const QUuid token = QUuid::createUuid();
    const std::weak_ptr<State> weak = d;
    d->queue->async([weak, token, handler = std::move(handler)] {
        const auto me = weak.lock();
        if (!me)
            return;
        me->subscribers.insert(token, handler);
        if (me->subscribers.size() == 1)
            me->startTailing(me);
    });
    return token;
}

void CodexAuthLogWatcher::unsubscribe(const QUuid &token)
{
    const std::weak_ptr<State> weak = d;
    d->queue->async([weak, token] {
        const auto me = weak.lock();
        if (!me || !me->subscribers.remove(token))
            return;
        if (me->subscribers.isEmpty())
            me->stopTailing();
    });
}

CodexAuthLogWatcher::Status CodexAuthLogWatcher::status() const
{
    Status status;
    const std::weak_ptr<State> weak = d;
    d->queue->sync([weak, &status] {
        if (const auto me = weak.lock()) {
            status.subscribers = int(me->subscribers.size());
            status.tailing = me->openTimer != nullptr;
            status.following = me->tailer != nullptr;
            status.inode = me->openInode;
        }
    });
    return status;
}
