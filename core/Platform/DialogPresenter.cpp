/*
 * Puts questions to the user as message boxes, small field dialogs, an input dialog and file
 * dialogs, and reports each answer as an index, a text or paths. The run methods block in a nested
 * event loop and return the answer; the others open the dialog, return at once and call the
 * completion when it finishes. makeBox and makeFieldDialog build the alerts for both kinds, and
 * cancelIndex settles which button a dismissal stands for. The non-blocking dialogs delete
 * themselves after closing, so their handlers read the widgets while finished is being delivered.
 */
#include "Platform/DialogPresenter.h"

#include "Platform/ReplaceableShared.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QListView>
#include <QTreeView>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace {
QStyle::StandardPixmap iconOf(DialogPresenter::Style style)
{
    switch (style) {
    case DialogPresenter::Style::informational:
        return QStyle::SP_MessageBoxInformation;
    case DialogPresenter::Style::warning:
        return QStyle::SP_MessageBoxWarning;
    case DialogPresenter::Style::critical:
        return QStyle::SP_MessageBoxCritical;
    }
    return QStyle::SP_MessageBoxInformation;
}

// Escape or closing answers the alert's cancelling button: the one it names, else its
// "Cancel" wherever that stands (an action may follow it), else the last one.
int cancelIndex(const DialogPresenter::Alert &alert, qsizetype count)
{
    // An index out of range falls through to the title search. Then "Save", "Cancel", "Discard"
    // gives 1, and "Save", "Discard" also gives 1, as the last. count must be at least 1, or the
    // result would be -1.
    if (alert.cancelButton >= 0 && alert.cancelButton < count)
        return alert.cancelButton;
    const qsizetype cancel = alert.buttons.indexOf(QStringLiteral("Cancel"));
    return cancel >= 0 && cancel < count ? int(cancel) : int(count - 1);
}

// Fills `buttons` in the order of the alert's titles, so a position in that list is the index
// reported to the caller. The box comes back unshown, and the caller arranges its deletion.
QMessageBox *makeBox(const DialogPresenter::Alert &alert, QWidget *parent, QList<QAbstractButton *> &buttons)
{
    auto *box = new QMessageBox(parent);
    DialogPresenter::setPlainTexts(box, alert.message, alert.informativeText);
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
    // An alert without buttons gets "OK", so the list is never empty when its first and cancelling
    // buttons are taken below.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    // A platform may arrange buttons by role, so their place on screen can differ from the alert's
    // order; answers are therefore looked up by pointer.
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons.append(box->addButton(titles.at(i), i == alert.destructiveButton ? QMessageBox::DestructiveRole
                                                                                   : QMessageBox::AcceptRole));
    box->setDefaultButton(qobject_cast<QPushButton *>(buttons.first()));
    // Without an escape button a message box ignores Escape and its close button alike.
    box->setEscapeButton(buttons.at(cancelIndex(alert, buttons.size())));
    return box;
}

// A window manager elides a title its bar cannot hold, and the bar is only as wide as the
// dialog. Its font is the manager's own: a bold one at the application's size stands in
// for it, beside room for the bar's icon, its three buttons and their padding. Called once
// the dialog's layout is built: a dialog whose layout fixes its size (an input dialog's
// does) gets the width through the layout.
void keepTitleWhole(QDialog *dialog)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    // Four blocks for the icon and three buttons, plus padding: a font height of 16 gives 4 * 24 +
    // 3 * 16 = 144 pixels, a height of 20 gives 4 * 28 + 3 * 20 = 172.
    const int controls = 4 * std::max(24, metrics.height() + 8) + 3 * metrics.height();
    const int needed = metrics.horizontalAdvance(dialog->windowTitle()) + controls;
    auto *column = qobject_cast<QBoxLayout *>(dialog->layout());
    if (column && (column->direction() == QBoxLayout::TopToBottom || column->direction() == QBoxLayout::BottomToTop)) {
        const QMargins margins = column->contentsMargins();
        // The strut sets the width inside the margins, so they are taken off first: 300 needed
        // with margins of 11 on each side asks for 278.
        column->addStrut(needed - margins.left() - margins.right());
    } else {
        // Taken when the outer layout is horizontal, as in makeFieldDialog, or is no box layout; a
        // larger minimum already set is kept.
        dialog->setMinimumWidth(std::max(dialog->minimumWidth(), needed));
    }
}

int indexOfClicked(QMessageBox *box, const QList<QAbstractButton *> &buttons, int cancel)
{
    // A box that ended without one of these buttons gives -1 here, which becomes the cancelling
    // index.
    const qsizetype index = buttons.indexOf(box->clickedButton());
    return index >= 0 ? int(index) : cancel;
}
}

DialogPresenter::~DialogPresenter() = default;

int DialogPresenter::runAlert(const Alert &alert, QWidget *over)
{
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(alert, over, buttons);
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    // The clicked button has to be read before the box, which owns it, is deleted.
    const int index = indexOfClicked(box, buttons, cancelIndex(alert, buttons.size()));
    delete box;
    return index;
}

namespace {
// A message box has no place for a field, so this is a small dialog of the same shape.
// `chosen` starts as the cancelling button and becomes the index of the one pressed.
QDialog *makeFieldDialog(const DialogPresenter::Alert &alert, QWidget *parent, std::shared_ptr<int> chosen,
                         QLineEdit *&edit, QCheckBox *&check)
{
    auto *dialog = new QDialog(parent);
    // Its title bar names the question, as the message boxes' do.
    dialog->setWindowTitle(alert.message);
    auto *layout = new QHBoxLayout(dialog);
    auto *icon = new QLabel;
    const int iconSize = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, dialog);
    icon->setPixmap(dialog->style()->standardIcon(iconOf(alert.style), nullptr, dialog).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);
    auto *column = new QVBoxLayout;
    layout->addLayout(column);
    auto *message = new QLabel(alert.message);
    // Plain text, so that a "<" in a name shows as typed and is not taken for markup; the same
    // goes for the informative label.
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    column->addWidget(message);
    auto *informative = new QLabel(alert.informativeText);
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);
    column->addWidget(informative);
    // The field and the checkbox are made even when the alert has neither, and then stay hidden.
    // Callers can read both without a null check, getting an empty text and false.
    edit = new QLineEdit;
    if (alert.field) {
        edit->setText(alert.field->text);
        edit->setPlaceholderText(alert.field->placeholder);
        edit->setFixedSize(alert.field->width, alert.field->height);
    } else {
        edit->hide();
    }
    column->addWidget(edit);
    check = new QCheckBox;
    if (alert.checkbox) {
        check->setText(alert.checkbox->title);
        check->setChecked(alert.checkbox->checked);
    } else {
        check->hide();
    }
    column->addWidget(check);
    auto *row = new QHBoxLayout;
    row->addStretch();
    column->addLayout(row);
    // The same fallback as in makeBox, so both kinds of alert number their buttons alike.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    *chosen = cancelIndex(alert, titles.size());
    for (qsizetype i = 0; i < titles.size(); ++i) {
        auto *button = new QPushButton(titles.at(i));
        // An auto-default button takes over Enter when it has the focus; with that off, Enter in
        // the field presses the first button.
        button->setAutoDefault(false);
        button->setDefault(i == 0);
        // The cancelling button accepts the dialog as well, so the dialog's own result says
        // nothing about the answer; only `chosen` does.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, i] {
            *chosen = int(i);
            dialog->accept();
        });
        row->addWidget(button);
    }
    keepTitleWhole(dialog);
    return dialog;
}
}

DialogPresenter::FieldAnswer DialogPresenter::runFieldAlert(const Alert &alert, QWidget *over)
{
    // Shared between this function and the button handlers. The 0 is a placeholder that
    // makeFieldDialog overwrites with the cancelling index.
    auto chosen = std::make_shared<int>(0);
    QLineEdit *edit = nullptr;
    QCheckBox *check = nullptr;
    std::unique_ptr<QDialog> dialog(makeFieldDialog(alert, over, chosen, edit, check));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->exec();
    // The answer is built before the unique_ptr destroys the dialog with its widgets. It carries
    // the typed text even after a cancel, so callers must look at the index first.
    return {*chosen, edit->text(), check->isChecked()};
}

void DialogPresenter::showFieldSheet(const Alert &alert, QWidget *window,
                                     std::function<void(const FieldAnswer &)> completion)
{
    auto chosen = std::make_shared<int>(0);
    QLineEdit *edit = nullptr;
    QCheckBox *check = nullptr;
    QDialog *dialog = makeFieldDialog(alert, window, chosen, edit, check);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Without a window there is no parent to block, so the dialog blocks the whole application.
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // Deletion on close is deferred to the event loop, so the field and the checkbox still exist
    // when this runs.
    QObject::connect(dialog, &QDialog::finished, dialog, [chosen, edit, check, completion = std::move(completion)] {
        if (completion)
            completion({*chosen, edit->text(), check->isChecked()});
    });
    dialog->open();
}

void DialogPresenter::showSheet(const Alert &alert, QWidget *window, std::function<void(int)> completion)
{
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(alert, window, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Worked out now, because `alert` is a reference that may be gone by the time the box
    // finishes.
    const int cancel = cancelIndex(alert, buttons.size());
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, cancel, completion = std::move(completion)] {
        if (completion)
            completion(indexOfClicked(box, buttons, cancel));
    });
    box->open();
}

// Like showSheet, but the question is tied to `lifetime`: if that object is destroyed first, the
// box goes away and the completion is not called.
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
    // Both handlers need the connection's handle, which exists only once connect has returned, so
    // they share a slot that is filled afterwards.
    auto ending = std::make_shared<QMetaObject::Connection>();
    *ending = QObject::connect(lifetime, &QObject::destroyed, box, [box, ending] {
        QObject::disconnect(*ending);
        // Cut before the box is hidden, so that no completion can run on behalf of the object that
        // is going away.
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        // A message box without an escape button ignores close(); this ends it regardless.
        box->hide();
        box->deleteLater();
    });
    const int cancel = cancelIndex(alert, buttons.size());
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, ending, cancel, completion = std::move(completion)] {
        // Once the box is answered, the end of `lifetime` has nothing left to close.
        QObject::disconnect(*ending);
        if (completion)
            completion(indexOfClicked(box, buttons, cancel));
    });
    box->open();
}

void DialogPresenter::promptText(const TextPrompt &prompt, QWidget *window,
                                 std::function<void(std::optional<QString>)> completion)
{
    auto *dialog = new QInputDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(prompt.message);
    // Its text may name what the owner renames (a session's name, a host's): never markup, and
    // an "&" in it is a character, not the mark of the field's shortcut letter.
    QString question = prompt.informativeText.isEmpty() ? prompt.message : prompt.informativeText;
    // "R&D" is passed as "R&&D" and shows as "R&D".
    dialog->setLabelText(question.replace(QLatin1Char('&'), QStringLiteral("&&")));
    // QInputDialog gives no access to its label or field, so both are searched for among its
    // children; if one is not found, only its setting is skipped.
    if (auto *label = dialog->findChild<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    // An input dialog builds its layout when first measured.
    (void)dialog->sizeHint();
    // The layout built just above is vertical, so the width goes in as a strut.
    keepTitleWhole(dialog);
    dialog->setTextValue(prompt.text);
    dialog->setOkButtonText(prompt.confirmTitle);
    if (auto *edit = dialog->findChild<QLineEdit *>())
        edit->setPlaceholderText(prompt.placeholder);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int result) {
        // Accepting an emptied field gives an empty text, while cancelling gives nullopt, so a
        // completion can tell them apart.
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
        // An accepted dialog with no selection counts as cancelled, which also keeps first() off
        // an empty list.
        completion(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional<QString>(chosen.first())
                                                                    : std::nullopt);
    });
    dialog->open();
}

void DialogPresenter::chooseFiles(const FileChoice &choice, QWidget *window,
                                  std::function<void(std::optional<QStringList>)> completion)
{
    // Our own dialog, not the desktop's: only its list can hand over folders and files
    // chosen together.
    auto *dialog = new QFileDialog(window, choice.message, choice.startDirectory);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setLabelText(QFileDialog::Accept, choice.prompt);
    // Stays unset unless the replaced button handler below runs; the finished handler then prefers
    // it to the dialog's own selection.
    auto taken = std::make_shared<std::optional<QStringList>>();
    if (choice.allowFolders) {
        // A file dialog takes only files in this mode and opens a folder on "Attach": the
        // button takes whatever the list has selected instead.
        QDialogButtonBox *buttons = dialog->findChild<QDialogButtonBox *>();
        QAbstractItemView *list = dialog->findChild<QListView *>(QStringLiteral("listView"));
        QAbstractItemView *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        QPushButton *accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
        // The button is rewired only when all three widgets are found; otherwise the dialog keeps
        // its usual behaviour.
        if (accept && list && tree) {
            // Drops the dialog's own handler too, which would otherwise run beside the new one.
            accept->disconnect();
            QObject::connect(accept, &QPushButton::clicked, dialog, [dialog, list, tree, taken] {
                // The dialog has a list view and a detail view and shows one of them at a time;
                // the visible one holds what the user sees selected.
                QAbstractItemView *view = list->isVisible() ? list : tree;
                auto *model = qobject_cast<QFileSystemModel *>(dialog->findChild<QFileSystemModel *>());
                QStringList paths;
                if (view->selectionModel() && model) {
                    auto *proxy = qobject_cast<QAbstractProxyModel *>(view->model());
                    // selectedRows gives one index per row, so a file in the detail view is not
                    // added once per column.
                    for (const QModelIndex &index : view->selectionModel()->selectedRows()) {
                        // A view on a proxy model hands out the proxy's indexes, which the file
                        // system model cannot look up until they are mapped back.
                        const QModelIndex source = proxy ? proxy->mapToSource(index) : index;
                        paths << model->filePath(source);
                    }
                }
                // With nothing selected in the view, a name typed into the dialog may still count;
                // if that gives nothing either, the dialog stays open.
                if (paths.isEmpty())
                    paths = dialog->selectedFiles();
                if (paths.isEmpty())
                    return;
                *taken = paths;
                // Calling done directly avoids QFileDialog's accept, which would open a chosen
                // folder. The cast is needed because QFileDialog makes done protected.
                static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
            });
        }
    }
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, taken, completion = std::move(completion)](int result) {
                         if (!completion)
                             return;
                         if (result != QDialog::Accepted) {
                             completion(std::nullopt);
                             return;
                         }
                         const QStringList chosen = *taken ? **taken : dialog->selectedFiles();
                         // An empty selection is reported as nullopt, so a completion does not
                         // receive an empty list.
                         completion(chosen.isEmpty() ? std::nullopt : std::optional<QStringList>(chosen));
                     });
    dialog->open();
}

void DialogPresenter::setPlainTexts(QMessageBox *box, const QString &text, const QString &informativeText)
{
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informativeText);
    // setInformativeText creates this second label, so the search has to follow it; with an empty
    // text there may be none to find.
    if (auto *second = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        second->setTextFormat(Qt::PlainText);
}

DialogPresenter &DialogPresenter::shared()
{
    return ReplaceableShared<DialogPresenter>::get();
}

void DialogPresenter::setShared(DialogPresenter *replacement)
{
    ReplaceableShared<DialogPresenter>::set(replacement);
}
