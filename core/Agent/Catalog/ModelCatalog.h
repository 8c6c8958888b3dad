#pragma once
// The one place the application learns which models and efforts an agent offers. Keeps
// the catalog snapshot (loaded from "model-catalog.json"), refreshes it on its own queue
// at start and every six hours, writes it back, announces each change with
// "QRVNModelCatalogDidChange", and merges anew on every query. Queries are safe from
// any thread and never wait for a refresh.

#include "Agent/Catalog/AgentModelList.h"
#include "Agent/Catalog/ModelCatalogSnapshot.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class AgentProvider;
class QTimer;
class SerialQueue;

class ModelCatalog
{
public:
    using Refresher = std::function<ModelCatalogSnapshot(const ModelCatalogSnapshot &previous,
                                                         const QDateTime &now)>;
    using Clock = std::function<QDateTime()>;

    static const char *const didChangeNotification; // "QRVNModelCatalogDidChange"

    // Reads nothing and starts nothing. An empty refresher means the real sources.
    explicit ModelCatalog(const QString &cachePath, Refresher refresher = {},
                          double refreshIntervalSeconds = 21600, Clock now = {});
    ~ModelCatalog(); // waits for a refresh under way
    ModelCatalog(const ModelCatalog &) = delete;
    ModelCatalog &operator=(const ModelCatalog &) = delete;

    // "model-catalog.json" in the configuration directory, the real sources, six hours.
    static ModelCatalog &shared();

    QString cachePath() const { return m_cachePath; }

    // First call only: load the file (announcing it when taken), refresh now, and
    // refresh again every interval. Returns at once.
    void start();
    // One refresh on the catalog queue; completion runs on the main thread after the
    // announcement.
    void refreshNow(std::function<void()> completion = {});
    // True when the file was read, decoded and of version 1, and became the snapshot.
    bool loadFromDisk();

    ModelCatalogSnapshot snapshot() const;
    AgentModelList list(const AgentProvider &provider) const;
    QStringList modelIDs(const AgentProvider &provider) const;
    bool containsModel(const QString &model, const AgentProvider &provider) const;
    // Agent-wide efforts only; false when the merged list has none.
    bool containsEffort(const QString &effort, const AgentProvider &provider) const;
    // The identifier itself, else the configured default, else the empty text.
    QString displayModelID(const QString &model, const AgentProvider &provider) const;
    // The catalog's display name of the model's short name, else that short name.
    QString displayName(const QString &model, const AgentProvider &provider) const;

private:
    void writeToDisk(const ModelCatalogSnapshot &snapshot) const;

    QString m_cachePath;
    Refresher m_refresher;
    double m_refreshInterval;
    Clock m_now;
    mutable std::mutex m_lock; // guards m_snapshot and m_started only
    ModelCatalogSnapshot m_snapshot;
    bool m_started = false;
    QTimer *m_timer = nullptr; // lives on the queue's thread
    std::unique_ptr<SerialQueue> m_queue; // last: stops first, while the rest still stands
};
