#pragma once
// A dialog presenter for tests: records every text it is asked to show and answers from
// a script (button indices, prompt texts, folders) in order, at once and without a window.

#include "Platform/DialogPresenter.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>

class ScriptedDialogPresenter : public DialogPresenter
{
public:
    std::deque<int> buttons;                     // next alert or sheet answer; 0 when empty
    std::deque<std::optional<QString>> answers;  // next prompt or folder answer; none when empty
    QStringList shown;                           // every text, in the order shown
    QList<Alert> alerts;                         // every alert and sheet, in the order shown
    std::deque<std::optional<TaskAnswer>> tasks; // next task prompt answer; none when empty
    QList<TaskPrompt> taskPrompts;               // every task prompt, in the order shown
    std::deque<QString> fieldTexts;              // what the next alert's text field holds; unchanged when empty
    std::deque<bool> checks;                     // whether the next alert's checkbox ends ticked; unchanged when empty
    // With holdSheets, sheets shown while a lifetime object lives wait in `held` until
    // the test answers them; a sheet whose lifetime ended answers nothing, as on screen.
    struct HeldSheet
    {
        Alert alert;
        QPointer<QObject> lifetime;
        std::function<void(int)> completion;
    };
    bool holdSheets = false;
    QList<HeldSheet> held;
    // With holdFieldSheets, sheets with a text field wait in `heldFields` until answered.
    struct HeldFieldSheet
    {
        Alert alert;
        std::function<void(const FieldAnswer &)> completion;
    };
    bool holdFieldSheets = false;
    QList<HeldFieldSheet> heldFields;

    std::deque<std::optional<QStringList>> files; // next file choice; none when empty
    QList<FileChoice> fileChoices;                // every file chooser, in the order shown

    ScriptedDialogPresenter() { DialogPresenter::setShared(this); }
    ~ScriptedDialogPresenter() override { DialogPresenter::setShared(nullptr); }

    int runAlert(const Alert &alert, QWidget *) override
    {
        record(alert);
        return nextButton();
    }
    FieldAnswer runFieldAlert(const Alert &alert, QWidget *) override
    {
        record(alert);
        FieldAnswer answer{nextButton(), alert.field ? alert.field->text : QString(),
                           alert.checkbox && alert.checkbox->checked};
        if (!fieldTexts.empty()) {
            answer.text = fieldTexts.front();
            fieldTexts.pop_front();
        }
        if (!checks.empty()) {
            answer.checked = checks.front();
            checks.pop_front();
        }
        return answer;
    }
    void showFieldSheet(const Alert &alert, QWidget *window, std::function<void(const FieldAnswer &)> completion) override
    {
        if (holdFieldSheets) {
            record(alert);
            heldFields << HeldFieldSheet{alert, std::move(completion)};
            return;
        }
        const FieldAnswer answer = runFieldAlert(alert, window);
        if (completion)
            completion(answer);
    }
    void answerHeldField(qsizetype index, int button, const QString &text)
    {
        HeldFieldSheet sheet = heldFields.takeAt(index);
        if (sheet.completion)
            sheet.completion({button, text, sheet.alert.checkbox && sheet.alert.checkbox->checked});
    }
    void showSheet(const Alert &alert, QWidget *, std::function<void(int)> completion) override
    {
        record(alert);
        if (completion)
            completion(nextButton());
    }
    void showSheetWhile(const Alert &alert, QWidget *, QObject *lifetime, std::function<void(int)> completion) override
    {
        record(alert);
        if (holdSheets) {
            held << HeldSheet{alert, lifetime, std::move(completion)};
            return;
        }
        if (completion)
            completion(nextButton());
    }
    // Answers the held sheet at `index`; false when it had already ended unanswered.
    bool answerHeld(qsizetype index, int button)
    {
        HeldSheet sheet = held.takeAt(index);
        if (!sheet.lifetime)
            return false;
        if (sheet.completion)
            sheet.completion(button);
        return true;
    }
    void promptText(const TextPrompt &prompt, QWidget *, std::function<void(std::optional<QString>)> completion) override
    {
        shown << prompt.message << prompt.informativeText;
        if (completion)
            completion(nextAnswer());
    }
    void promptTask(const TaskPrompt &prompt, QWidget *, std::function<void(std::optional<TaskAnswer>)> completion) override
    {
        taskPrompts << prompt;
        shown << prompt.message << prompt.informativeText;
        std::optional<TaskAnswer> answer;
        if (!tasks.empty()) {
            answer = tasks.front();
            tasks.pop_front();
        }
        if (completion)
            completion(answer);
    }
    void chooseFiles(const FileChoice &choice, QWidget *, std::function<void(std::optional<QStringList>)> completion) override
    {
        fileChoices << choice;
        shown << choice.message;
        std::optional<QStringList> answer;
        if (!files.empty()) {
            answer = files.front();
            files.pop_front();
        }
        if (completion)
            completion(answer);
    }
    void chooseFolder(const QString &title, const QString &, QWidget *,
                      std::function<void(std::optional<QString>)> completion) override
    {
        shown << title;
        if (completion)
            completion(nextAnswer());
    }

private:
    void record(const Alert &alert)
    {
        alerts << alert;
        shown << alert.message << alert.informativeText;
        shown += alert.buttons;
    }
    int nextButton()
    {
        if (buttons.empty())
            return 0;
        const int answer = buttons.front();
        buttons.pop_front();
        return answer;
    }
    std::optional<QString> nextAnswer()
    {
        if (answers.empty())
            return std::nullopt;
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }
};
