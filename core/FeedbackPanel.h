#pragma once
// What the feedback window and the crash report window share: their monospaced text
// fields, and the round trip of their send button through the feedback endpoint.

#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace FeedbackPanel {
// A wrapping monospaced field on a panel surface, so its edge shows on the window's
// background.
QPlainTextEdit *textView(int pixelSize, QWidget *parent);

// The status at the head of the button row. Beside two buttons one line holds about
// forty characters, fewer than the failure text has: it wraps rather than losing its end,
// and takes the row's spare width.
QLabel *statusLabel(QWidget *parent);

// Sends: the button goes off and the status reads "Sending…"; a failure says so and
// gives the button back for another try; a success shows `thanks`, calls `onSent` and
// closes the window 0.9 s later. An answer after the window is gone, or when `current`
// says the window shows another opening now, does nothing; nor does the close, when the
// window was opened anew in the meantime.
void send(QWidget *window, QLabel *status, QPushButton *button, const QString &message, const QString &context,
          const QString &thanks, std::function<void()> onSent = {}, std::function<bool()> current = {});

// Centres the window on the primary screen, shows it and brings it forward.
void showCentred(QWidget *window);

inline constexpr int closeDelayMs = 900;
}
