#pragma once
// Updates from the flavour's feed, trusting nothing it offers until an Ed25519 signature
// by the build's key verifies. The key signs a statement per build (UpdateManifest: its
// version, build, length and SHA-256), so the feed cannot pass an earlier signed build off
// as a newer one: an item whose signed version or build is not the feed's, or whose signed
// version is not above the running one, is refused before anything is fetched (going back
// is the rollback command's). The payload (our executable, maybe gzipped) lands in
// versions/.incoming-<random> (0600), is checked for its length, and then, on a thread of
// its own so the window stays responsive, for the signed digest; only then is it
// unpacked, made executable and moved to versions/<version>/. Installing switches
// "current" to it and relaunches. Feed and payload travel over https only. The delegate
// is called on the thread that made the driver (the main thread) alone.

#include "Platform/InstallLayout.h"
#include "Updates/UpdateDriver.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

class QNetworkReply;

class SignedUpdateDriver : public QObject, public UpdateDriver
{
public:
    struct Config
    {
        QUrl feedURL;
        QByteArray publicKey; // 32 raw bytes
        InstallLayout layout{QString()};
        QString currentVersion;
        int firstCheckDelayMs = 60 * 1000;
        int checkIntervalMs = 24 * 60 * 60 * 1000;
        int feedTimeoutMs = 30 * 1000;
        // A feed lists a few dozen builds in a few kilobytes (WebService::capReply).
        qint64 maxFeedBytes = qint64(8) << 20;
        int payloadStallMs = 60 * 1000;  // no byte for this long ends a download
        qint64 maxUnpackedBytes = qint64(1) << 30;
        // Ends the application and starts `executable` in its place.
        std::function<void(const QString &executable)> relaunch;
        // The owner's answers to a check they asked for; the update dialogs by default.
        std::function<void(const QString &)> showUpToDate;
        std::function<void(const QString &)> showFailed;
        std::function<bool(const QString &version)> askToInstall;
    };

    SignedUpdateDriver(Config config, UpdateDriverDelegate *delegate, QObject *parent = nullptr);
    ~SignedUpdateDriver() override;

    void start() override;
    void checkForUpdates() override;
    // A background check now, as the schedule runs it.
    void checkInBackground();
    bool isChecking() const { return m_checking; }

    // The feed's items that name a usable build; an item whose version is no plain name,
    // or that lacks a payload, length, manifest or signature, is skipped.
    static QList<UpdateItem> parseFeed(const QByteArray &xml);
    // The highest item above `currentVersion`, or none.
    static std::optional<UpdateItem> newest(const QList<UpdateItem> &items, const QString &currentVersion);

    // Checks the item's signed statement against the key and the feed, and against the
    // running version; on success fills in the signed build and digest. Main thread: the
    // statement is a few lines.
    static std::optional<UpdateError> checkStatement(UpdateItem &item, const QByteArray &publicKey,
                                                     const QString &currentVersion);

private:
    struct PlaceJob
    {
        QString incoming;
        int fd = -1; // still open for writing: flushed and closed by the job
        QString versionsDir;
        QString target;
        QByteArray sha256;
        qint64 maxUnpackedBytes = 0;
    };
    // Checks the downloaded file against the signed digest, then unpacks and places it;
    // leaves nothing behind on failure. Runs on the verifier thread.
    static std::optional<UpdateError> verifyAndPlace(const PlaceJob &job, const std::atomic<bool> &cancelled);
    void placed(const std::optional<UpdateError> &failure);
    void stopVerifier();

    void beginCycle(bool userInitiated);
    void feedArrived(QNetworkReply *reply);
    void download(const UpdateItem &item);
    void downloadFinished(QNetworkReply *reply);
    void offer(const UpdateItem &item);
    void installNow(const UpdateItem &item);
    void finish(const std::optional<UpdateError> &error);
    QNetworkReply *get(const QUrl &url, int timeoutMs);
    void discardIncoming();
    static UpdateError error(Code code, const QString &description);

    Config m_config;
    UpdateDriverDelegate *m_delegate;
    QTimer m_schedule;
    bool m_checking = false;
    bool m_userInitiated = false;
    UpdateItem m_item;
    std::optional<UpdateItem> m_prepared; // verified and placed, waiting to install
    QPointer<QNetworkReply> m_reply;
    int m_incomingFd = -1;
    QString m_incomingPath;
    qint64 m_received = 0;
    bool m_overflow = false;
    int m_writeError = 0; // errno of a failed write of the payload, 0 while none failed
    QString m_refusedRedirect;
    std::shared_ptr<const bool> m_feedTooLarge;
    std::thread m_verifier;
    std::shared_ptr<std::atomic<bool>> m_cancelVerify;
};
