#pragma once
// Installs or updates host mode on one saved host: asks the host about itself, runs the
// install plan's steps one after another, waits for the restarted host's hello, looks for
// windowed copies still running a replaced build and has the pool reconnect that host.
// Every change is kept per host and announced as "QRVNHostUpdateStateDidChange"; the
// Remote Hosts window and a host window's banner read it. Main thread only; commands
// start only through the runner, so tests can answer them.

#include "ProcessRunner.h"
#include "Remote/HostInstallPlan.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

struct HostUpdateState
{
    enum class Kind { running, restarting, verifying, succeeded, failed };
    Kind kind = Kind::running;
    QString step;   // running, failed
    int index = 0;  // running: from 1
    int total = 0;  // running
    int attempt = 0; // verifying: from 1
    QString fingerprint;        // succeeded
    QList<qint64> staleAppPIDs; // succeeded
    QString message;            // failed
    QString logTail;            // failed

    static HostUpdateState running(const QString &step, int index, int total);
    static HostUpdateState restarting();
    static HostUpdateState verifying(int attempt);
    static HostUpdateState succeeded(const QString &fingerprint, const QList<qint64> &staleAppPIDs);
    static HostUpdateState failed(const QString &step, const QString &message, const QString &logTail);

    // An update in this state is still under way.
    bool isUnderWay() const;
    QString summary() const;
    static QString staleAppWarning(const QList<qint64> &pids);
    bool operator==(const HostUpdateState &other) const = default;
};

class HostCommandRunner
{
public:
    virtual ~HostCommandRunner() = default;
    // Calls completion once, on the main thread.
    virtual void run(const HostInstallPlan::Command &command,
                     std::function<void(const ProcessRunner::Result &)> completion) = 0;
};

class ProcessHostCommandRunner : public HostCommandRunner
{
public:
    void run(const HostInstallPlan::Command &command,
             std::function<void(const ProcessRunner::Result &)> completion) override;
};

class HostUpdater : public QObject
{
    Q_OBJECT
public:
    using Delay = std::function<void(double seconds, std::function<void()> work)>;
    using Completion = std::function<void(const HostUpdateState &)>;

    static const char *didChangeNotification; // "QRVNHostUpdateStateDidChange"
    static constexpr int totalSteps = 7;

    explicit HostUpdater(std::shared_ptr<HostCommandRunner> runner = std::make_shared<ProcessHostCommandRunner>(),
                         Delay delay = {}, int helloAttempts = 12, std::function<QString()> clientFingerprint = {},
                         QObject *parent = nullptr);

    static HostUpdater &shared();

    // Ignored while an update of that host is under way (nothing published, completion
    // never called); else the completion gets the final state once.
    void update(const RemoteHost &host, const HostInstallPlan::Payload &payload, const QString &unitTemplate,
                const QString &localHome, const QString &bundleId, Completion completion = {});
    std::optional<HostUpdateState> state(const QUuid &hostID) const;

    struct RunningPayload
    {
        HostInstallPlan::Payload payload;
        QString unitTemplate;
    };
    // This process's executable and the unit template; none when either cannot be read.
    static std::optional<RunningPayload> runningPayload();
    static QString firstLine(const QString &text, const QString &fallback);

    // Commands of updates started from now on go through `runner` (tests answer them).
    void setRunner(std::shared_ptr<HostCommandRunner> runner) { m_runner = std::move(runner); }

    // The pool's reconnect of the host by default.
    std::function<void(const QUuid &)> reconnect;
    QHash<QUuid, HostUpdateState> states;

private:
    struct Run;
    void startStep(const std::shared_ptr<Run> &run, int index);
    void verify(const std::shared_ptr<Run> &run, int attempt);
    void fail(const std::shared_ptr<Run> &run, const QString &step, const QString &message, bool withPlan);
    void finish(const std::shared_ptr<Run> &run, const HostUpdateState &state);
    void set(const HostUpdateState &state, const QUuid &hostID);

    std::shared_ptr<HostCommandRunner> m_runner;
    Delay m_delay;
    int m_helloAttempts;
    std::function<QString()> m_clientFingerprint;
};
