#pragma once
// The private per-session Grok home: a folder in the per-user runtime folder holding a
// "config.toml" composed of the owner's configuration plus the session's TOML fragments,
// and links back to every other entry of the owner's Grok home. The owner's own home is
// never written. Fragments are added while a launch is assembled; prepare() builds the
// home just before the process starts; discard() removes it when the session closes.

#include <QList>
#include <QPair>
#include <QString>
#include <QUuid>

#include <optional>

namespace GrokHome {
// GROK_HOME of the application's environment when set and not empty (unchanged), else "~/.grok".
QString ownerHome();
// The session's private home ("quorvane-grok-home-<UUID>.d") and its fragments folder.
QString privateHome(const QUuid &sessionID);
QString fragmentsFolder(const QUuid &sessionID);
// Writes "<name>.toml" into the fragments folder, replacing an earlier one.
bool addFragment(const QUuid &sessionID, const QString &name, const QString &toml);
bool hasFragments(const QUuid &sessionID);
// Builds the private home from the fragments and returns its path; absent when there
// are no fragments or the home cannot be built (a diagnostics event says why).
std::optional<QString> prepare(const QUuid &sessionID);
void discard(const QUuid &sessionID);
QString configTOML(const QString &ownerConfig, const QList<QPair<QString, QString>> &fragments);
// One "[[hooks.<event>]]" entry running command.
QString hookBlock(const QString &event, const QString &command,
                  const std::optional<QString> &matcher, int timeout);
}
