#pragma once
// What a launch of the windowed application clears away from earlier runs, off the main
// thread: old terminal traces, temporary files of interrupted writes, the token-holding
// scratch files of sessions that no longer run anywhere, the control sockets of killed
// instances, and the helper servers of agents whose tabs a crash left behind.

#include <QString>

#include <optional>

class UserDefaults;

namespace LaunchHousekeeping {
// Starts the background clean-up and returns at once.
void start();
// The clean-up itself, synchronous.
void run();
// Removes the control sockets ("orchestrator-[host-]<pid>.sock") in folder whose owner
// is gone: the socket refuses a connection and its pid is no live process of ours.
// Returns how many went.
int removeDeadSockets(const QString &folder);
// The text telling the owner that a damaged settings file was kept aside, once: the mark
// is removed when it is taken.
std::optional<QString> takeSettingsDamageNotice(UserDefaults &defaults);
}
