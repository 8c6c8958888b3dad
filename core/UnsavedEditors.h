#pragma once
// File tabs whose edits are not written yet, and the one question about them before a
// window closes or the application quits.

#include <QList>
#include <QPointer>
#include <QString>

class QRVNFileEditor;
class QRVNTerminalPane;
class QWidget;

namespace UnsavedEditors {
using EditorList = QList<QPointer<QRVNFileEditor>>;

// The dirty editors of the panes, in pane order then tab order.
EditorList dirtyIn(const QList<QRVNTerminalPane *> &panes);
// Asks once, before `doing` ("closing", "quitting"): "Save All" saves every one, "Discard"
// leaves them, "Cancel" stops. True when the caller may go on; a file that could not be
// saved stops it, since its edits live only in its editor.
bool ask(const EditorList &dirty, const QString &doing, QWidget *over);
// Where no one can answer: every one is saved as "Save All" would, except over a file that
// changed on disk since it was read: those edits go to recoveryPath() instead, as do those
// whose file could not be written. A failure is only logged, so nothing waits on a dialog.
void saveUnasked(const EditorList &dirty);
// A new file in the configuration directory's "unsaved" folder for edits of `path`.
QString recoveryPath(const QString &path);
}
