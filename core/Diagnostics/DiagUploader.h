#pragma once
// Once a day, and when the owner asks, sends the diagnostics events this kind of process
// (upload mode "app" or "host") recorded since its last upload: one envelope, capped to a
// byte budget, gzip-compressed, in one POST. Keeps its progress per mode in a state file,
// backs off after failures and sends less after a 413. Runs on its own serial queue.

#include "Diagnostics/DiagEnvelope.h"
#include "Diagnostics/DiagUploadState.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class DiagStore;
class SerialQueue;

class DiagUploader
{
public:
    struct Sent
    {
        std::optional<qint64> id; // the service's integer "id", when it gave one
        qint64 events = 0;        // as sent, after capping
    };
    struct Failed
    {
        QString message; // what the state records as lastError
    };
    enum class Quiet { disabled, notDue, busy, nothingToSend };
    using Outcome = std::variant<Sent, Failed, Quiet>;

    struct Request
    {
        QUrl url;
        QByteArray method;
        QList<QPair<QByteArray, QByteArray>> headers;
        int timeoutMs = 0;
        QByteArray body;
    };
    // status is 0 when no HTTP answer came; error is the client's text for a failed exchange.
    using TransportCompletion =
        std::function<void(int status, const std::optional<QByteArray> &body, const std::optional<QString> &error)>;
    using Transport = std::function<void(const Request &, TransportCompletion)>;
    using StoreProvider = std::function<DiagStore &()>;
    using ModeProvider = std::function<QString()>;
    using EnabledProvider = std::function<bool()>;
    using ContextProvider = std::function<DiagUploadContext()>;
    using Clock = std::function<QDateTime()>;

    static constexpr int firstRunSeconds = 60;
    static constexpr int periodSeconds = 1800;
    static constexpr int requestTimeoutSeconds = 60;
    static constexpr qint64 maxBodyBytes = 5242880;
    static constexpr qint64 firstBudgetBytes = DiagUploadState::budgetCeilingBytes;
    static constexpr qint64 halvingFloorBytes = 524288;
    static constexpr qint64 budgetFloorBytes = DiagUploadState::budgetFloorBytes;

    // The values of the shared uploader: the process's store and mode, the owner's switch,
    // this build with the install id the application gave (setInstallIDSource), the
    // network, the system clock and the web service's upload address.
    DiagUploader();
    // Providers are called afresh on every run. The queue needs a QCoreApplication made
    // before this for its timer and network to run.
    DiagUploader(StoreProvider store, ModeProvider mode, EnabledProvider enabled, ContextProvider context,
                 Transport transport, Clock now, QUrl endpoint);
    virtual ~DiagUploader(); // drops answers still pending
    DiagUploader(const DiagUploader &) = delete;
    DiagUploader &operator=(const DiagUploader &) = delete;

    // "host" for the process modes host, host-bridge and host-attach, else "app".
    static QString uploadMode(const QString &procRawValue);
    // The mode whose state file applies to this process.
    virtual QString mode() const;
    // Schedules the daily run: 60 s from now, then every 1,800 s. Once; returns at once.
    virtual void start();
    // One forced run; the outcome reaches completion on the main thread.
    virtual void sendNow(std::function<void(Outcome)> completion);
    // Counts everything recorded so far as sent. Takes no lock.
    virtual void skipUnsent();
    // One run as the timer makes it (force false) or as sendNow does (force true); the
    // outcome reaches completion on the uploader's queue.
    void run(bool force, std::function<void(Outcome)> completion);

    // "upload-state-<mode>.json" in the store's folder.
    QString stateURL(const QString &mode) const;
    // The envelope of these events for this mode and period, with the attachments the
    // events name read from the store's folder and the sender from the context.
    DiagEnvelope buildEnvelope(const QList<DiagEvent> &events, const DiagUploadState &state, const QString &mode,
                               const QDateTime &periodEnd, DiagStore &store) const;
    // The time-out of the request, 60 s, shorter for a test.
    void setRequestTimeoutForTesting(int milliseconds);
    // The budget after one more 413.
    static qint64 budgetAfter413(const std::optional<qint64> &budget);

    // The telemetry install id lives above this library: the application hands its
    // source in before the uploader's first run. Any thread.
    static void setInstallIDSource(std::function<QString()> source);

    static DiagUploader &shared();
    static void setShared(DiagUploader *replacement);

private:
    struct Private;
    struct PendingRun;
    void runLocked(bool force, std::function<void(Outcome)> completion);
    void handleResponse(PendingRun &run, int status, const std::optional<QByteArray> &body,
                        const std::optional<QString> &error);
    DiagUploadState loadState(const QString &mode) const;
    void saveState(const DiagUploadState &state) const;
    void networkTransport(const Request &request, TransportCompletion completion);

    StoreProvider m_store;
    ModeProvider m_mode;
    EnabledProvider m_enabled;
    ContextProvider m_context;
    Transport m_transport;
    Clock m_now;
    QUrl m_endpoint;
    int m_requestTimeoutMs = requestTimeoutSeconds * 1000; // read and set on the queue
    std::unique_ptr<Private> d;
};
