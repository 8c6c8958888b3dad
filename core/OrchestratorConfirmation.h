#pragma once
// A project window's yes-or-no question on a crown's behalf: asked from a client thread,
// shown on the main thread over the window (or on its own when the window is hidden or
// gone), and answered exactly once. The window controller's confirmOrchestratorAction.

#include <QPointer>
#include <QString>
#include <QWidget>

namespace OrchestratorConfirmation {
// Blocks the calling thread until the owner answers; true only for confirmTitle. On the
// main thread it answers false at once: waiting there would block the box it waits for.
// The window is held weakly from the caller's side on: it may close before the box shows.
bool ask(const QPointer<QWidget> &window, const QString &title, const QString &message, const QString &confirmTitle);
}
