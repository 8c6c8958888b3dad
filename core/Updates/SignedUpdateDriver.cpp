/*
 * Runs one update cycle at a time: read the feed, pick the newest item, check its signed
 * statement, download the payload, verify and place it on a worker thread, then offer it. The
 * steps are chained by network signals and one queued call, and each reads what the last one left
 * in the members, above all m_item. An ending cycle goes through finish(), which clears m_checking
 * so the next may start. Whoever holds the incoming file must close and delete it: the driver
 * during the download, the worker after it.
 */
#include "Updates/SignedUpdateDriver.h"

#include "Platform/AtomicFile.h"
#include "Platform/SystemLog.h"
#include "Platform/WebService.h"
#include "Updates/AppVersion.h"
#include "Updates/UpdateDialogs.h"
#include "Updates/UpdateManifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {
// Base 36 gives only digits and lowercase letters, which are plain in a file name, and at most 13
// of them for 64 bits.
QString randomSuffix()
{
    return QString::number(QRandomGenerator::system()->generate64(), 36);
}

// Opens a new file that nothing else may have prepared: no link followed, none replaced.
int createPrivate(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Inflates a gzip file into a new private file; false on a damaged stream or one that
// would grow past `limit`.
bool gunzip(const QString &from, const QString &to, qint64 limit)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const int out = createPrivate(to);
    if (out < 0)
        return false;
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a raw or zlib stream
    // fails at the first inflate call.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        ::close(out);
        return false;
    }
    QByteArray input;
    QByteArray output(256 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    int status = Z_OK;
    bool ok = true;
    while (ok && status != Z_STREAM_END) {
        // Refilled only once zlib has used up the last piece, because next_in points into `input`
        // and a new read would replace bytes still waiting there.
        if (stream.avail_in == 0) {
            input = in.read(256 * 1024);
            if (input.isEmpty()) {
                ok = false; // the stream ended early
                break;
            }
            stream.next_in = reinterpret_cast<Bytef *>(input.data());
            stream.avail_in = uInt(input.size());
        }
        // The whole output buffer is offered afresh on each pass, so what inflate produced is the
        // buffer size less what it left: 262144 - 62144 = 200000 bytes, for example.
        stream.next_out = reinterpret_cast<Bytef *>(output.data());
        stream.avail_out = uInt(output.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            ok = false;
            break;
        }
        const qint64 produced = output.size() - qint64(stream.avail_out);
        total += produced;
        // The total is compared before the write, so the file on disk never grows past `limit`,
        // however far a small input would expand.
        ok = total <= limit && AtomicFile::writeAll(out, QByteArray::fromRawData(output.constData(), produced));
    }
    inflateEnd(&stream);
    // A half-written file is left where it is on failure; verifyAndPlace deletes it, since its
    // `executable` already names that path.
    ok = ok && ::fsync(out) == 0;
    ::close(out);
    return ok;
}

bool isGzip(const QString &path)
{
    // A file shorter than two bytes compares unequal and so counts as not gzipped.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(2) == QByteArray("\x1f\x8b", 2);
}
}

SignedUpdateDriver::SignedUpdateDriver(Config config, UpdateDriverDelegate *delegate, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_delegate(delegate)
{
    // Each answer left unset in the config falls back to its dialog, so the rest of the class can
    // call all three without testing for an empty function.
    if (!m_config.showUpToDate)
        m_config.showUpToDate = &UpdateDialogs::showUpToDate;
    if (!m_config.showFailed)
        m_config.showFailed = &UpdateDialogs::showFailed;
    if (!m_config.askToInstall)
        m_config.askToInstall = [current = m_config.currentVersion](const QString &version) {
            return UpdateDialogs::askToInstall(version, current);
        };
    // A single-shot timer that rearms itself allows a first delay different from the later
    // interval: with the defaults, one minute after start() and then every 24 hours. Rearming
    // comes before the check, so a check that is skipped or fails does not stop the schedule.
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, [this] {
        m_schedule.start(m_config.checkIntervalMs);
        checkInBackground();
    });
}

SignedUpdateDriver::~SignedUpdateDriver()
{
    // A download cut short here reports to no one: the delegate may be gone already.
    if (m_reply) {
        // abort() emits finished(), which would run feedArrived or downloadFinished on a
        // half-destroyed driver; the connections to this object therefore go first.
        m_reply->disconnect(this);
        m_reply->abort();
    }
    // A check under way stops at its next chunk and removes what it made; its answer,
    // posted to this object, goes with it.
    stopVerifier();
    discardIncoming();
}

// Blocks until the worker has returned. Joining is needed before the thread member is destroyed or
// assigned again, since either would terminate the program while it is still joinable. With no
// worker running, this does nothing.
void SignedUpdateDriver::stopVerifier()
{
    if (m_cancelVerify)
        m_cancelVerify->store(true);
    if (m_verifier.joinable())
        m_verifier.join();
    m_cancelVerify.reset();
}

void SignedUpdateDriver::start()
{
    m_schedule.start(m_config.firstCheckDelayMs);
}

// The flag is read when the cycle ends, so setting it halfway is enough for a background check to
// show its outcome to the person who has just asked.
void SignedUpdateDriver::checkForUpdates()
{
    if (m_checking) {
        // The running cycle reports to the owner too.
        m_userInitiated = true;
        return;
    }
    beginCycle(true);
}

void SignedUpdateDriver::checkInBackground()
{
    if (!m_checking)
        beginCycle(false);
}

UpdateError SignedUpdateDriver::error(Code code, const QString &description)
{
    return UpdateError{QString::fromLatin1(errorDomain), qint64(code), description};
}

// Both the feed and the payload are requested here. A refused redirect is left in
// m_refusedRedirect for the finished handler to report.
QNetworkReply *SignedUpdateDriver::get(const QUrl &url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    // Every hop is checked as the first one was: a redirect to plain http is refused.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString(QStringLiteral("Quorvane/") + m_config.currentVersion));
    QNetworkReply *reply = WebService::network().get(request);
    // Shared by both kinds of request, so it is emptied for each one; a refusal left from an
    // earlier request would otherwise fail this one too.
    m_refusedRedirect.clear();
    connect(reply, &QNetworkReply::redirected, reply, [this, reply](const QUrl &target) {
        if (WebService::maySend(target)) {
            // Under this redirect policy the reply waits at each hop until redirectAllowed is
            // emitted.
            Q_EMIT reply->redirectAllowed();
            return;
        }
        // Recorded before the abort, because abort() emits finished() and the handler looks at
        // this text to tell a refusal from an ordinary network error.
        m_refusedRedirect = target.toString();
        reply->abort();
    });
    return reply;
}

// Callers make sure that no cycle is running. The cycle may end inside this call, when the feed
// address is refused before any request is sent.
void SignedUpdateDriver::beginCycle(bool userInitiated)
{
    m_checking = true;
    m_userInitiated = userInitiated;
    if (!WebService::maySend(m_config.feedURL)) {
        finish(error(feedFailed, QStringLiteral("The update feed is not an https address: ") + m_config.feedURL.toString()));
        return;
    }
    QNetworkReply *reply = get(m_config.feedURL, m_config.feedTimeoutMs);
    m_reply = reply;
    // The flag behind this pointer is read in feedArrived once the reply has finished, so it is
    // kept as a member for the length of the request.
    m_feedTooLarge = WebService::capReply(reply, m_config.maxFeedBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
}

// The specific reasons are tested first: a reply that was aborted carries an error of its own,
// whose general text would hide why it was stopped. Without any HTTP answer the status is 0, which
// the range test also rejects.
void SignedUpdateDriver::feedArrived(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!m_refusedRedirect.isEmpty()) {
        finish(error(feedFailed, QStringLiteral("The update feed redirected to an address that is not https: ") +
                                     m_refusedRedirect));
        return;
    }
    if (m_feedTooLarge && *m_feedTooLarge) {
        finish(error(feedFailed, QStringLiteral("The update feed is larger than %1 bytes; it was not read.")
                                     .arg(m_config.maxFeedBytes)));
        return;
    }
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        finish(error(feedFailed, QStringLiteral("Could not read the update feed: ") + reply->errorString()));
        return;
    }
    // None comes back both for an empty list and for one with nothing above the running version,
    // so either ends as noUpdateFound.
    const std::optional<UpdateItem> found = newest(parseFeed(reply->readAll()), m_config.currentVersion);
    if (!found) {
        finish(error(noUpdateFound, QStringLiteral("Quorvane ") + m_config.currentVersion +
                                        QStringLiteral(" is the newest version available.")));
        return;
    }
    // A copy, because checkStatement overwrites the build and fills in the digest. `found` keeps
    // the feed's own values.
    UpdateItem item = *found;
    if (std::optional<UpdateError> refusal = checkStatement(item, m_config.publicKey, m_config.currentVersion)) {
        SystemLog::write(SystemLog::Level::Info, QStringLiteral("Update"), QStringLiteral("[update] refusing ") +
                                                                               found->displayVersion +
                                                                               QStringLiteral(": ") + refusal->description);
        finish(refusal);
        return;
    }
    // The coordinator vets the signed build number, not the feed's word for it.
    if (std::optional<UpdateError> refusal = m_delegate->vetUpdate(item)) {
        finish(refusal);
        return;
    }
    // Set before download() starts: its handlers take the length limit, the digest and the folder
    // name from m_item, and use the item passed to them only for the address.
    m_item = item;
    // Fetched and checked already in an earlier cycle: offered again as it stands.
    if (m_prepared && m_prepared->displayVersion == found->displayVersion &&
        QFileInfo(m_config.layout.versionDir(found->displayVersion) + QLatin1Char('/') +
                  QLatin1String(InstallLayout::executableName))
            .isExecutable()) {
        // The executable test above covers a version folder that was removed or damaged since it
        // was prepared; the payload is then downloaded again.
        offer(*m_prepared);
        return;
    }
    download(*found);
}

// Needs m_item to be set already. Every early return ends the cycle through finish(); otherwise
// downloadFinished takes over when the reply ends.
void SignedUpdateDriver::download(const UpdateItem &item)
{
    if (!WebService::maySend(item.payloadURL)) {
        finish(error(downloadFailed, QStringLiteral("The update's address is not https: ") + item.payloadURL.toString()));
        return;
    }
    if (!AtomicFile::makeDirs(m_config.layout.versionsDir(), 0755)) {
        finish(error(installFailed, QStringLiteral("Could not create ") + m_config.layout.versionsDir()));
        return;
    }
    // Created inside the versions folder so that the later renames stay on one file system, where
    // rename moves a file in one step without copying it.
    m_incomingPath = m_config.layout.versionsDir() + QStringLiteral("/.incoming-") + randomSuffix();
    m_incomingFd = createPrivate(m_incomingPath);
    if (m_incomingFd < 0) {
        const QString path = m_incomingPath;
        // Cleared so that discardIncoming cannot later delete a file at this path that this cycle
        // did not create.
        m_incomingPath.clear();
        finish(error(downloadFailed, QStringLiteral("Could not create ") + path + QStringLiteral(": ") +
                                         QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    // These three still hold the outcome of any earlier download, and downloadFinished decides by
    // them.
    m_received = 0;
    m_overflow = false;
    m_writeError = 0;
    QNetworkReply *reply = get(item.payloadURL, m_config.payloadStallMs);
    // Taken in small pieces as it arrives: unbounded, the reply would hold the whole
    // payload in memory and hand it over in one piece, written on this thread at once.
    reply->setReadBufferSize(256 * 1024);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        const QByteArray chunk = reply->readAll();
        m_received += chunk.size();
        // Compared before writing, so the file never exceeds the signed length. With 1000 bytes
        // announced and 900 written, a chunk of 200 brings the count to 1100 and ends the download
        // unwritten. The flag is set before abort(), which runs downloadFinished.
        if (m_received > m_item.length) {
            m_overflow = true;
            reply->abort();
            return;
        }
        if (!AtomicFile::writeAll(m_incomingFd, chunk)) {
            // Kept before the abort, whose own error would otherwise be all the owner is told.
            m_writeError = errno ? errno : EIO;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { downloadFinished(reply); });
}

void SignedUpdateDriver::downloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    // Bytes may still sit in the reply when it finishes, so they are counted and written under the
    // same limit. After an overflow or a network error the rest is of no use.
    if (!m_overflow && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        m_received += rest.size();
        m_overflow = m_received > m_item.length;
        if (!m_overflow && !AtomicFile::writeAll(m_incomingFd, rest))
            m_writeError = errno ? errno : EIO;
    }
    const bool written = m_incomingFd >= 0;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    std::optional<UpdateError> failure;
    // The order matters: a refused redirect, a failed write and an overflow each abort the reply,
    // so its own error is looked at after them. A transfer that ends cleanly with 4800 of 5000
    // bytes is a length mismatch; one that breaks off there with a network error is a failed
    // download.
    if (!m_refusedRedirect.isEmpty())
        failure = error(downloadFailed, QStringLiteral("The update redirected to an address that is not https: ") +
                                            m_refusedRedirect);
    else if (m_writeError != 0)
        failure = error(downloadFailed, QStringLiteral("Could not write the update to disk: ") +
                                            QString::fromLocal8Bit(strerror(m_writeError)));
    else if (m_overflow || (reply->error() == QNetworkReply::NoError && m_received != m_item.length))
        failure = error(lengthMismatch, QStringLiteral("The update has %1 bytes where the feed announced %2; it was deleted.")
                                            .arg(m_received)
                                            .arg(m_item.length));
    else if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300)
        failure = error(downloadFailed, QStringLiteral("Could not download the update: ") + reply->errorString());
    else if (!written)
        failure = error(downloadFailed, QStringLiteral("Could not write the update to disk"));
    if (failure) {
        discardIncoming();
        finish(failure);
        return;
    }
    // Reading a large payload back takes a while: it is checked on a thread of its own,
    // and only once its digest is the signed one is anything unpacked or made executable.
    // The file is the job's from here on; so is flushing it to disk, which may take long.
    const PlaceJob job{m_incomingPath, m_incomingFd, m_config.layout.versionsDir(),
                       m_config.layout.versionDir(m_item.displayVersion), m_item.sha256, m_config.maxUnpackedBytes};
    // With both members emptied, discardIncoming finds nothing to do, so the descriptor is closed
    // once, by the job, and the file is not deleted while it is being read.
    m_incomingPath.clear();
    m_incomingFd = -1;
    // Assigning to a thread that is still joinable would terminate the program, so an earlier one
    // is joined first.
    stopVerifier();
    m_cancelVerify = std::make_shared<std::atomic<bool>>(false);
    // The worker holds its own copy of the job and a share of the flag, and touches the driver
    // only to post the result. The queued call runs placed() on the driver's thread, and the
    // destructor joins the worker before the object goes.
    m_verifier = std::thread([this, job, cancelled = m_cancelVerify] {
        const std::optional<UpdateError> failure = verifyAndPlace(job, *cancelled);
        if (!cancelled->load())
            QMetaObject::invokeMethod(this, [this, failure] { placed(failure); }, Qt::QueuedConnection);
    });
}

// Posting this call was the worker's last act, so the join hardly waits. The cycle is still open
// here, and finish() or offer() closes it.
void SignedUpdateDriver::placed(const std::optional<UpdateError> &failure)
{
    if (m_verifier.joinable())
        m_verifier.join();
    m_cancelVerify.reset();
    if (failure) {
        finish(failure);
        return;
    }
    // Remembered so that a later cycle that finds the same version can offer the placed folder
    // without fetching it again.
    m_prepared = m_item;
    m_delegate->updateExtracted(m_item);
    offer(m_item);
}

// The item is changed only after every check has passed; on a refusal it stays as the feed gave
// it. The signature comes first, since the manifest's fields mean nothing until it verifies.
std::optional<UpdateError> SignedUpdateDriver::checkStatement(UpdateItem &item, const QByteArray &publicKey,
                                                              const QString &currentVersion)
{
    const std::optional<UpdateManifest> manifest = UpdateManifest::verified(publicKey, item.manifest, item.signature);
    if (!manifest)
        return error(signatureInvalid, QStringLiteral("The signed statement of update ") + item.displayVersion +
                                           QStringLiteral(" is not valid; nothing was downloaded."));
    // parseFeed copies the version into an empty build, so equal values mean that the feed named
    // no build of its own. For version 2.3 without a build only the version is compared; with
    // build 230 the signed build must be 230 as well.
    const bool feedNamedBuild = item.version != item.displayVersion;
    if (manifest->version != item.displayVersion || (feedNamedBuild && manifest->build != item.version))
        return error(versionMismatch, QStringLiteral("The update feed offers ") + item.displayVersion +
                                          (feedNamedBuild ? QStringLiteral(" (build ") + item.version + QLatin1Char(')') : QString()) +
                                          QStringLiteral(", but the build it points to is signed as ") + manifest->version +
                                          (manifest->build.isEmpty() ? QString() : QStringLiteral(" (build ") + manifest->build + QLatin1Char(')')) +
                                          QStringLiteral("; it was refused."));
    // After this match the length that limits the download is a signed number, not just the
    // feed's.
    if (manifest->length != item.length)
        return error(versionMismatch, QStringLiteral("The update feed gives ") + QString::number(item.length) +
                                          QStringLiteral(" bytes for ") + item.displayVersion +
                                          QStringLiteral(", but its signed size is ") + QString::number(manifest->length) +
                                          QStringLiteral("; it was refused."));
    // Only a strictly higher version passes; the running version itself is refused too.
    if (!(AppVersion(currentVersion) < AppVersion(manifest->version)))
        return error(notNewer, QStringLiteral("The update signed as ") + manifest->version +
                                   QStringLiteral(" is not newer than the running ") + currentVersion +
                                   QStringLiteral("; it was refused. An earlier build comes back only through the "
                                                  "rollback command."));
    item.version = manifest->build.isEmpty() ? manifest->version : manifest->build;
    item.sha256 = manifest->sha256;
    return std::nullopt;
}

// Works from the job and the flag alone, without any driver member, because the driver's thread
// goes on using those. The order is flush, digest, unpack, permissions, then placing.
std::optional<UpdateError> SignedUpdateDriver::verifyAndPlace(const PlaceJob &job, const std::atomic<bool> &cancelled)
{
    // Names the file that will be installed: the download itself, or the unpacked copy once there
    // is one. `fail` captures it by reference and so removes both files when they differ.
    QString executable = job.incoming;
    auto fail = [&](Code code, const QString &description) {
        QFile::remove(job.incoming);
        if (executable != job.incoming)
            QFile::remove(executable);
        return error(code, description);
    };
    const bool flushed = ::fsync(job.fd) == 0;
    // Saved at once, because close() may overwrite errno before the message is built.
    const int flushError = errno;
    ::close(job.fd);
    if (!flushed)
        return fail(downloadFailed, QStringLiteral("Could not write the update to disk: ") +
                                        QString::fromLocal8Bit(strerror(flushError)));
    {
        QFile file(job.incoming);
        if (!file.open(QIODevice::ReadOnly))
            return fail(installFailed, QStringLiteral("Could not read the downloaded update"));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        qint64 n = 0;
        // Read in pieces of up to 1 MiB, with a look at the cancel flag after each, so
        // stopVerifier does not wait for the whole file to be hashed. Zero means the end of the
        // file, a negative count a read error.
        while ((n = file.read(chunk.data(), chunk.size())) > 0) {
            if (cancelled.load())
                return fail(installationCancelled, QStringLiteral("The update check was cancelled"));
            hash.addData(QByteArrayView(chunk.constData(), n));
        }
        if (n < 0)
            return fail(installFailed, QStringLiteral("Could not read the downloaded update"));
        if (hash.result() != job.sha256)
            return fail(signatureInvalid, QStringLiteral("The update is not the build its signature names; it was "
                                                         "deleted and nothing was installed."));
    }
    // The signed digest covers the file as downloaded, so a gzipped payload is compared while
    // still packed and is inflated only after it has matched.
    if (isGzip(job.incoming)) {
        executable = job.incoming + QStringLiteral(".unpacked");
        if (!gunzip(job.incoming, executable, job.maxUnpackedBytes))
            return fail(installFailed, QStringLiteral("The update could not be unpacked"));
        QFile::remove(job.incoming);
    }
    // The last look at the flag: from here on the placing runs to its end, whatever the flag says.
    if (cancelled.load())
        return fail(installationCancelled, QStringLiteral("The update check was cancelled"));
    // Both files were created with mode 0600, so neither could be run until now.
    if (::chmod(QFile::encodeName(executable).constData(), 0755) != 0)
        return fail(installFailed, QStringLiteral("Could not make the update executable"));

    // The version folder appears whole or not at all: built aside, then renamed in place.
    const QString &versions = job.versionsDir;
    const QString stage = versions + QStringLiteral("/.stage-") + randomSuffix();
    const QString &target = job.target;
    // Once this rename succeeds the executable lives in the stage folder. Later failures therefore
    // remove that folder and return error() directly, as `fail` would find nothing at its paths.
    if (!QDir().mkdir(stage) ||
        ::rename(QFile::encodeName(executable).constData(),
                 QFile::encodeName(stage + QLatin1Char('/') + QLatin1String(InstallLayout::executableName)).constData()) != 0) {
        QDir(stage).removeRecursively();
        return fail(installFailed, QStringLiteral("Could not place the update in ") + versions);
    }
    ::chmod(QFile::encodeName(stage).constData(), 0755);
    // exists() follows links and reports false for a dangling one, hence the separate link test.
    // Whatever is there has to be moved aside, since rename cannot replace a folder that has
    // contents.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        const QString old = versions + QStringLiteral("/.old-") + randomSuffix();
        if (::rename(QFile::encodeName(target).constData(), QFile::encodeName(old).constData()) != 0) {
            QDir(stage).removeRecursively();
            return error(installFailed, QStringLiteral("Could not replace ") + target);
        }
        QDir(old).removeRecursively();
        QFile::remove(old);
    }
    if (::rename(QFile::encodeName(stage).constData(), QFile::encodeName(target).constData()) != 0) {
        QDir(stage).removeRecursively();
        return error(installFailed, QStringLiteral("Could not place the update in ") + target);
    }
    return std::nullopt;
}

// The dialog appears only in a cycle the user asked for; a background cycle, or the answer to
// install later, hands the update to installOnQuit. Each path calls finish() once.
void SignedUpdateDriver::offer(const UpdateItem &item)
{
    // The item is captured by value, so the callback still installs this version if m_item has
    // changed by the time it is called.
    auto install = [this, item] { installNow(item); };
    if (m_userInitiated && m_config.askToInstall(item.displayVersion)) {
        // The owner asked to restart; the coordinator may still ask them to wait.
        if (!m_delegate->postponeRelaunch(item, install)) {
            finish(std::nullopt);
            installNow(item);
            return;
        }
        finish(std::nullopt);
        return;
    }
    m_delegate->installOnQuit(item, install);
    finish(std::nullopt);
}

// The delegate is told before anything changes, then "current" is switched, and only after a
// successful switch is the application relaunched.
void SignedUpdateDriver::installNow(const UpdateItem &item)
{
    m_delegate->updateWillInstall(item);
    QString failure;
    if (!m_config.layout.switchCurrent(item.displayVersion, &failure)) {
        const UpdateError problem = error(installFailed, QStringLiteral("Could not switch to the update: ") + failure);
        m_delegate->updateCycleFinished(problem);
        if (m_userInitiated)
            m_config.showFailed(problem.description);
        return;
    }
    // Dropped only once the switch has worked. After a failed one it stays, so a later cycle can
    // offer the same folder without a new download.
    m_prepared.reset();
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("Update"), QStringLiteral("[update] switched to ") + item.displayVersion + QStringLiteral("; relaunching"));
    // Started through the "current" link, which now leads to the new version. With no relaunch
    // function set, the switch stands but nothing is restarted.
    if (m_config.relaunch)
        m_config.relaunch(m_config.layout.currentLink() + QLatin1Char('/') + QLatin1String(InstallLayout::executableName));
}

// The delegate hears of every outcome, while a dialog is shown only for a problem in a cycle the
// user asked for. The flag is copied and the state cleared first, so the driver already counts as
// idle when the delegate or a dialog runs.
void SignedUpdateDriver::finish(const std::optional<UpdateError> &problem)
{
    const bool userInitiated = m_userInitiated;
    m_checking = false;
    m_userInitiated = false;
    m_delegate->updateCycleFinished(problem);
    if (!userInitiated || !problem)
        return;
    // The domain is compared too, because a refusal from the delegate's vetUpdate also arrives
    // here and its code may belong to another set of numbers.
    if (problem->domain == QLatin1String(errorDomain) && problem->code == noUpdateFound)
        m_config.showUpToDate(m_config.currentVersion);
    else
        m_config.showFailed(problem->description);
}

// May be called at any time and more than once: a descriptor of -1 and an empty path mean there is
// nothing to close or delete.
void SignedUpdateDriver::discardIncoming()
{
    if (m_incomingFd >= 0)
        ::close(m_incomingFd);
    m_incomingFd = -1;
    if (!m_incomingPath.isEmpty())
        QFile::remove(m_incomingPath);
    m_incomingPath.clear();
}

// Collects one item at a time in `current`, which is set only between an item's start and end
// tags, so elements outside an item are passed over. A parse error also ends the loop, and the
// items completed before it are returned.
QList<UpdateItem> SignedUpdateDriver::parseFeed(const QByteArray &xml)
{
    QList<UpdateItem> items;
    QXmlStreamReader reader(xml);
    std::optional<UpdateItem> current;
    QString lengthText;
    QString signatureText;
    QString manifestText;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView name = reader.name();
            if (name == QLatin1String("item")) {
                current = UpdateItem{};
                // Emptied for each item, so one that lacks a field cannot take over the value of
                // the item before it.
                lengthText.clear();
                signatureText.clear();
                manifestText.clear();
            } else if (current) {
                const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
                if (name == QLatin1String("version"))
                    current->displayVersion = text;
                else if (name == QLatin1String("build"))
                    current->version = text;
                else if (name == QLatin1String("url"))
                    current->payloadURL = QUrl(text, QUrl::StrictMode);
                else if (name == QLatin1String("length"))
                    lengthText = text;
                else if (name == QLatin1String("signature"))
                    signatureText = text;
                else if (name == QLatin1String("manifest"))
                    manifestText = text;
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && current) {
            UpdateItem item = *current;
            current.reset();
            bool lengthOk = false;
            item.length = lengthText.toLongLong(&lengthOk);
            // Decoding is strict: one character outside the alphabet, even a line break in the
            // middle, leaves the result false and the item is skipped. An absent length fails in
            // the same way, as empty text is no number.
            const auto signature = QByteArray::fromBase64Encoding(signatureText.toLatin1(),
                                                                  QByteArray::AbortOnBase64DecodingErrors);
            const auto manifest = QByteArray::fromBase64Encoding(manifestText.toLatin1(),
                                                                 QByteArray::AbortOnBase64DecodingErrors);
            // The version becomes a folder name: only a plain name is taken.
            if (!InstallLayout::isSafeVersionText(item.displayVersion) || !item.payloadURL.isValid() ||
                item.payloadURL.isRelative() || !lengthOk || item.length <= 0 || !signature ||
                signature.decoded.size() != 64 || !manifest || manifest.decoded.isEmpty())
                continue;
            item.signature = signature.decoded;
            item.manifest = manifest.decoded;
            if (item.version.isEmpty())
                item.version = item.displayVersion;
            items << item;
        }
    }
    return items;
}

// With 1.4 running and 1.3, 1.6 and 1.5 in the feed, 1.3 is passed over, 1.6 becomes the best and
// 1.5 does not displace it. Of two equal versions the one listed first is kept.
std::optional<UpdateItem> SignedUpdateDriver::newest(const QList<UpdateItem> &items, const QString &currentVersion)
{
    std::optional<UpdateItem> best;
    const AppVersion running(currentVersion);
    for (const UpdateItem &item : items) {
        const AppVersion version(item.displayVersion);
        if (!(running < version))
            continue;
        if (!best || AppVersion(best->displayVersion) < version)
            best = item;
    }
    return best;
}
