#pragma once
// Updates from the flavour's feed, trusting nothing it downloads until an Ed25519
// signature by the build's key verifies: the payload (our executable, maybe gzipped) lands
// in versions/.incoming-<random> (0600), is checked for its length and signature, and only
// then is unpacked, made executable and moved to versions/<version>/. Installing switches
// "current" to it and relaunches. Feed and payload travel over https only.

#include "Platform/InstallLayout.h"
#include "Updates/UpdateDriver.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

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
    // or that lacks a payload, length or signature, is skipped.
    static QList<UpdateItem> parseFeed(const QByteArray &xml);
    // The highest item above `currentVersion`, or none.
    static std::optional<UpdateItem> newest(const QList<UpdateItem> &items, const QString &currentVersion);

private:
    void beginCycle(bool userInitiated);
    void feedArrived(QNetworkReply *reply);
    void download(const UpdateItem &item);
    void downloadFinished(QNetworkReply *reply);
    std::optional<UpdateError> unpackAndPlace(const UpdateItem &item);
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
    QString m_refusedRedirect;
};
