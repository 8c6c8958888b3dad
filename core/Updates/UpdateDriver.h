#pragma once
// What takes updates from the flavour's feed: it finds, fetches, checks and unpacks a newer
// build and hands every decision to its delegate (the update coordinator), which says
// whether an update may proceed, when it installs and when the application relaunches.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// One offered build, as the feed lists it.
struct UpdateItem
{
    QString displayVersion; // the version every message names
    QString version;        // the build number; the display version when the feed gives none
    QUrl payloadURL;
    qint64 length = 0;      // bytes of the payload as downloaded
    QByteArray signature;   // Ed25519 over the manifest
    QByteArray manifest;    // the signed statement (UpdateManifest): version, build, length, digest
    QByteArray sha256;      // the payload's digest, once read from the verified manifest
};

struct UpdateError
{
    QString domain;
    qint64 code = 0;
    QString description;
};

// The six questions and notices of an update cycle. Main thread.
class UpdateDriverDelegate
{
public:
    virtual ~UpdateDriverDelegate();
    // May a found update proceed? An error refuses it.
    virtual std::optional<UpdateError> vetUpdate(const UpdateItem &item) = 0;
    // The update was downloaded, verified and unpacked beside the running build.
    virtual void updateExtracted(const UpdateItem &item) = 0;
    // The update is about to replace the running build.
    virtual void updateWillInstall(const UpdateItem &item) = 0;
    // The update waits for the application's end; `installNow` installs and relaunches at
    // once. True: the delegate runs `installNow` itself.
    virtual bool installOnQuit(const UpdateItem &item, std::function<void()> installNow) = 0;
    // The owner asked to install and relaunch: true postpones it until `resume` is called.
    virtual bool postponeRelaunch(const UpdateItem &item, std::function<void()> resume) = 0;
    virtual void updateCycleFinished(const std::optional<UpdateError> &error) = 0;
};

class UpdateDriver
{
public:
    // The driver's own error domain and the codes the coordinator does not log.
    static constexpr const char *errorDomain = "QRVNUpdateDriver";
    static constexpr const char *name = "Updater";
    enum Code : qint64 {
        noUpdateFound = 1001,
        feedFailed = 2001,
        downloadFailed = 2002,
        signatureInvalid = 3001,
        lengthMismatch = 3002,
        installFailed = 3003,
        versionMismatch = 3004, // the feed's version or build is not the signed one
        notNewer = 3005,        // the signed version is not above the running one
        installationCancelled = 4007,
    };

    virtual ~UpdateDriver();
    // Begins the schedule of background checks.
    virtual void start() = 0;
    // A check the owner asked for; the driver shows its progress and result.
    virtual void checkForUpdates() = 0;
    // Why this build takes no updates; none when it does.
    virtual std::optional<QString> unavailableReason() const { return std::nullopt; }
};

// The driver of a build that takes no updates: every check says why.
class NullUpdateDriver : public UpdateDriver
{
public:
    explicit NullUpdateDriver(QString reason);
    void start() override {}
    void checkForUpdates() override;
    std::optional<QString> unavailableReason() const override { return m_reason; }

private:
    QString m_reason;
};
