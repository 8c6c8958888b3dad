#pragma once
// The state monitor of a Grok session. Grok's terminal output plays no part: hooks in the
// session's private Grok configuration append one event word per line to the session's
// event file, and the monitor maps each word to a state. Works on its own queue.

#include "Agent/Terminal/AgentStateMonitor.h"

#include <QStringList>
#include <QStringView>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class JSONLTailer;
class QObject;

class GrokStateMonitor final : public AgentStateMonitor
{
public:
    // Registers the "30-state" fragment of the session's private Grok home.
    explicit GrokStateMonitor(const QUuid &sessionID);
    ~GrokStateMonitor() override;
    GrokStateMonitor(const GrokStateMonitor &) = delete;
    GrokStateMonitor &operator=(const GrokStateMonitor &) = delete;

    StateHandler onStateChange() const override;
    void setOnStateChange(StateHandler handler) override;
    void feed(const QByteArray &) override {}
    void start(const QString &workingDirectory) override;
    void stop() override;

    QString eventPath() const;

    // The session's event file: "quorvane-grok-state-<UUID>.log" in the private runtime folder.
    static QString eventPath(const QUuid &sessionID);
    // Creates the event file (0600, never through a link); a file already there is taken
    // only when it is a regular file of this user.
    static bool prepareEventFile(const QString &path);
    // Prepares the event file and follows it from its start on the given queue.
    static std::unique_ptr<JSONLTailer> followEventFile(const QString &path, QObject *queue,
                                                        std::function<void(const QStringList &)> onLines);
    // The eight hook blocks that append the event words to path.
    static QString hooksTOML(const QString &path);
    // The state one event word sets, after trimming; nothing for any other line.
    static std::optional<SessionState> mappedState(QStringView line);

private:
    struct State;
    std::shared_ptr<State> d;
};
