#pragma once
// What an empty remote or host-mode project window shows in its pane. This build has
// no such view yet: it logs that once when made and shows nothing.

#include "Remote/RemoteProject.h"

#include <QWidget>

#include <functional>
#include <optional>

class HostProjectLink;

class QRVNRemoteProjectEmptyView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNRemoteProjectEmptyView(QWidget *parent = nullptr);
    ~QRVNRemoteProjectEmptyView() override;

    std::function<void()> onNewSession;
    std::function<void()> onCrown;
    std::function<void()> onAgent;

    // Refreshes the texts and buttons from the window's remote project and host link.
    void update(const std::optional<RemoteProject> &project, HostProjectLink *link);
    std::optional<RemoteProject> project() const { return m_project; }

private:
    std::optional<RemoteProject> m_project;
};
