/*
 * Builds the shared widgets and carries one send from the button press to the delayed close. The
 * answer and the close each check again that the window exists and still shows the opening that
 * began the send. The label and the button are held as plain pointers and guarded only through the
 * window, so they have to live as long as it does.
 */
#include "FeedbackPanel.h"

#include "FeedbackReport.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace FeedbackPanel {

QPlainTextEdit *textView(int pixelSize, QWidget *parent)
{
    auto *view = new QPlainTextEdit(parent);
    view->setFont(WindowText::monospaced(pixelSize));
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setFrameShape(QFrame::StyledPanel);
    view->document()->setDocumentMargin(6);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Theme::surface1());
    palette.setColor(QPalette::Text, Theme::text1());
    view->setPalette(palette);
    return view;
}

QLabel *statusLabel(QWidget *parent)
{
    QLabel *label = WindowText::label(QString(), WindowText::monospaced(11), Theme::text3(), parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

void send(QWidget *window, QLabel *status, QPushButton *button, const QString &message, const QString &context,
          const QString &thanks, std::function<void()> onSent, std::function<bool()> current)
{
    // Turned off before the request starts, so a second click cannot send the same report twice;
    // after a success it stays off.
    button->setEnabled(false);
    status->setText(QStringLiteral("Sending…"));
    QPointer<QWidget> guard(window);
    FeedbackReport::send(message, context, [guard, status, button, thanks, onSent = std::move(onSent),
                                            current = std::move(current)](bool ok) {
        if (!guard || (current && !current()))
            return;
        if (!ok) {
            status->setText(QStringLiteral("Couldn't send — check your connection and try again."));
            button->setEnabled(true);
            return;
        }
        status->setText(thanks);
        if (onSent)
            onSent();
        // The window is also the timer's context, so destroying it cancels the close.
        QTimer::singleShot(closeDelayMs, guard, [guard, current] {
            if (guard && (!current || current()))
                guard->close();
        });
    });
}

void showCentred(QWidget *window)
{
    // The available geometry leaves out space the desktop reserves, such as a task bar. With no
    // screen reported, the window is shown where it is.
    if (const QScreen *screen = QApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
}
}
