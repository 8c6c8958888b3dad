#pragma once
// A project on another machine (or on this one's host mode): the saved host and the
// folder there. Its identity, "remote://<host uuid>/<path>", is its key in the project
// list, the sessions file and the remote-windows file.

#include <QString>
#include <QUuid>

#include <optional>

struct RemoteProject
{
    QUuid hostID;
    QString path;

    RemoteProject() = default;
    // Spaces and tabs around the path are dropped; a blank path is the home folder "~".
    RemoteProject(const QUuid &host, const QString &folder);

    QString identity() const;
    // None for any text that is not a remote identity with a host UUID.
    static std::optional<RemoteProject> parse(const QString &identity);
    // The last path component, or the host name when that is empty, "~" or "/".
    QString displayName(const QString &hostName) const;
    bool operator==(const RemoteProject &other) const = default;
};
