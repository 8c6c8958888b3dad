#pragma once
// What one check of a host found: system facts, the agent tools and tmux, and the state of
// host mode there; and the lines the owner reads about it.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct RemoteHostReport
{
    struct Tool
    {
        QString name;
        std::optional<QString> path; // installed exactly when present
        std::optional<QString> version;
        bool operator==(const Tool &) const = default;
    };

    struct HostModeCheck
    {
        enum class Kind { notInstalled, notRunning, responding, unexpected };
        Kind kind = Kind::notInstalled;
        QString text; // notInstalled: the app path; notRunning: why; responding: app version; unexpected: the line
        qint64 protocolVersion = 0;
        qint64 minProtocol = 0;

        static HostModeCheck notInstalled(const QString &path) { return {Kind::notInstalled, path}; }
        static HostModeCheck notRunning(const QString &why) { return {Kind::notRunning, why}; }
        static HostModeCheck responding(const QString &appVersion, qint64 protocol, qint64 minimum)
        {
            return {Kind::responding, appVersion, protocol, minimum};
        }
        static HostModeCheck unexpected(const QString &line) { return {Kind::unexpected, line}; }
        // Host mode answered and speaks this app's protocol.
        bool isUsable() const;
        bool operator==(const HostModeCheck &) const = default;
    };

    std::optional<QString> home;
    std::optional<QString> os;
    std::optional<QString> osVersion;
    std::optional<QString> arch;
    std::optional<QString> shell;
    QList<Tool> tools;
    std::optional<HostModeCheck> hostMode;
    std::optional<QString> hostFingerprint; // empty: answered without one

    // One text per line, in display order.
    QStringList summaryLines() const;
    // Against this app's own build fingerprint (a test passes its own).
    QStringList summaryLines(const QString &clientFingerprint) const;
    std::optional<Tool> tool(const QString &name) const;
    // Of the given agent ids, those whose tool the check found, in the given order.
    QStringList installedAgentIDs(const QStringList &registry) const;

    bool operator==(const RemoteHostReport &) const = default;
};
