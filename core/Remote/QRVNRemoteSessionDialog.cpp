#include "Remote/QRVNRemoteSessionDialog.h"

#include "Platform/NotInThisBuild.h"

namespace {
QRVNRemoteSessionDialog::Presenter &presenter()
{
    static QRVNRemoteSessionDialog::Presenter installed;
    return installed;
}
}

QRVNRemoteSessionDialog::QRVNRemoteSessionDialog(const QList<RemoteHost> &hosts, Mode mode,
                                                 const std::optional<Preset> &preset)
    : m_hosts(hosts)
    , m_mode(mode)
    , m_preset(preset)
{
}

void QRVNRemoteSessionDialog::show(QWidget *on, Completion completion) const
{
    if (presenter()) {
        presenter()(*this, on, std::move(completion));
        return;
    }
    NotInThisBuild::logOnce(QStringLiteral("QRVNRemoteSessionDialog"));
}

void QRVNRemoteSessionDialog::setPresenter(Presenter replacement)
{
    presenter() = std::move(replacement);
}
