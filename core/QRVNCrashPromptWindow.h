#pragma once
// The one small window that offers, after a launch that followed an unclean run, to send
// a report of that run: the owner sees exactly the text that would go, and nothing is sent
// without the click. Reused for the life of the process.

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class QRVNCrashPromptWindow : public QDialog
{
    Q_OBJECT
public:
    static QRVNCrashPromptWindow &shared();
    // The crash reporter's presenter: shared().present(message, context).
    static void presentShared(const QString &message, const QString &context);

    // Keeps the message, shows the context and brings the window forward. Main thread.
    void present(const QString &message, const QString &context);

    void sendClicked();
    void dismissClicked();

    QPlainTextEdit *contextView = nullptr;
    QPushButton *sendButton = nullptr;
    QPushButton *dontSendButton = nullptr;
    QLabel *statusLabel = nullptr;
    QString message;

private:
    QRVNCrashPromptWindow();
    void buildUI();
};
