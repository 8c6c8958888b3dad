#pragma once
// The dialog that picks a saved host, a folder there and an agent: to open a remote or
// host-mode project, or to start one remote tmux terminal. Tests install a presenter
// that answers in its place.

#include "Remote/RemoteHost.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QWidget;

class QRVNRemoteSessionDialog
{
public:
    enum class Mode { connect, newSession };
    struct Preset
    {
        QUuid hostID;
        QString directory;
    };
    struct Choice
    {
        RemoteHost host;
        QString directory;
        QString agentID;
        QString agentCommand;
    };
    using Completion = std::function<void(const Choice &)>;
    // Stands in for the dialog: given the dialog and its window, calls the completion
    // only for a confirmed choice.
    using Presenter = std::function<void(const QRVNRemoteSessionDialog &, QWidget *, Completion)>;

    QRVNRemoteSessionDialog(const QList<RemoteHost> &hosts, Mode mode, const std::optional<Preset> &preset);

    QList<RemoteHost> hosts() const { return m_hosts; }
    Mode mode() const { return m_mode; }
    std::optional<Preset> preset() const { return m_preset; }

    // As a sheet on `on`, or on its own without a window.
    void show(QWidget *on, Completion completion) const;

    static void setPresenter(Presenter presenter);

private:
    QList<RemoteHost> m_hosts;
    Mode m_mode;
    std::optional<Preset> m_preset;
};
