/*
 * Turns a host install into a chain of runner callbacks, each starting the next command, so
 * nothing blocks while ssh works. update() asks the host for its environment and builds the plan,
 * startStep() walks the plan, verify() polls the new host service, and success or fail() ends in
 * finish(). One shared Run carries the inputs, the plan and the completion through the captured
 * lambdas and lives as long as a callback holds it. Each transition passes through set(), and the
 * state stored there is also the lock by which update() turns away a second run for the same host.
 */
#include "Remote/HostUpdater.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteHostProbe.h"

#include "BuildIdentity.h"
#include "Diagnostics/Diag.h"
#include "Platform/BuildConstants.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Remote/HostClientPool.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

const char *HostUpdater::didChangeNotification = "QRVNHostUpdateStateDidChange";

namespace {
// Names the step when the saved host entry itself is refused, before any command runs; the next
// constant names the first remote command.
const QString kCheckingHost = QStringLiteral("Checking host");
const QString kCheckingTheHost = QStringLiteral("Checking the host");
const QString kWaiting = QStringLiteral("Waiting for the host");
const QString kNoSsh = QStringLiteral("cannot reach the host over ssh (BatchMode \u2014 is your key installed?)");
// Starts with a full stop because it is appended to a finished error message, as in "exit 1. The
// host service could not be started."
const QString kRestartAdvice = QStringLiteral(
    ". The host service could not be started. Host mode runs as a systemd user service: log in on the host, "
    "or let the service run without a login there (loginctl enable-linger), and try again.");
}

// The factories fill only the fields their kind uses and leave the rest at their defaults, so the
// defaulted operator== never sees leftovers of an earlier state.
HostUpdateState HostUpdateState::running(const QString &step, int index, int total)
{
    HostUpdateState state;
    state.kind = Kind::running;
    state.step = step;
    state.index = index;
    state.total = total;
    return state;
}

HostUpdateState HostUpdateState::restarting()
{
    HostUpdateState state;
    state.kind = Kind::restarting;
    return state;
}

HostUpdateState HostUpdateState::verifying(int attempt)
{
    HostUpdateState state;
    state.kind = Kind::verifying;
    state.attempt = attempt;
    return state;
}

HostUpdateState HostUpdateState::succeeded(const QString &fingerprint, const QList<qint64> &staleAppPIDs)
{
    HostUpdateState state;
    state.kind = Kind::succeeded;
    state.fingerprint = fingerprint;
    state.staleAppPIDs = staleAppPIDs;
    return state;
}

HostUpdateState HostUpdateState::failed(const QString &step, const QString &message, const QString &logTail)
{
    HostUpdateState state;
    state.kind = Kind::failed;
    state.step = step;
    state.message = message;
    state.logTail = logTail;
    return state;
}

// update() relies on this to decide whether a host is busy. A new kind that stands for unfinished
// work has to be added here, or a second run could start beside the first.
bool HostUpdateState::isUnderWay() const
{
    return kind == Kind::running || kind == Kind::restarting || kind == Kind::verifying;
}

// Expects at least one pid, since an empty list would leave "(pid )" in the text; summary() tests
// for that before calling.
QString HostUpdateState::staleAppWarning(const QList<qint64> &pids)
{
    QStringList ids;
    for (const qint64 pid : pids)
        ids << QString::number(pid);
    return QStringLiteral("The windowed Quorvane on the host (pid ") + ids.join(QStringLiteral(", "))
           + QStringLiteral(") still runs the previous build \u2014 the app was replaced underneath it. "
                            "Quit and reopen it there.");
}

QString HostUpdateState::summary() const
{
    switch (kind) {
    case Kind::running:
        // The first command of an update reads "Checking the host… (1/7)".
        return step + QStringLiteral("\u2026 (") + QString::number(index) + QLatin1Char('/') + QString::number(total)
               + QLatin1Char(')');
    case Kind::restarting:
        return QStringLiteral("Host restarting\u2026");
    case Kind::verifying:
        return QStringLiteral("Waiting for the host to answer\u2026");
    case Kind::succeeded:
        if (staleAppPIDs.isEmpty())
            return QStringLiteral("Host updated.");
        return QStringLiteral("Host updated. ") + staleAppWarning(staleAppPIDs);
    case Kind::failed:
        return step + QStringLiteral(" failed: ") + message;
    }
    return {};
}

void ProcessHostCommandRunner::run(const HostInstallPlan::Command &command,
                                   std::function<void(const ProcessRunner::Result &)> completion)
{
    if (!command.refusal.isEmpty()) {
        // An entry that must not reach a command line fails like a program that cannot start.
        ProcessRunner::Result refused;
        // The refusal travels as stdErr because the updater's callbacks take their failure message
        // from there through firstLine().
        refused.stdErr = command.refusal;
        // Posted to the main queue instead of called here, so a refused command answers after
        // run() has returned, as a started process would.
        MainQueue::async([completion = std::move(completion), refused] { completion(refused); });
        return;
    }
    ProcessRunner::run(command.executable, command.arguments, std::nullopt, std::nullopt, command.timeout, nullptr,
                       std::move(completion));
}

// Holds copies of everything update() was given, since its reference parameters may be gone by the
// time the first command answers.
struct HostUpdater::Run
{
    RemoteHost host;
    HostInstallPlan::Payload payload;
    QString unitTemplate;
    QString localHome;
    QString bundleId;
    Completion completion;
    // Empty until the environment has been parsed and the plan has passed validation; startStep()
    // and verify() dereference it without a test, so they may run only after that.
    std::optional<HostInstallPlan> plan;
};

HostUpdater::HostUpdater(std::shared_ptr<HostCommandRunner> runner, Delay delay, int helloAttempts,
                         std::function<QString()> clientFingerprint, QObject *parent)
    : QObject(parent)
    , m_runner(std::move(runner))
    , m_delay(std::move(delay))
    , m_helloAttempts(helloAttempts)
    , m_clientFingerprint(std::move(clientFingerprint))
{
    if (!m_delay) {
        // The updater is the timer's context object, so work still waiting is dropped when the
        // updater is destroyed. A delay of 1.0 becomes 1000 ms.
        m_delay = [this](double seconds, std::function<void()> work) {
            QTimer::singleShot(int(seconds * 1000), this, std::move(work));
        };
    }
    if (!m_clientFingerprint)
        m_clientFingerprint = [] { return BuildIdentity::current().fingerprint(); };
    reconnect = [](const QUuid &hostID) { HostClientPool::shared().reconnect(hostID); };
}

HostUpdater &HostUpdater::shared()
{
    // Built on the first call with the default runner, delay and attempt count.
    static HostUpdater updater;
    return updater;
}

std::optional<HostUpdateState> HostUpdater::state(const QUuid &hostID) const
{
    // No value means that no update has been recorded for this host. A final state stays here
    // until the next update of the host replaces it.
    const auto it = states.constFind(hostID);
    if (it == states.constEnd())
        return std::nullopt;
    return *it;
}

// Picks the one line worth showing from command output. Blank lines are skipped, so output made
// only of whitespace gives the fallback.
QString HostUpdater::firstLine(const QString &text, const QString &fallback)
{
    const QStringList all = HostInstallPlan::lines(text.trimmed());
    for (const QString &line : all) {
        if (!line.trimmed().isEmpty())
            return line;
    }
    return fallback;
}

std::optional<HostUpdater::RunningPayload> HostUpdater::runningPayload()
{
    // Resolves the kernel's link to the running binary into a real path. If that file has been
    // removed from disk since the start, the link has no existing target, the path comes back
    // empty and there is no payload to send.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (executable.isEmpty() || !QFileInfo(executable).isExecutable())
        return std::nullopt;
    QFile file(QStringLiteral(":/host/host.service.template"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString unitTemplate = QString::fromUtf8(file.readAll());
    if (unitTemplate.isEmpty())
        return std::nullopt;
    return RunningPayload{{executable, QString::fromUtf8(BuildConstants::version), BuildIdentity::current().fingerprint()},
                          unitTemplate};
}

void HostUpdater::update(const RemoteHost &host, const HostInstallPlan::Payload &payload, const QString &unitTemplate,
                         const QString &localHome, const QString &bundleId, Completion completion)
{
    // Only a state that is under way blocks; after success or failure the same host can be updated
    // again at once.
    if (const std::optional<HostUpdateState> current = state(host.id); current && current->isUnderWay())
        return;
    auto run = std::make_shared<Run>(Run{host, payload, unitTemplate, localHome, bundleId, std::move(completion), {}});
    // A refused entry finishes synchronously: the completion runs before update() returns, and no
    // command is started.
    if (const std::optional<QString> error = host.validationError()) {
        finish(run, HostUpdateState::failed(kCheckingHost, *error, QString()));
        return;
    }
    set(HostUpdateState::running(kCheckingTheHost, 1, totalSteps), host.id);
    m_runner->run(HostInstallPlan::environmentCommand(host, localHome), [this, run](const ProcessRunner::Result &result) {
        // Output is parsed only after a clean exit, so half an answer from a broken connection
        // never becomes an environment.
        const std::optional<HostInstallPlan::Environment> environment =
            result.exitCode == 0 ? HostInstallPlan::parseEnvironment(result.stdOut) : std::nullopt;
        if (!environment) {
            fail(run, kCheckingTheHost, result.timedOut ? QStringLiteral("timed out") : firstLine(result.stdErr, kNoSsh),
                 false);
            return;
        }
        HostInstallPlan plan{run->host, *environment, run->payload, run->unitTemplate, run->bundleId, run->localHome};
        // Passes false for the log, because run->plan is still unset and nothing has been changed
        // on the host that a log could explain.
        if (const std::optional<QString> error = plan.validationError()) {
            fail(run, kCheckingTheHost, *error, false);
            return;
        }
        run->plan = plan;
        startStep(run, 0);
    });
}

// Runs the step at this index and, from its callback, the one after it, so steps never overlap.
// The first failing step ends the chain, and later ones are not started.
void HostUpdater::startStep(const std::shared_ptr<Run> &run, int index)
{
    const QList<HostInstallPlan::Step> steps = run->plan->steps();
    // Past the last step the installation is done, and the first hello attempt follows.
    if (index >= steps.size()) {
        verify(run, 1);
        return;
    }
    const HostInstallPlan::Step step = steps[index];
    // The restart has its own state without a step number. Other steps show index + 2, since
    // indexes start at 0 and the environment check was number 1: index 0 reads 2/7.
    if (index == HostInstallPlan::restartStepIndex)
        set(HostUpdateState::restarting(), run->host.id);
    else
        set(HostUpdateState::running(step.title, index + 2, totalSteps), run->host.id);
    m_runner->run(step.command, [this, run, index, step](const ProcessRunner::Result &result) {
        // A timeout counts as a failure even if the exit code is 0.
        if (result.exitCode == 0 && !result.timedOut) {
            startStep(run, index + 1);
            return;
        }
        QString message = result.timedOut ? QStringLiteral("timed out")
                                           : firstLine(result.stdErr, QStringLiteral("exit ") + QString::number(result.exitCode));
        if (index == HostInstallPlan::restartStepIndex)
            message += kRestartAdvice;
        fail(run, step.title, message, true);
    });
}

// Asks for one hello and either accepts it, schedules the next attempt or gives up. The service
// may need a moment after its restart, so early misses are expected.
void HostUpdater::verify(const std::shared_ptr<Run> &run, int attempt)
{
    set(HostUpdateState::verifying(attempt), run->host.id);
    m_runner->run(run->plan->helloCommand(), [this, run, attempt](const ProcessRunner::Result &result) {
        // Only the first non-blank line is read as JSON. Anything that does not parse gives an
        // empty object, which fails the test for an answer below.
        const QString line = firstLine(result.stdOut, QString());
        // Only a reply to the hello proves the host runs; an error event (the relay found
        // no host) or nothing at all never does.
        const QJsonObject reply = QJsonDocument::fromJson(line.toUtf8()).object();
        const QJsonValue resultValue = reply.value(QStringLiteral("result"));
        const bool answered = reply.value(QStringLiteral("ok")) == QJsonValue(true) && resultValue.isObject();
        const QJsonValue fpValue = resultValue.toObject().value(QStringLiteral("fingerprint"));
        const QString fingerprint = fpValue.isString() ? fpValue.toString() : QString();
        const QString expected = m_clientFingerprint();
        // A host that names no build is not known to run this one: the old host, left
        // running by a restart that did not take, answers so too.
        if (answered && (expected.isEmpty() || fingerprint == expected)) {
            // The last check's report said what was true before the update; what the host
            // now answers replaces its host-mode part, so no view keeps "not installed".
            RemoteHostReportCache &cache = RemoteHostReportCache::shared();
            // Only an existing report is amended; without one, nothing is stored here.
            if (std::optional<RemoteHostReport> report = cache.report(run->host.id)) {
                const QMap<QString, QString> values{{QStringLiteral("hostmode.exe"), run->plan->currentExecutable()},
                                                    {QStringLiteral("hostmode.hello"), line}};
                report->hostMode = RemoteHostProbe::parseHostMode(values, run->plan->currentExecutable());
                report->hostFingerprint = RemoteHostProbe::parseHostFingerprint(values);
                cache.store(run->host.id, *report);
            }
            // Reconnects once the new build has answered, without waiting for the query for old
            // windows.
            reconnect(run->host.id);
            // The exit code of this query is not looked at: the update has already succeeded, and
            // the pids only add a warning to the summary.
            m_runner->run(run->plan->staleAppCommand(), [this, run, fingerprint](const ProcessRunner::Result &stale) {
                finish(run, HostUpdateState::succeeded(fingerprint, HostInstallPlan::parseStalePIDs(stale.stdOut)));
            });
            return;
        }
        // With the default of 12, attempts 1 to 11 each schedule another a second after their
        // answer, and the twelfth miss fails the update.
        if (attempt < m_helloAttempts) {
            m_delay(1.0, [this, run, attempt] { verify(run, attempt + 1); });
            return;
        }
        fail(run, kWaiting,
             line.isEmpty() ? QStringLiteral("the host did not answer")
                            : QStringLiteral("the host still reports another build (") + line.left(120) + QLatin1Char(')'),
             true);
    });
}

// Ends a run with an error, first fetching the end of the host's log if a plan exists to build
// that command from. Until the log answers, the stored state is still under way, so the host stays
// locked against a new update.
void HostUpdater::fail(const std::shared_ptr<Run> &run, const QString &step, const QString &message, bool withPlan)
{
    if (!withPlan || !run->plan) {
        finish(run, HostUpdateState::failed(step, message, QString()));
        return;
    }
    m_runner->run(run->plan->logTailCommand(), [this, run, step, message](const ProcessRunner::Result &tail) {
        finish(run, HostUpdateState::failed(step, message, tail.stdOut.trimmed()));
    });
}

// The final state is stored before the completion runs, so a completion may start another update
// of the same host right away.
void HostUpdater::finish(const std::shared_ptr<Run> &run, const HostUpdateState &state)
{
    set(state, run->host.id);
    if (run->completion)
        run->completion(state);
}

void HostUpdater::set(const HostUpdateState &state, const QUuid &hostID)
{
    // Stored before the notification goes out, so an observer that calls state() from its handler
    // reads the new value.
    states.insert(hostID, state);
    if (state.kind == HostUpdateState::Kind::failed) {
        Diag::log(DiagLevel::error, QStringLiteral("host_update_failed"), QStringLiteral("HostClient"),
                  QStringLiteral("updating the host failed at ") + state.step + QStringLiteral(": ") + state.message,
                  {{QStringLiteral("host_id"), hostID.toString(QUuid::WithoutBraces).toUpper()}});
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(didChangeNotification), this,
                                             {{QStringLiteral("hostID"), QVariant::fromValue(hostID)}});
}
