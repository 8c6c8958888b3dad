/*
 * Shows a crash report in one reused dialog, with a button that sends it and one that closes the
 * window. presentShared() leads to present(), which stores the message, fills the text view and
 * resets the controls left over from an earlier showing. sendClicked() then hands the stored
 * message and the view's text to FeedbackPanel, so both come from the latest present().
 */
#include "QRVNCrashPromptWindow.h"

#include "FeedbackPanel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

QRVNCrashPromptWindow &QRVNCrashPromptWindow::shared()
{
    // Lives to the end of the process: closing only takes it off the screen.
    static QRVNCrashPromptWindow *window = new QRVNCrashPromptWindow;
    // The pointer is kept for good, so the dialog must not be given Qt::WA_DeleteOnClose: the next
    // call would return a destroyed window.
    return *window;
}

void QRVNCrashPromptWindow::presentShared(const QString &message, const QString &context)
{
    shared().present(message, context);
}

QRVNCrashPromptWindow::QRVNCrashPromptWindow()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    setWindowTitle(QStringLiteral("Crash Report"));
    setFixedSize(520, 420);
    setSizeGripEnabled(false);
    WindowText::setBackground(this, Theme::bg());
    buildUI();
}

void QRVNCrashPromptWindow::buildUI()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 14);
    column->setSpacing(0);

    QLabel *intro = WindowText::label(QStringLiteral("It looks like the previous Quorvane run ended unexpectedly.\n"
                                                     "Send this report to the developer? Only what's shown below is sent."),
                                      WindowText::monospaced(12, QFont::Medium), Theme::text1(), this);
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(12);

    contextView = FeedbackPanel::textView(10, this);
    // Read-only matters for more than looks: sendClicked() reads the text back from this view, so
    // it has to stay what present() put there.
    contextView->setReadOnly(true);
    WindowText::setTextColour(contextView, Theme::text3());
    column->addWidget(contextView, 1);
    column->addSpacing(14);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    statusLabel = FeedbackPanel::statusLabel(this);
    buttons->addWidget(statusLabel, 1);
    dontSendButton = new QPushButton(QStringLiteral("Don't Send"), this);
    // Push buttons in a dialog are auto-default, so this one would take over Return once it had
    // the focus.
    dontSendButton->setAutoDefault(false);
    sendButton = new QPushButton(QStringLiteral("Send Report"), this);
    sendButton->setDefault(true); // Return
    connect(dontSendButton, &QPushButton::clicked, this, &QRVNCrashPromptWindow::dismissClicked);
    connect(sendButton, &QPushButton::clicked, this, &QRVNCrashPromptWindow::sendClicked);
    buttons->addWidget(dontSendButton);
    buttons->addWidget(sendButton);
    column->addLayout(buttons);
}

void QRVNCrashPromptWindow::present(const QString &newMessage, const QString &context)
{
    message = newMessage;
    contextView->setPlainText(context);
    // FeedbackPanel::send() is given both the label and the button, so both return to their
    // starting state before the window is shown again.
    statusLabel->clear();
    sendButton->setEnabled(true);
    FeedbackPanel::showCentred(this);
}

void QRVNCrashPromptWindow::sendClicked()
{
    // The context exactly as shown.
    FeedbackPanel::send(this, statusLabel, sendButton, message, contextView->toPlainText(),
                        QStringLiteral("Thanks — report sent!"));
}

// Nothing is recorded: the next launch offers a report only after another unclean run.
void QRVNCrashPromptWindow::dismissClicked()
{
    close();
}

#include "moc_QRVNCrashPromptWindow.cpp"
