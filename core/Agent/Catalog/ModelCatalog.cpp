/*
 * Keeps one snapshot behind a mutex, replaces it from disk or from a refresh on a serial queue,
 * and answers queries from a copy. start() loads the file before it queues the first refresh, so
 * that refresh is handed the stored state as its previous snapshot. A refresh copies the snapshot,
 * runs the refresher without the lock, swaps the result in, saves it and then announces it on the
 * main queue. The model and effort queries go through list(), which merges the copy with the
 * provider's built-in list.
 */
#include "Agent/Catalog/ModelCatalog.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Catalog/ModelCatalogMerge.h"
#include "Agent/Catalog/ModelCatalogSources.h"
#include "Agent/Catalog/ShortModelName.h"
#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RegularFile.h"
#include "Platform/SerialQueue.h"
#include "ProductIdentity.h"

#include <QFileInfo>
#include <QThread>
#include <QTimer>

const char *const ModelCatalog::didChangeNotification = "QRVNModelCatalogDidChange";

ModelCatalog::ModelCatalog(const QString &cachePath, Refresher refresher,
                           double refreshIntervalSeconds, Clock now)
    : m_cachePath(cachePath)
    , m_refresher(refresher ? std::move(refresher)
                            : Refresher([](const ModelCatalogSnapshot &previous, const QDateTime &at) {
                                  return ModelCatalogSources::refresh(previous, at);
                              }))
    , m_refreshInterval(refreshIntervalSeconds)
    , m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
    , m_snapshot(ModelCatalogSnapshot::empty())
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.model-catalog")))
{
    // The priority is set from a task because QThread::currentThread() is the queue's own thread
    // only while the queue runs the code.
    m_queue->async([] { QThread::currentThread()->setPriority(QThread::LowPriority); });
}

ModelCatalog::~ModelCatalog()
{
    // A QTimer has to be destroyed on the thread it lives on, hence the detour through the queue.
    // If start() never ran, m_timer is null and the delete does nothing.
    m_queue->sync([this] {
        delete m_timer;
        m_timer = nullptr;
    });
    m_queue.reset();
}

ModelCatalog &ModelCatalog::shared()
{
    // The object is never deleted, so its destructor, with the wait for the queue, does not run at
    // program exit.
    static ModelCatalog *catalog = new ModelCatalog(
        ProductIdentity::current().configDirPath() + QStringLiteral("/model-catalog.json"));
    return *catalog;
}

void ModelCatalog::start()
{
    {
        // The guard covers the flag alone. It must be released before loadFromDisk(), which locks
        // the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_started)
            return;
        m_started = true;
    }
    if (loadFromDisk())
        NotificationCenter::defaultCenter().post(QString::fromLatin1(didChangeNotification));
    refreshNow();
    // The upper bound keeps the conversion within an int: the default 21600 s becomes 21600000 ms,
    // while anything above about 2147483 s (some 24.8 days) is held at 2147483647 ms.
    const int intervalMs = int(std::min(m_refreshInterval * 1000.0, 2147483647.0));
    // The timer is created inside a task so that it belongs to the queue's thread. The task is
    // queued behind the first refresh, so the interval starts counting only once that refresh has
    // finished.
    m_queue->async([this, intervalMs] {
        m_timer = new QTimer(m_queue->context());
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(intervalMs);
        // The timer only queues a refresh; it dies with the catalog.
        QObject::connect(m_timer, &QTimer::timeout, m_queue->context(), [this] { refreshNow(); });
        m_timer->start();
    });
}

void ModelCatalog::refreshNow(std::function<void()> completion)
{
    m_queue->async([this, completion = std::move(completion)] {
        ModelCatalogSnapshot previous;
        {
            // Only the copy is made under the lock. The refresher may block for long, and holding
            // the lock meanwhile would stall every query.
            std::lock_guard<std::mutex> guard(m_lock);
            previous = m_snapshot;
        }
        ModelCatalogSnapshot next = m_refresher(previous, m_now());
        // The clock is read again, so savedAt marks the end of the refresh, while the time given
        // to the refresher marks its start.
        next.savedAt = m_now();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // This replaces the whole snapshot, so a loadFromDisk() that ran while the refresher
            // was working would be overwritten here.
            m_snapshot = next;
        }
        writeToDisk(next);
        // Posted after every refresh, even one that brought nothing new, so observers must
        // tolerate a notification without a difference.
        MainQueue::async([completion] {
            NotificationCenter::defaultCenter().post(QString::fromLatin1(didChangeNotification));
            if (completion)
                completion();
        });
    });
}

bool ModelCatalog::loadFromDisk()
{
    // Read on the main thread at launch: a pipe or device at the path is refused rather
    // than waited on.
    const RegularFile::Read file = RegularFile::readAll(m_cachePath);
    if (!file.data)
        return false;
    const std::optional<ModelCatalogSnapshot> decoded = ModelCatalogSnapshot::decode(*file.data);
    // decode() accepts any version number, so the comparison has to be made here. On each failure
    // path the snapshot in memory stays as it was.
    if (!decoded || decoded->version != ModelCatalogSnapshot::currentVersion)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_snapshot = *decoded;
    return true;
}

void ModelCatalog::writeToDisk(const ModelCatalogSnapshot &snapshot) const
{
    const QByteArray bytes = snapshot.encode();
    AtomicFile::makeDirs(QFileInfo(m_cachePath).absolutePath());
    AtomicFile::write(m_cachePath, bytes, 0644);
}

ModelCatalogSnapshot ModelCatalog::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_snapshot;
}

AgentModelList ModelCatalog::list(const AgentProvider &provider) const
{
    // One copy serves the whole merge, so the manifest and the local lists come from the same
    // snapshot even if a refresh ends meanwhile.
    const ModelCatalogSnapshot current = snapshot();
    const QString id = provider.id();
    ModelCatalogMerge::Input input;
    if (current.manifest) {
        const auto found = current.manifest->agents.constFind(id);
        if (found != current.manifest->agents.cend())
            input.manifest = found.value();
    }
    const auto local = current.local.constFind(id);
    if (local != current.local.cend()) {
        if (local->authoritative)
            input.authoritative.append(*local->authoritative);
        if (local->additive)
            input.additive.append(*local->additive);
    }
    // Set for every provider, so an agent that the snapshot does not know still gets its built-in
    // list.
    input.fallback = AgentModelList::fallback(provider);
    return ModelCatalogMerge::merge(input);
}

QStringList ModelCatalog::modelIDs(const AgentProvider &provider) const
{
    return list(provider).modelIDs();
}

bool ModelCatalog::containsModel(const QString &model, const AgentProvider &provider) const
{
    // Compares whole identifiers without regard to case. Unlike displayName(), it does not shorten
    // the model first.
    const QStringList ids = modelIDs(provider);
    return std::any_of(ids.begin(), ids.end(), [&model](const QString &id) {
        return id.compare(model, Qt::CaseInsensitive) == 0;
    });
}

bool ModelCatalog::containsEffort(const QString &effort, const AgentProvider &provider) const
{
    const AgentModelList merged = list(provider);
    if (!merged.efforts)
        return false;
    return merged.efforts->contains(effort, Qt::CaseInsensitive);
}

QString ModelCatalog::displayModelID(const QString &model, const AgentProvider &provider) const
{
    if (!model.isEmpty())
        return model;
    return list(provider).configuredDefault.value_or(QString());
}

QString ModelCatalog::displayName(const QString &model, const AgentProvider &provider) const
{
    const QString shortName = shortModelName(model);
    // The loop binds to a member of the returned temporary, which keeps that list alive until the
    // loop ends. A match without a display name gives the catalog's spelling of the identifier,
    // not the caller's.
    for (const ModelCatalogEntry &entry : list(provider).models) {
        if (entry.id.compare(shortName, Qt::CaseInsensitive) == 0)
            return entry.displayName.value_or(entry.id);
    }
    return shortName;
}
