#include "QRVNFeedbackWindow.h"

#include "FeedbackPanel.h"
#include "FeedbackReport.h"
#include "Theme.h"
#include "WindowText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

QRVNFeedbackWindow &QRVNFeedbackWindow::shared()
{
    // Lives to the end of the process: closing only takes it off the screen.
    static QRVNFeedbackWindow *window = new QRVNFeedbackWindow;
    return *window;
}

QRVNFeedbackWindow::QRVNFeedbackWindow()
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    setWindowTitle(QStringLiteral("Send Feedback"));
    setFixedSize(520, 560);
    WindowText::setBackground(this, Theme::bg());
    buildUI();
}

void QRVNFeedbackWindow::buildUI()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 14);
    column->setSpacing(0);

    column->addWidget(WindowText::label(QStringLiteral("What went wrong — or what would make Quorvane better?"),
                                        WindowText::monospaced(12, QFont::Medium), Theme::text1(), this));
    column->addSpacing(8);

    messageView = FeedbackPanel::textView(12, this);
    messageView->setFixedHeight(150);
    column->addWidget(messageView);
    column->addSpacing(14);

    includeContext = new QCheckBox(QStringLiteral("Include app context (shown below — sent as-is)"), this);
    includeContext->setFont(WindowText::monospaced(11));
    WindowText::setTextColour(includeContext, Theme::text1());
    includeContext->setChecked(true);
    connect(includeContext, &QCheckBox::toggled, this, &QRVNFeedbackWindow::toggleContext);
    column->addWidget(includeContext);
    column->addSpacing(8);

    contextView = FeedbackPanel::textView(10, this);
    contextView->setReadOnly(true);
    WindowText::setTextColour(contextView, Theme::text3());
    // Hiding the context keeps its space, so the buttons stay where the owner saw them.
    QSizePolicy keepSpace = contextView->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    contextView->setSizePolicy(keepSpace);
    column->addWidget(contextView, 1);
    column->addSpacing(14);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    statusLabel = FeedbackPanel::statusLabel(this);
    buttons->addWidget(statusLabel, 1);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    sendButton = new QPushButton(QStringLiteral("Send"), this);
    sendButton->setDefault(true);
    connect(cancelButton, &QPushButton::clicked, this, &QRVNFeedbackWindow::cancelClicked);
    connect(sendButton, &QPushButton::clicked, this, &QRVNFeedbackWindow::sendClicked);
    buttons->addWidget(cancelButton);
    buttons->addWidget(sendButton);
    column->addLayout(buttons);
    WindowText::cancelOnEscape(this, [this] { cancelClicked(); });
}

void QRVNFeedbackWindow::present(SessionManager *sessionManager)
{
    ++m_opening;
    snapshotText = FeedbackReport::collectSnapshot(sessionManager);
    contextView->setPlainText(snapshotText);
    statusLabel->clear();
    sendButton->setEnabled(true);
    FeedbackPanel::showCentred(this);
    messageView->setFocus();
}

void QRVNFeedbackWindow::toggleContext()
{
    contextView->setVisible(includeContext->isChecked());
}

void QRVNFeedbackWindow::sendClicked()
{
    const QString message = messageView->toPlainText().trimmed();
    if (message.isEmpty()) {
        statusLabel->setText(QStringLiteral("Write a message first."));
        return;
    }
    // Closed while sending, the window still takes the answer; opened again since, the
    // owner may be writing anew, and a late answer would empty that and close the window.
    // An opening that still shows the message sent is the same as the one that sent it:
    // left there, the owner would send it a second time.
    FeedbackPanel::send(this, statusLabel, sendButton, message, includeContext->isChecked() ? snapshotText : QString(),
                        QStringLiteral("Thanks — feedback sent!"), [this] { messageView->clear(); },
                        [this, opening = m_opening, message]() mutable {
                            if (m_opening != opening && messageView->toPlainText().trimmed() == message)
                                opening = m_opening;
                            return m_opening == opening;
                        });
}

// Nothing is reset: the next opening replaces the context and clears the status, and an
// unsent message waits there.
void QRVNFeedbackWindow::cancelClicked()
{
    close();
}

#include "moc_QRVNFeedbackWindow.cpp"
