#pragma once
// A project window's yes-or-no question on a crown's behalf: asked from a client thread,
// shown on the main thread over the window (or on its own when the window is hidden or
// gone), and answered exactly once. The window controller's confirmOrchestratorAction.

#include <QString>

class QWidget;

namespace OrchestratorConfirmation {
// Blocks the calling thread until the owner answers; true only for confirmTitle. On the
// main thread it answers false at once: waiting there would block the box it waits for.
bool ask(QWidget *window, const QString &title, const QString &message, const QString &confirmTitle);
}
