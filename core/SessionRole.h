#pragma once
// A session's part in orchestration: an ordinary tab or worker, the crown, or the duty
// watcher. The raw values are the case names; any other text is no role.

#include <QString>

#include <optional>

enum class SessionRole { plain, orchestrator, duty };

QString sessionRoleRawValue(SessionRole role);
std::optional<SessionRole> sessionRoleFromRawValue(const QString &raw);
