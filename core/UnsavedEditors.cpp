#include "UnsavedEditors.h"

#include "Diagnostics/Diag.h"
#include "ProductIdentity.h"
#include "Platform/DialogPresenter.h"
#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

QString UnsavedEditors::recoveryPath(const QString &path)
{
    const QString dir = ProductIdentity::current().configDirPath() + QStringLiteral("/unsaved");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir + QLatin1Char('/') + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))
           + QLatin1Char('-') + QFileInfo(path).fileName();
}

void UnsavedEditors::saveUnasked(const EditorList &dirty)
{
    for (const QPointer<QRVNFileEditor> &editor : dirty) {
        if (!editor || !editor->isDirty())
            continue;
        // A file another program changed since it was read keeps that program's version;
        // the edits are put aside, where the owner can find them.
        const bool changed = editor->changedOnDisk();
        if (!changed && editor->writeBack())
            continue;
        // So are edits the file could not take (its disk full, its folder closed to
        // writing): the process is about to end, and with it the only copy of them.
        const QString recovery = recoveryPath(editor->path());
        if (!editor->keepAside(recovery)) {
            Diag::log(DiagLevel::error, QStringLiteral("unsaved_file_lost"), QStringLiteral("Editor"),
                      QStringLiteral("A file tab could not be saved while quitting"),
                      {{QStringLiteral("path"), editor->path()}});
        } else {
            Diag::log(DiagLevel::warning, QStringLiteral("unsaved_file_put_aside"), QStringLiteral("Editor"),
                      changed ? QStringLiteral("A file tab's edits were kept beside a file that changed on disk")
                              : QStringLiteral("A file tab's edits could not be written to their file and were kept beside"),
                      {{QStringLiteral("path"), editor->path()}, {QStringLiteral("copy"), recovery}});
        }
    }
}
