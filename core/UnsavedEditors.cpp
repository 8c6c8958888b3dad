#include "UnsavedEditors.h"

#include "Diagnostics/Diag.h"
#include "Platform/DialogPresenter.h"
#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"

UnsavedEditors::EditorList UnsavedEditors::dirtyIn(const QList<QRVNTerminalPane *> &panes)
{
    EditorList dirty;
    for (const QRVNTerminalPane *pane : panes) {
        for (const QString &path : pane->openFiles()) {
            QRVNFileEditor *editor = pane->fileEditors().value(path);
            if (editor && editor->isDirty())
                dirty << editor;
        }
    }
    return dirty;
}

bool UnsavedEditors::ask(const EditorList &dirty, const QString &doing, QWidget *over)
{
    if (dirty.isEmpty())
        return true;
    DialogPresenter::Alert alert;
    alert.message = dirty.size() == 1
                        ? QStringLiteral("Save changes to 1 file before %1?").arg(doing)
                        : QStringLiteral("Save changes to %1 files before %2?").arg(dirty.size()).arg(doing);
    alert.informativeText = QStringLiteral("Your changes will be lost if you don't save them.");
    alert.buttons = {QStringLiteral("Save All"), QStringLiteral("Discard"), QStringLiteral("Cancel")};
    switch (DialogPresenter::shared().runAlert(alert, over)) {
    case 0: {
        bool saved = true;
        // The dialog ran an event loop: an editor may have gone, and only the dirty ones need writing.
        for (const QPointer<QRVNFileEditor> &editor : dirty) {
            if (editor && editor->isDirty())
                saved = editor->save() && saved;
        }
        return saved;
    }
    case 1:
        return true;
    default:
        return false;
    }
}

void UnsavedEditors::saveUnasked(const EditorList &dirty)
{
    for (const QPointer<QRVNFileEditor> &editor : dirty) {
        if (editor && editor->isDirty() && !editor->writeBack())
            Diag::log(DiagLevel::error, QStringLiteral("unsaved_file_lost"), QStringLiteral("Editor"),
                      QStringLiteral("A file tab could not be saved while quitting"),
                      {{QStringLiteral("path"), editor->path()}});
    }
}
