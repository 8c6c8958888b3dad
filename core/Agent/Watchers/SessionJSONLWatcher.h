#pragma once
// The usage watcher of one Claude Code session: finds the session's transcript under
// ~/.claude/projects/, follows it, and reports the tokens, the model that answered last,
// the conversation id and the transcript path as UsageSnapshots on the main thread,
// merged with the account's limits. Also reports failed-login stalls (once per episode),
// the agent answering again, and the output of local slash commands.
// Works on its own queue; every callback is dropped once the watcher is stopped or gone.

#include "Agent/Watchers/LocalCommandReporting.h"
#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>

class AgentLimitsService;
struct UsageSnapshot;

class SessionJSONLWatcher final : public UsageWatching, public StallReporting, public LocalCommandReporting
{
public:
    using UpdateHandler = std::function<void(const UsageSnapshot &)>;

    struct Options
    {
        int resolveIntervalMs = 3000;
        // ~/.claude/projects unless a test points elsewhere.
        std::optional<QString> projectsRoot;
    };

    // A known conversation id is followed in its own transcript only: the given path, else
    // the file named after the id in the folder's project folder (waited for until the
    // agent writes it). Without an id, the newest transcript of the folder that no other
    // watcher follows. limitsService may be null.
    SessionJSONLWatcher(const QString &workingDirectory, const std::optional<QString> &knownSessionID,
                        const std::optional<QString> &knownTranscriptPath, AgentLimitsService *limitsService,
                        UpdateHandler onUpdate, const Options &options);
    SessionJSONLWatcher(const QString &workingDirectory, const std::optional<QString> &knownSessionID,
                        const std::optional<QString> &knownTranscriptPath, AgentLimitsService *limitsService,
                        UpdateHandler onUpdate);
    ~SessionJSONLWatcher() override;
    SessionJSONLWatcher(const SessionJSONLWatcher &) = delete;
    SessionJSONLWatcher &operator=(const SessionJSONLWatcher &) = delete;

    void stop() override;

    StallHandler onStall() const override;
    void setOnStall(StallHandler handler) override;
    AliveHandler onAlive() const override;
    void setOnAlive(AliveHandler handler) override;
    void rearmStallGate() override;
    void observeScreen(const QString &screen) override;

    Handler onLocalCommandOutput() const override;
    void setOnLocalCommandOutput(Handler handler) override;

    // The folder of a working directory under ~/.claude/projects/.
    static QString encodePath(const QString &path);
    static QString shortModelName(const QString &model);
    // Whether a raw transcript line records a local slash command's output, and when.
    struct LocalCommandLine
    {
        std::optional<QDateTime> recordedAt;
    };
    static std::optional<LocalCommandLine> localCommandLine(QStringView line);

private:
    struct State;
    std::shared_ptr<State> d;
};
