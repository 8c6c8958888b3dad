#include "OrchestratorConfirmation.h"

#include "Diagnostics/Diag.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"

#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <memory>
#include <semaphore>

namespace {

// The caller's side: one answer, however many ways the box ends.
struct Answer
{
    std::binary_semaphore ready{0};
    std::atomic<bool> given{false};
    std::atomic<bool> confirmed{false};

    void give(bool yes)
    {
        if (given.exchange(true))
            return;
        confirmed = yes;
        ready.release();
    }
};

// Ends the question when its window closes or goes away, so no tool call waits for a box
// nobody can see. A window the owner minimizes is hidden by the window system, not gone:
// the question waits for the owner's return, and the crown is not told "declined" meanwhile.
class WindowCloseWatch : public QObject
{
public:
    WindowCloseWatch(QWidget *window, QMessageBox *box)
        : QObject(box)
        , m_box(box)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const bool closedOrHidden = event->type() == QEvent::Close
                                    || (event->type() == QEvent::Hide && !event->spontaneous());
        if (closedOrHidden && m_box)
            m_box->reject();
        return false;
    }

private:
    QPointer<QMessageBox> m_box;
};

QMessageBox *makeBox(QWidget *parent, const QString &title, const QString &message, const QString &confirmTitle,
                     QPushButton **confirm)
{
    auto *box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Information);
    // The title carries the session's name, which the crown chose.
    DialogPresenter::setPlainTexts(box, title, message);
    *confirm = box->addButton(confirmTitle, QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(*confirm);
    box->setEscapeButton(cancel);
    return box;
}

} // namespace

bool OrchestratorConfirmation::ask(const QPointer<QWidget> &window, const QString &title, const QString &message,
                                   const QString &confirmTitle)
{
    if (MainQueue::isMainThread()) {
        Diag::log(DiagLevel::error, QStringLiteral("orch_confirm_on_main"), QStringLiteral("Orchestration"),
                  QStringLiteral("an orchestration confirmation was asked on the main thread \u2014 answered no"),
                  {{QStringLiteral("title"), title}});
        return false;
    }
    auto answer = std::make_shared<Answer>();
    const QPointer<QWidget> weakWindow = window;
    MainQueue::async([answer, weakWindow, title, message, confirmTitle] {
        QPushButton *confirm = nullptr;
        if (weakWindow && weakWindow->isVisible()) {
            QMessageBox *box = makeBox(weakWindow, title, message, confirmTitle, &confirm);
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            QPointer<QPushButton> confirmButton(confirm);
            QObject::connect(box, &QMessageBox::finished, box, [answer, box, confirmButton](int) {
                answer->give(confirmButton && box->clickedButton() == confirmButton);
            });
            // Destroyed with its window before anyone answered.
            QObject::connect(box, &QObject::destroyed, [answer] { answer->give(false); });
            new WindowCloseWatch(weakWindow, box);
            box->open();
            return;
        }
        QMessageBox *box = makeBox(nullptr, title, message, confirmTitle, &confirm);
        box->exec();
        const bool yes = box->clickedButton() == confirm;
        delete box;
        answer->give(yes);
    });
    answer->ready.acquire();
    return answer->confirmed;
}
