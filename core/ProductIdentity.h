#pragma once
// The build flavour (stable or "v1") and every per-user location derived from it. Two
// flavours installed side by side never share configuration, locks, logs or projects.

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

struct ProductIdentity
{
    QString channel;
    QString bundleId;
    QString appName;
    QString configDirName;
    QString appSupportDirName;
    QUrl feedURL;
    QUrl telemetryEndpoint;

    static const ProductIdentity &stable();
    static const ProductIdentity &v1();
    static const QList<ProductIdentity> &all();
    static const ProductIdentity &identity(const std::optional<QString> &bundleIdentifier);
    // The flavour of this process, chosen from the build's bundle identifier once.
    static const ProductIdentity &current();

    // "$HOME/.config/<configDirName>"; not created here.
    QString configDirPath() const;
    // "$XDG_DATA_HOME (or ~/.local/share)/<appSupportDirName>"; not created here.
    QString appSupportDirPath() const;
    // "~/.local/state/<configDirName>/logs", where macOS keeps ~/Library/Logs.
    QString logsDirPath() const;
    // Default place of the application on a remote host: "~/.local/share/<appSupportDirName>",
    // holding "current/quorvane" as the installation here does.
    QString remoteAppPath() const;

    static bool isLocalDevBuild();
    static bool isLocalDevBuild(const std::optional<QString> &shortVersion);

    bool operator==(const ProductIdentity &other) const { return bundleId == other.bundleId; }
};
