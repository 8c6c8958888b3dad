#include "Remote/QRVNRemoteProjectEmptyView.h"

#include "Platform/NotInThisBuild.h"

QRVNRemoteProjectEmptyView::QRVNRemoteProjectEmptyView(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRemoteProjectEmptyView"));
}

QRVNRemoteProjectEmptyView::~QRVNRemoteProjectEmptyView() = default;

void QRVNRemoteProjectEmptyView::update(const std::optional<RemoteProject> &project, HostProjectLink *)
{
    m_project = project;
}

#include "moc_QRVNRemoteProjectEmptyView.cpp"
