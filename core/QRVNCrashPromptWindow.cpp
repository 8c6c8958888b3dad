#include "QRVNCrashPromptWindow.h"

#include "FeedbackReport.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

QRVNCrashPromptWindow &QRVNCrashPromptWindow::shared()
{
    // Lives to the end of the process: closing only takes it off the screen.
    static QRVNCrashPromptWindow *window = new QRVNCrashPromptWindow;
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

    contextView = new QPlainTextEdit(this);
    contextView->setReadOnly(true);
    contextView->setFont(WindowText::monospaced(10));
    contextView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    contextView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    contextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    contextView->setFrameShape(QFrame::StyledPanel);
    contextView->document()->setDocumentMargin(6);
    // The window's own background would hide the field's edge; a panel surface shows it.
    QPalette palette = contextView->palette();
    palette.setColor(QPalette::Base, Theme::surface1());
    palette.setColor(QPalette::Text, Theme::text3());
    contextView->setPalette(palette);
    column->addWidget(contextView, 1);
    column->addSpacing(14);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    statusLabel = WindowText::label(QString(), WindowText::monospaced(11), Theme::text3(), this);
    // Beside the two buttons one line holds about forty characters: the failure text
    // wraps rather than losing its end.
    statusLabel->setWordWrap(true);
    statusLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    buttons->addWidget(statusLabel, 1);
    dontSendButton = new QPushButton(QStringLiteral("Don't Send"), this);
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
    statusLabel->clear();
    sendButton->setEnabled(true);
    if (const QScreen *screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    raise();
    activateWindow();
}

void QRVNCrashPromptWindow::sendClicked()
{
    sendButton->setEnabled(false);
    statusLabel->setText(QStringLiteral("Sending…"));
    QPointer<QRVNCrashPromptWindow> self(this);
    // The context exactly as shown.
    FeedbackReport::send(message, contextView->toPlainText(), [self](bool ok) {
        if (self)
            self->finishSending(ok);
    });
}

// Nothing is recorded: the next launch offers a report only after another unclean run.
void QRVNCrashPromptWindow::dismissClicked()
{
    close();
}

void QRVNCrashPromptWindow::finishSending(bool ok)
{
    if (!ok) {
        statusLabel->setText(QStringLiteral("Couldn't send — check your connection and try again."));
        sendButton->setEnabled(true);
        return;
    }
    statusLabel->setText(QStringLiteral("Thanks — report sent!"));
    QPointer<QRVNCrashPromptWindow> self(this);
    QTimer::singleShot(closeDelayMs, this, [self] {
        if (self)
            self->close();
    });
}

#include "moc_QRVNCrashPromptWindow.cpp"
