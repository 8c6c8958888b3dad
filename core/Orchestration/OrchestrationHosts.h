#pragma once
// The registry of live orchestration hosts and the lookup of the host and manager that own
// a session. It keeps no list of its own: every read asks the two sources again, so a
// window or host project that has gone drops out at once. Main thread.

#include <QList>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

class OrchestrationHost;
class Session;
class SessionManager;

namespace OrchestrationHosts {
using Source = std::function<QList<OrchestrationHost *>()>;

// The project windows of the windowed application, in the delegate's order; none until
// the delegate installs its source.
void setWindowed(Source source);
// The projects of host mode, in the runtime's order; none until host mode installs it.
void setHeadless(Source source);

// Windows first, then host projects.
QList<OrchestrationHost *> all();
std::optional<std::pair<Session *, SessionManager *>> session(const QUuid &id);
// Every session of every host, hosts in lookup order, each manager's sessions in tab order.
QList<Session *> allSessions();
OrchestrationHost *hostOwning(const QUuid &id);
}
