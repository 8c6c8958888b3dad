#include "Platform/DialogPresenter.h"

#include "Platform/ReplaceableShared.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {
QMessageBox *makeBox(const DialogPresenter::Alert &alert, QWidget *parent, QList<QAbstractButton *> &buttons)
{
    auto *box = new QMessageBox(parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(alert.message);
    box->setInformativeText(alert.informativeText);
    switch (alert.style) {
    case DialogPresenter::Style::informational:
        box->setIcon(QMessageBox::Information);
        break;
    case DialogPresenter::Style::warning:
        box->setIcon(QMessageBox::Warning);
        break;
    case DialogPresenter::Style::critical:
        box->setIcon(QMessageBox::Critical);
        break;
    }
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons.append(box->addButton(titles.at(i), i == alert.destructiveButton ? QMessageBox::DestructiveRole
                                                                                   : QMessageBox::AcceptRole));
    box->setDefaultButton(qobject_cast<QPushButton *>(buttons.first()));
    return box;
}

int indexOfClicked(QMessageBox *box, const QList<QAbstractButton *> &buttons)
{
    const qsizetype index = buttons.indexOf(box->clickedButton());
    // Escape or closing the box counts as the last button, the cancelling one by habit.
    return index >= 0 ? int(index) : int(buttons.size() - 1);
}
}

DialogPresenter::~DialogPresenter() = default;

int DialogPresenter::runAlert(const Alert &alert, QWidget *over)
{
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(alert, over, buttons);
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    const int index = indexOfClicked(box, buttons);
    delete box;
    return index;
}

void DialogPresenter::showSheet(const Alert &alert, QWidget *window, std::function<void(int)> completion)
{
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(alert, window, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, completion = std::move(completion)] {
        if (completion)
            completion(indexOfClicked(box, buttons));
    });
    box->open();
}

void DialogPresenter::showSheetWhile(const Alert &alert, QWidget *window, QObject *lifetime,
                                     std::function<void(int)> completion)
{
    if (!lifetime) {
        showSheet(alert, window, std::move(completion));
        return;
    }
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(alert, window, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto ending = std::make_shared<QMetaObject::Connection>();
    *ending = QObject::connect(lifetime, &QObject::destroyed, box, [box, ending] {
        QObject::disconnect(*ending);
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        // A message box without an escape button ignores close(); this ends it regardless.
        box->hide();
        box->deleteLater();
    });
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, ending, completion = std::move(completion)] {
        QObject::disconnect(*ending);
        if (completion)
            completion(indexOfClicked(box, buttons));
    });
    box->open();
}

void DialogPresenter::promptText(const TextPrompt &prompt, QWidget *window,
                                 std::function<void(std::optional<QString>)> completion)
{
    auto *dialog = new QInputDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(prompt.message);
    dialog->setLabelText(prompt.informativeText.isEmpty() ? prompt.message : prompt.informativeText);
    dialog->setTextValue(prompt.text);
    dialog->setOkButtonText(prompt.confirmTitle);
    if (auto *edit = dialog->findChild<QLineEdit *>())
        edit->setPlaceholderText(prompt.placeholder);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        if (completion)
            completion(result == QDialog::Accepted ? std::optional<QString>(dialog->textValue()) : std::nullopt);
    });
    dialog->open();
}

void DialogPresenter::chooseFolder(const QString &title, const QString &startDirectory, QWidget *window,
                                   std::function<void(std::optional<QString>)> completion)
{
    auto *dialog = new QFileDialog(window, title, startDirectory);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        if (!completion)
            return;
        const QStringList chosen = dialog->selectedFiles();
        completion(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional<QString>(chosen.first())
                                                                    : std::nullopt);
    });
    dialog->open();
}

DialogPresenter &DialogPresenter::shared()
{
    return ReplaceableShared<DialogPresenter>::get();
}

void DialogPresenter::setShared(DialogPresenter *replacement)
{
    ReplaceableShared<DialogPresenter>::set(replacement);
}
