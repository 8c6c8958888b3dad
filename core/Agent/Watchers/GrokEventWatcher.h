#pragma once
// The usage watcher of a Grok session. Grok reports no usage the system reads; the
// watcher follows the session's hook event file for login stalls: an "authfail" line is a
// stall (one per re-arming), the first "tool" line after it a sign of life.

#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"

#include <QDateTime>
#include <QUuid>

#include <functional>
#include <memory>

class GrokEventWatcher final : public UsageWatching, public StallReporting
{
public:
    using Now = std::function<QDateTime()>;

    // Starts following at once.
    explicit GrokEventWatcher(const QUuid &sessionID, Now now = {});
    ~GrokEventWatcher() override;
    GrokEventWatcher(const GrokEventWatcher &) = delete;
    GrokEventWatcher &operator=(const GrokEventWatcher &) = delete;

    void stop() override;
    StallHandler onStall() const override;
    void setOnStall(StallHandler handler) override;
    AliveHandler onAlive() const override;
    void setOnAlive(AliveHandler handler) override;
    void rearmStallGate() override;

    QString eventPath() const;

    static constexpr const char *stallText = "Grok reported the turn as authentication_failed";

private:
    struct State;
    std::shared_ptr<State> d;
};
