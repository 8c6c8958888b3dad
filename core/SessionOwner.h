#pragma once
// The calls a session makes on the manager that owns it, and nothing more: a session
// keeps a weak reference to its owner (gone with its window or host project), and the
// manager, which owns the sessions, implements this. So a session needs no manager.

#include <QObject>
#include <QString>

#include <optional>

class Session;
namespace OrchestratorNotify {
struct Event;
}

class SessionOwner : public QObject
{
public:
    using QObject::QObject;

    // The folder a session without a worktree of its own works in.
    virtual std::optional<QString> projectDir() const = 0;
    // Saves the owner's tabs after the delay, restarted by every further request.
    virtual void autosave(double delaySeconds) = 0;
    // Brings a hidden tab back when it needs the owner.
    virtual void reviewVisibility(Session *session) = 0;
    // Tells a worker's crown of the worker's event (typed notice or owner notification).
    virtual void notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event) = 0;
};
