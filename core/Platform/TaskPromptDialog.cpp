// The task prompt's dialog: a plain-text task box, a branch field and the agent pop-up.
#include "Platform/DialogPresenter.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int fieldWidth = 340;

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}
}

void DialogPresenter::promptTask(const TaskPrompt &prompt, QWidget *window,
                                 std::function<void(std::optional<TaskAnswer>)> completion)
{
    auto *dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setWindowTitle(prompt.message);

    auto *task = new QPlainTextEdit(dialog);
    QFont taskFont = task->font();
    taskFont.setPointSizeF(12);
    task->setFont(taskFont);
    task->setFixedSize(fieldWidth, 72);
    task->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *branch = new QLineEdit(dialog);
    branch->setPlaceholderText(QStringLiteral("auto from task"));
    branch->setFixedWidth(fieldWidth);
    auto *agents = new QComboBox(dialog);
    agents->addItems(prompt.agents);
    agents->setFixedWidth(fieldWidth);
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(prompt.informativeText, dialog);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    layout->setSpacing(4);
    layout->addWidget(caption(QStringLiteral("Task"), dialog));
    layout->addWidget(task);
    layout->addSpacing(10);
    layout->addWidget(caption(QStringLiteral("Branch"), dialog));
    layout->addWidget(branch);
    layout->addSpacing(10);
    layout->addWidget(caption(QStringLiteral("Agent"), dialog));
    layout->addWidget(agents);
    layout->addWidget(buttons);

    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, task, branch, agents, completion = std::move(completion)](int result) {
                         if (!completion)
                             return;
                         if (result != QDialog::Accepted) {
                             completion(std::nullopt);
                             return;
                         }
                         completion(TaskAnswer{task->toPlainText(), branch->text(), agents->currentIndex()});
                     });
    dialog->open();
    task->setFocus(Qt::OtherFocusReason);
}
