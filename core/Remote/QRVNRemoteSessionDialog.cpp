/*
 * Shows the host and folder dialog, or hands the request to an installed presenter instead. The
 * object only carries the inputs; show() builds a fresh view each time, and the completion runs
 * only for an accepted, confirmed choice.
 */
#include "Remote/QRVNRemoteSessionDialog.h"

#include "Remote/RemoteSessionDialogView.h"

#include <QPointer>

namespace {
QRVNRemoteSessionDialog::Presenter &presenter()
{
    // Starts empty, which means the real dialog; setting an empty presenter brings that back.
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
    // The dialog keeps itself until a button ends it; over a window it blocks only that
    // window, without one the whole application, and returns after the answer.
    auto *view = new RemoteSessionDialogView(m_hosts, m_mode, m_preset, on ? on->window() : nullptr);
    view->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<RemoteSessionDialogView> weak(view);
    // Accepting is not enough: confirm() may still give no choice, and then the completion is not
    // called.
    QObject::connect(view, &QDialog::finished, view, [weak, completion](int result) {
        if (!weak || result != QDialog::Accepted)
            return;
        if (const std::optional<Choice> choice = weak->confirm(); choice && completion)
            completion(*choice);
    });
    if (on) {
        view->setWindowModality(Qt::WindowModal);
        view->open();
    } else {
        // exec() runs its own event loop, so here the completion has run before show() returns;
        // after open() it comes later.
        view->setWindowModality(Qt::ApplicationModal);
        view->exec();
    }
}

void QRVNRemoteSessionDialog::setPresenter(Presenter replacement)
{
    presenter() = std::move(replacement);
}
