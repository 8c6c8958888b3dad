#pragma once
// The short texts that show a session wherever it appears (tab, sidebar row, inbox,
// dashboard card): marker symbols before the name, the second line, the tooltip, one
// status word, and the middle-shortening of long names. Lengths count user-perceived
// characters.

#include "Remote/RemoteLinkState.h"
#include "SessionRole.h"
#include "SessionState.h"

#include <QColor>
#include <QString>

#include <optional>

namespace SessionTabLabel {
inline constexpr int tabStripLimit = 22;
// A name in a menu longer than this is cut in its middle, so that one long name does not
// make the menu wider than the screen and push the words after it off its edge.
inline constexpr int menuLimit = 60;

QString markerPrefix(SessionRole role, bool isAuthStalled, bool hasUnrelayedNotice, bool isRemote);
QString branchLine(const std::optional<QString> &branch);
QString subtitle(const std::optional<QString> &branch, const std::optional<QString> &remoteHost);
QString tooltip(SessionRole role, const QString &name, const std::optional<QString> &branch, bool isAuthStalled,
                const std::optional<QString> &remote);
QString truncatedMiddle(const QString &text, qint64 limit);
// The word that stands for a crown ("Orchestrator") or duty watcher ("Duty"); none for a
// plain session, which shows its own name.
std::optional<QString> roleTitle(SessionRole role);
QString folderLine(const QString &path);
QString statusLabel(SessionState state, bool isAuthStalled, const std::optional<RemoteLinkState> &remoteLink);
// The colour of a state's dot and word in the status views.
QColor stateColour(SessionState state);
}
