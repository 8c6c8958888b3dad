/*
 * Judges the findings of a host check and puts them into words. summaryLines() goes from system
 * facts and tools to host mode, the build comparison and a closing tmux warning. Missing system,
 * home or host mode data leaves its line out, while a listed tool without a path gets a line
 * saying so. The lookups at the end search the same tool list, and nothing here changes the
 * report.
 */
#include "Remote/RemoteHostReport.h"

#include "BuildIdentity.h"

namespace {
// The host protocol version this app speaks.
constexpr qint64 kAppProtocol = 1;
const QString kOk = QStringLiteral("\u2713 ");
const QString kFailed = QStringLiteral("\u2717 ");
// The second character, a variation selector, asks for the plain text form of the sign instead of
// the emoji.
const QString kWarning = QStringLiteral("\u26A0\uFE0E ");
}

// The app's version must lie within the host's range, both ends included: with the app at 1, a
// host offering 1 to 3 is usable and one offering 2 to 3 is not.
bool RemoteHostReport::HostModeCheck::isUsable() const
{
    return kind == Kind::responding && minProtocol <= kAppProtocol && kAppProtocol <= protocolVersion;
}

QStringList RemoteHostReport::summaryLines() const
{
    return summaryLines(BuildIdentity::current().fingerprint());
}

QStringList RemoteHostReport::summaryLines(const QString &clientFingerprint) const
{
    QStringList lines;
    QStringList system;
    // Skipping absent parts before joining avoids double spaces: without a version the line reads
    // "System: Linux x86_64".
    for (const std::optional<QString> &part : {os, osVersion, arch}) {
        if (part && !part->isEmpty())
            system << *part;
    }
    if (!system.isEmpty())
        lines << QStringLiteral("System: ") + system.join(QLatin1Char(' '));
    if (home && !home->isEmpty())
        lines << QStringLiteral("Home: ") + *home;
    for (const Tool &t : tools) {
        if (t.path) {
            QString line = kOk + t.name + QStringLiteral(": ") + *t.path;
            if (t.version)
                line += QStringLiteral("  (") + *t.version + QLatin1Char(')');
            lines << line;
        } else {
            lines << kFailed + t.name + QStringLiteral(": not found");
        }
    }
    // None means the check learned nothing about host mode, so no line is added; "not installed"
    // would claim more than is known.
    if (hostMode) {
        // Advice points at what installs and runs host mode here: the window's install
        // action and the systemd user service it sets up.
        switch (hostMode->kind) {
        case HostModeCheck::Kind::notInstalled:
            lines << kFailed + QStringLiteral("Quorvane host mode: not installed (no ") + hostMode->text
                    + QStringLiteral("). From this computer press Install / Update Host.");
            break;
        case HostModeCheck::Kind::notRunning:
            lines << kWarning + QStringLiteral("Quorvane host mode: installed but not running (") + hostMode->text
                    + QStringLiteral("). It runs as a systemd user service of the owner on the host"
                                     " \u2014 log in on the host, or press Install / Update Host again");
            break;
        case HostModeCheck::Kind::responding:
            if (hostMode->isUsable()) {
                lines << kOk + QStringLiteral("Quorvane host mode: running (") + hostMode->text
                        + QStringLiteral(", protocol ") + QString::number(hostMode->protocolVersion)
                        + QLatin1Char(')');
            } else {
                lines << kFailed + QStringLiteral("Quorvane host mode: running ") + hostMode->text
                        + QStringLiteral(", but it speaks protocol ") + QString::number(hostMode->minProtocol)
                        + QStringLiteral("\u2013") + QString::number(hostMode->protocolVersion)
                        + QStringLiteral(" and this app ") + QString::number(kAppProtocol)
                        + QStringLiteral(" \u2014 update both to the same version");
            }
            // Compared for usable and unusable hosts alike, since a host can speak the right
            // protocol and still run another build.
            if (hostFingerprint) {
                const BuildIdentity::Relation relation = BuildIdentity::relation(*hostFingerprint, clientFingerprint);
                // Any other relation adds no line, so the advice to update appears only for these
                // three.
                if (relation == BuildIdentity::Relation::olderHost || relation == BuildIdentity::Relation::newerHost
                    || relation == BuildIdentity::Relation::different) {
                    lines << kWarning + QStringLiteral("The host runs ") + BuildIdentity::phrase(relation)
                            + QStringLiteral(" \u2014 press Install / Update Host to bring it to this app's build.");
                }
            }
            break;
        case HostModeCheck::Kind::unexpected:
            lines << kWarning + QStringLiteral("Quorvane host mode: unexpected answer: ") + hostMode->text;
            break;
        }
    }
    // An unlisted tmux and one without a path are treated alike. In the second case this warning
    // comes on top of the "not found" line above.
    const std::optional<Tool> tmux = tool(QStringLiteral("tmux"));
    if (!tmux || !tmux->path) {
        lines << kWarning
                + QStringLiteral("tmux is missing \u2014 needed for Remote terminal (tmux) tabs to survive a disconnect"
                                 " (host-mode projects do not need it). Install it on the host: sudo apt install tmux");
    }
    return lines;
}

std::optional<RemoteHostReport::Tool> RemoteHostReport::tool(const QString &name) const
{
    for (const Tool &t : tools) {
        if (t.name == name)
            return t;
    }
    return std::nullopt;
}

// The registry sets the order, and an id the check did not look for is left out. With codex and
// claude found, the registry "codex, other, claude" gives "codex, claude".
QStringList RemoteHostReport::installedAgentIDs(const QStringList &registry) const
{
    QStringList installed;
    for (const QString &id : registry) {
        const std::optional<Tool> found = tool(id);
        if (found && found->path)
            installed << id;
    }
    return installed;
}
