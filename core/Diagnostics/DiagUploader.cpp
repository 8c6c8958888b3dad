#include "Diagnostics/DiagUploader.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEnvelopeCapper.h"
#include "Diagnostics/DiagFileLock.h"
#include "Diagnostics/DiagGzip.h"
#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/DiagStore.h"
#include "Platform/AtomicFile.h"
#include "Platform/MainQueue.h"
#include "Platform/RegularFile.h"
#include "Platform/SerialQueue.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebService.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <limits>
#include <mutex>

namespace {
constexpr qint64 maxAnswerBytes = qint64(1) << 20;

std::mutex g_installIDLock;
std::function<QString()> g_installIDSource;

QString installID()
{
    std::function<QString()> source;
    {
        std::lock_guard lock(g_installIDLock);
        source = g_installIDSource;
    }
    return source ? source() : QString();
}

DiagUploader *&replacementUploader()
{
    static DiagUploader *slot = nullptr;
    return slot;
}
}

// What outlives a run that waits for its answer: the lock it holds and what the answer's
// handling needs.
struct DiagUploader::PendingRun
{
    std::shared_ptr<DiagFileLock> lock;
    QString mode;
    QDateTime periodEnd;
    std::optional<QDateTime> watermarkAtStart;
    qint64 events = 0;
    std::function<void(Outcome)> completion;
};

struct DiagUploader::Private
{
    // A transport may answer from any thread; the gate keeps an answer from reaching a
    // queue that is being torn down.
    struct Gate
    {
        std::mutex lock;
        bool open = true;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<SerialQueue> queue;
    // Made on the queue's thread, used and deleted there.
    QTimer *timer = nullptr;
    QNetworkAccessManager *network = nullptr;
};

DiagUploader::DiagUploader()
    : DiagUploader([]() -> DiagStore & { return Diag::store(); },
                   [] { return uploadMode(Diag::processRawValue(Diag::process())); },
                   [] {
                       return UserDefaults::standard()
                           .boolValue(QStringLiteral("quorvane.diagnostics.uploadEnabled"))
                           .value_or(true);
                   },
                   [] { return DiagUploadContext::live(installID()); }, Transport(),
                   [] { return QDateTime::currentDateTimeUtc(); },
                   WebService::url(QStringLiteral("/api/diagnostics/upload/")))
{
}

DiagUploader::DiagUploader(StoreProvider store, ModeProvider mode, EnabledProvider enabled, ContextProvider context,
                           Transport transport, Clock now, QUrl endpoint)
    : m_store(std::move(store))
    , m_mode(std::move(mode))
    , m_enabled(std::move(enabled))
    , m_context(std::move(context))
    , m_transport(std::move(transport))
    , m_now(std::move(now))
    , m_endpoint(std::move(endpoint))
    , d(std::make_unique<Private>())
{
    if (!m_transport)
        m_transport = [this](const Request &request, TransportCompletion completion) {
            networkTransport(request, std::move(completion));
        };
    d->queue = std::make_unique<SerialQueue>(QStringLiteral("quorvane.diag.upload"));
}

DiagUploader::~DiagUploader()
{
    {
        std::lock_guard lock(d->gate->lock);
        d->gate->open = false;
    }
    // Aborted requests answer at once and find the gate shut.
    d->queue->sync([this] {
        delete d->timer;
        d->timer = nullptr;
        if (d->network) {
            for (QNetworkReply *reply : d->network->findChildren<QNetworkReply *>())
                reply->abort();
            delete d->network;
            d->network = nullptr;
        }
    });
    d->queue.reset();
}

QString DiagUploader::uploadMode(const QString &procRawValue)
{
    if (procRawValue == QLatin1String("host") || procRawValue == QLatin1String("host-bridge")
        || procRawValue == QLatin1String("host-attach"))
        return QStringLiteral("host");
    return QStringLiteral("app");
}

QString DiagUploader::mode() const
{
    return m_mode();
}

void DiagUploader::start()
{
    d->queue->async([this] {
        if (d->timer)
            return;
        auto *timer = new QTimer(d->queue->context());
        // A coarse timer: the run may come a minute late, as it may on a sleeping laptop.
        timer->setTimerType(Qt::CoarseTimer);
        timer->setInterval(firstRunSeconds * 1000);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
            timer->setInterval(periodSeconds * 1000);
            runLocked(false, [](Outcome) {});
        });
        timer->start();
        d->timer = timer;
    });
}

void DiagUploader::sendNow(std::function<void(Outcome)> completion)
{
    run(true, [completion = std::move(completion)](Outcome outcome) {
        MainQueue::async([completion, outcome] {
            if (completion)
                completion(outcome);
        });
    });
}

void DiagUploader::run(bool force, std::function<void(Outcome)> completion)
{
    d->queue->async([this, force, completion = std::move(completion)]() mutable {
        runLocked(force, std::move(completion));
    });
}

void DiagUploader::skipUnsent()
{
    d->queue->async([this] {
        DiagUploadState state = loadState(m_mode());
        state.skipTo(m_now());
        saveState(state);
    });
}

QString DiagUploader::stateURL(const QString &mode) const
{
    return m_store().directory() + QStringLiteral("/upload-state-") + mode + QStringLiteral(".json");
}

qint64 DiagUploader::budgetAfter413(const std::optional<qint64> &budget)
{
    if (!budget)
        return firstBudgetBytes;
    if (*budget < halvingFloorBytes)
        return budgetFloorBytes;
    return *budget / 2;
}

DiagUploadState DiagUploader::loadState(const QString &mode) const
{
    const QString path = stateURL(mode);
    const RegularFile::Read read = RegularFile::readAll(path);
    if (!read.data) {
        // A folder in the file's place would refuse every save: each run would find a
        // fresh state, due at once, and send every kept event again. It goes aside (so
        // does a link or FIFO, which a save would replace anyway).
        if (read.refused)
            AtomicFile::keepAside(path);
        return DiagUploadState();
    }
    if (std::optional<DiagUploadState> state = DiagUploadState::decode(*read.data))
        return *state;
    // Starting fresh overwrites the file at the next save; what the owner may want to
    // look at stays beside it.
    AtomicFile::keepAside(path);
    return DiagUploadState();
}

void DiagUploader::saveState(const DiagUploadState &state) const
{
    const QString path = stateURL(m_mode());
    AtomicFile::makeDirs(QFileInfo(path).path(), 0700);
    (void)AtomicFile::write(path, state.encode());
}

DiagEnvelope DiagUploader::buildEnvelope(const QList<DiagEvent> &events, const DiagUploadState &state,
                                         const QString &mode, const QDateTime &periodEnd, DiagStore &store) const
{
    const QString folder = store.directory() + QStringLiteral("/attachments/");
    QSet<QString> taken;
    QList<DiagAttachment> attachments;
    for (const DiagEvent &event : events) {
        const QString name = event.details().value(QStringLiteral("attachment"));
        if (name.isEmpty() || taken.contains(name))
            continue;
        const RegularFile::Read read = RegularFile::readAll(folder + name + QStringLiteral(".json"));
        std::optional<DiagAttachment> attachment = read.data ? DiagAttachment::fromJson(*read.data) : std::nullopt;
        if (!attachment)
            continue; // a later event naming it tries again
        // Cleaned again as the events are when they are read: an excerpt kept by an earlier
        // build went up with the secrets that build's cleaning did not know.
        attachment->text = DiagRedactor::clean(attachment->text, DiagRedactor::home(), true, std::nullopt);
        taken.insert(name);
        attachments << *attachment;
    }

    DiagEnvelope envelope;
    envelope.sender = m_context();
    envelope.mode = mode;
    envelope.periodStart = state.watermark ? *state.watermark : events.isEmpty() ? periodEnd : events.first().ts();
    envelope.periodEnd = periodEnd;
    envelope.summary = DiagSummary(events, false);
    envelope.events = events;
    envelope.attachments = attachments;
    return envelope;
}

void DiagUploader::runLocked(bool force, std::function<void(Outcome)> completion)
{
    if (!m_enabled()) {
        // Events recorded while the upload is off are never uploaded later.
        DiagUploadState state = loadState(m_mode());
        state.skipTo(m_now());
        saveState(state);
        completion(Quiet::disabled);
        return;
    }
    DiagStore &store = m_store();
    const QString mode = m_mode();
    std::unique_ptr<DiagFileLock> lock = DiagFileLock::acquire(
        store.directory() + QStringLiteral("/upload-") + mode + QStringLiteral(".lock"),
        DiagFileLock::holderOfThisProcess());
    if (!lock) {
        completion(Quiet::busy);
        return;
    }
    DiagUploadState state = loadState(mode);
    // The period ends on a whole second, as the watermark it becomes is kept: one ending
    // within a second came back cut down to its start, and the events of that second's
    // first part went up again with the next upload.
    const QDateTime now = m_now();
    QDateTime periodEnd = DiagUploadState::wholeSecondDown(now);
    // A switch of the upload in this same second left the watermark at the second's end:
    // the period ends there too. Ending before it, the run's success took the watermark
    // back over the part of the second recorded while the upload was off.
    if (state.watermark && *state.watermark > periodEnd && *state.watermark <= DiagUploadState::wholeSecondUp(now))
        periodEnd = *state.watermark;
    if (!force && !state.isDue(periodEnd)) {
        completion(Quiet::notDue);
        return;
    }

    QList<DiagEvent> events;
    for (const DiagEvent &event : store.events(state.watermark, periodEnd)) {
        if (uploadMode(event.details().value(QStringLiteral("proc"))) == mode)
            events << event;
    }
    if (events.isEmpty() && !force) {
        state.recordSuccess(periodEnd, periodEnd);
        saveState(state);
        completion(Quiet::nothingToSend);
        return;
    }

    const DiagEnvelope envelope = buildEnvelope(events, state, mode, periodEnd, store);
    const qint64 limit = state.budgetBytes ? qMin(*state.budgetBytes, maxBodyBytes) : maxBodyBytes;
    // The budget bounds the compressed body, so every candidate is encoded and compressed.
    const DiagEnvelope capped = DiagEnvelopeCapper::cap(envelope, limit, [](const DiagEnvelope &candidate) {
        const std::optional<QByteArray> body = DiagGzip::compress(candidate.jsonData());
        return body ? qint64(body->size()) : std::numeric_limits<qint64>::max();
    });
    const std::optional<QByteArray> body = DiagGzip::compress(capped.jsonData());
    if (!body) {
        const QString error = QStringLiteral("encode failed");
        state.recordFailure(periodEnd, error);
        saveState(state);
        completion(Failed {error});
        return;
    }

    Request request;
    request.url = m_endpoint;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    request.timeoutMs = m_requestTimeoutMs;
    request.body = *body;
    auto pending = std::make_shared<PendingRun>();
    pending->lock = std::move(lock); // held until the answer is handled
    pending->mode = mode;
    pending->periodEnd = periodEnd;
    pending->watermarkAtStart = state.watermark;
    pending->events = capped.events.size();
    pending->completion = std::move(completion);
    std::weak_ptr<Private::Gate> gate = d->gate;
    SerialQueue *queue = d->queue.get();
    m_transport(request, [this, gate, queue, pending](int status, const std::optional<QByteArray> &answer,
                                                       const std::optional<QString> &error) {
        const std::shared_ptr<Private::Gate> open = gate.lock();
        if (!open)
            return;
        std::lock_guard guard(open->lock);
        if (!open->open)
            return;
        queue->async([this, gate, pending, status, answer, error] {
            const std::shared_ptr<Private::Gate> still = gate.lock();
            if (!still || !still->open)
                return;
            handleResponse(*pending, status, answer, error);
        });
    });
}

void DiagUploader::handleResponse(PendingRun &run, int status, const std::optional<QByteArray> &body,
                                  const std::optional<QString> &error)
{
    DiagUploadState state = loadState(run.mode);
    Outcome outcome;
    if (status >= 200 && status <= 299) {
        const QJsonDocument doc = body ? QJsonDocument::fromJson(*body) : QJsonDocument();
        const std::optional<qint64> id =
            doc.isObject() ? DiagUploadState::wholeNumber(doc.object().value(QStringLiteral("id"))) : std::nullopt;
        // The period's end, not the answer's time: events capping dropped are not sent later.
        const std::optional<QDateTime> stored = state.watermark;
        state.recordSuccess(run.periodEnd, m_now());
        // The owner switched the upload while the answer was on its way, and that skipped
        // past the period: going back to its end would send what was recorded while the
        // upload was off. A watermark the run found ahead of the clock still comes back.
        if (stored && stored != run.watermarkAtStart && *stored > run.periodEnd)
            state.watermark = stored;
        state.lastUploadID = id;
        Diag::log(DiagLevel::info, QStringLiteral("diagnostics_uploaded"), QStringLiteral("Diagnostics"),
                  QStringLiteral("daily diagnostics sent"),
                  {{QStringLiteral("events"), QString::number(run.events)},
                   {QStringLiteral("id"), id ? QString::number(*id) : QString()},
                   {QStringLiteral("mode"), run.mode}});
        outcome = Sent {id, run.events};
    } else {
        const QString text = status != 0 ? QStringLiteral("HTTP ") + QString::number(status)
                                         : error.value_or(QStringLiteral("no response"));
        state.recordFailure(m_now(), text);
        if (status == 413)
            state.budgetBytes = budgetAfter413(state.budgetBytes);
        Diag::log(DiagLevel::warning, QStringLiteral("diagnostics_upload_failed"), QStringLiteral("Diagnostics"),
                  QStringLiteral("daily diagnostics upload failed: ") + text,
                  {{QStringLiteral("failures"), QString::number(state.failures)}, {QStringLiteral("mode"), run.mode}});
        outcome = Failed {text};
    }
    saveState(state);
    run.lock.reset();
    run.completion(outcome);
}

void DiagUploader::networkTransport(const Request &request, TransportCompletion completion)
{
    // Called on the queue's thread: the manager and its replies live there.
    if (!WebService::maySend(request.url)) {
        completion(0, std::nullopt, QStringLiteral("not sent: %1 is not the web service").arg(request.url.toString()));
        return;
    }
    if (!d->network)
        d->network = new QNetworkAccessManager(d->queue->context());
    QNetworkRequest networkRequest(request.url);
    networkRequest.setTransferTimeout(request.timeoutMs);
    for (const auto &header : request.headers)
        networkRequest.setRawHeader(header.first, header.second);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = d->network->sendCustomRequest(networkRequest, request.method, request.body);
    // A 301, 302 or 303 is a failed attempt: the GET that would follow it carries no event.
    WebService::followRepostRedirectsOnly(reply, request.url);
    // The answer only carries the upload's id; an endless one is cut off rather than kept.
    WebService::capReply(reply, maxAnswerBytes);
    // An answer that keeps sending a byte now and then would hold the mode's lock, and
    // every later run with it, for as long as it lasts.
    const int timeoutMs = request.timeoutMs;
    const std::shared_ptr<const bool> tooSlow = WebService::boundAnswerTime(reply, timeoutMs);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooSlow, timeoutMs, completion = std::move(completion)] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An aborted reply (cut off, too slow, a redirect refused) is closed already.
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        const bool failed = reply->error() != QNetworkReply::NoError;
        const QString error = *tooSlow ? QStringLiteral("no whole answer within %1 s").arg(timeoutMs / 1000.0)
                                       : reply->errorString();
        completion(status.isValid() ? status.toInt() : 0, body, failed ? std::optional<QString>(error) : std::nullopt);
    });
}

void DiagUploader::setRequestTimeoutForTesting(int milliseconds)
{
    d->queue->sync([this, milliseconds] { m_requestTimeoutMs = milliseconds; });
}

void DiagUploader::setInstallIDSource(std::function<QString()> source)
{
    std::lock_guard lock(g_installIDLock);
    g_installIDSource = std::move(source);
}

DiagUploader &DiagUploader::shared()
{
    if (DiagUploader *set = replacementUploader())
        return *set;
    // Never destroyed: its queue may hold a pending answer until the process ends.
    static DiagUploader *instance = new DiagUploader;
    return *instance;
}

void DiagUploader::setShared(DiagUploader *uploader)
{
    replacementUploader() = uploader;
}
