#pragma once
// Alerts, text prompts and the folder chooser that windows show. Confirmations run
// application-modal and return the chosen button; sheets are window-modal and answer
// through a completion. Tests replace the shared presenter with a scripted one that
// records every text and answers from a script.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QMessageBox;
class QObject;
class QWidget;

class DialogPresenter
{
public:
    enum class Style { informational, warning, critical };
    struct Alert
    {
        QString message;
        QString informativeText;
        QStringList buttons; // first is the default; none gives one "OK"
        Style style = Style::warning;
        int destructiveButton = -1; // the index of the button that destroys something, if any
        int cancelButton = -1;      // what Escape or closing answers; -1: "Cancel", else the last button
        // A text field under the informative text; only runFieldAlert shows it.
        struct TextField
        {
            QString text;
            QString placeholder;
            int width = 380;
            int height = 24;
        };
        std::optional<TextField> field;
        // A checkbox under the informative text; only the field alerts and sheets show it.
        struct CheckBox
        {
            QString title;
            bool checked = false;
        };
        std::optional<CheckBox> checkbox;
    };
    // The button pressed, what the alert's text field held and whether its checkbox was
    // ticked when it closed.
    struct FieldAnswer
    {
        int button = 0;
        QString text;
        bool checked = false;
    };
    struct TextPrompt
    {
        QString message;
        QString informativeText;
        QString text;        // the field's starting text
        QString placeholder;
        QString confirmTitle = QStringLiteral("OK");
    };
    // A described task, an optional branch and one agent of a list.
    struct TaskPrompt
    {
        QString message;
        QString informativeText;
        QStringList agents; // display names; the first is selected
    };
    struct TaskAnswer
    {
        QString task;
        QString branch;
        int agentIndex = 0; // -1 when none was selected
    };

    // Files (and, when allowed, folders) to pick several at once.
    struct FileChoice
    {
        QString prompt;  // the accepting button
        QString message; // shown above the list
        QString startDirectory;
        bool allowFolders = true;
    };

    virtual ~DialogPresenter();

    // Application-modal: the index of the button pressed, 0 for the first.
    virtual int runAlert(const Alert &alert, QWidget *over = nullptr);
    // runAlert for an alert with a text field.
    virtual FieldAnswer runFieldAlert(const Alert &alert, QWidget *over = nullptr);
    // runFieldAlert as a sheet: window-modal on `window`; the completion gets the button
    // pressed and the field's text.
    virtual void showFieldSheet(const Alert &alert, QWidget *window, std::function<void(const FieldAnswer &)> completion);
    // Window-modal on `window` (modal without one); the completion gets the button index.
    virtual void showSheet(const Alert &alert, QWidget *window, std::function<void(int)> completion);
    // As showSheet; destroying `lifetime` ends the sheet without an answer (the completion
    // is not called), for a question that something else settled meanwhile.
    virtual void showSheetWhile(const Alert &alert, QWidget *window, QObject *lifetime,
                                std::function<void(int)> completion);
    // The confirmed text, or none when cancelled.
    virtual void promptText(const TextPrompt &prompt, QWidget *window,
                            std::function<void(std::optional<QString>)> completion);
    // Window-modal; none when cancelled.
    virtual void promptTask(const TaskPrompt &prompt, QWidget *window,
                            std::function<void(std::optional<TaskAnswer>)> completion);
    // A folder, or none when cancelled.
    virtual void chooseFolder(const QString &title, const QString &startDirectory, QWidget *window,
                              std::function<void(std::optional<QString>)> completion);

    // Window-modal on `window`; the chosen paths, or none when cancelled.
    virtual void chooseFiles(const FileChoice &choice, QWidget *window,
                             std::function<void(std::optional<QStringList>)> completion);

    // Both texts of a message box as typed. The box's format reaches its first text only;
    // the second, often another program's, a host's or an agent's words, would be guessed
    // to be markup, links and all.
    static void setPlainTexts(QMessageBox *box, const QString &text, const QString &informativeText);

    static DialogPresenter &shared();
    static void setShared(DialogPresenter *replacement);
};
