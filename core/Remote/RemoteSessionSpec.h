#pragma once
// What a remote tmux terminal tab runs: the saved host, the folder there, the agent and
// its command, and the tmux session name. Saved with the tab; every key is required.

#include "Remote/QRVNRemoteSessionDialog.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

struct RemoteSessionSpec
{
    QUuid hostID;
    QString hostName;
    QString directory;
    QString agentID;
    QString agentCommand;
    QString tmuxSession;

    // The owner's choice for a tab of that id: the host's name trimmed (its address when
    // blank) and the tmux session "quorvane-<lower-case id>".
    static RemoteSessionSpec make(const QRVNRemoteSessionDialog::Choice &choice, const QUuid &id);

    QJsonObject toJson() const;
    static std::optional<RemoteSessionSpec> fromJson(const QJsonObject &object);
    bool operator==(const RemoteSessionSpec &other) const = default;
};
