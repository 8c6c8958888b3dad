// File tabs: local files open in an editable editor, a host project's files read-only
// and read again when the host reports their folder changed. The visit order picks the
// next selection when the selected file tab closes.

#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "QRVNFileEditor.h"
#include "QRVNHiddenSessionsChip.h"
#include "QRVNTerminalPane.h"
#include "Remote/HostProjectLink.h"
#include "SessionManager.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace {
// openHostFile subscribes to this name, and hostFilesChanged filters what arrives under it.
const QString kHostWorkspaceDidChange = QStringLiteral("quorvane.hostWorkspaceDidChange");

// Works on the text alone, because host paths do not exist on this machine. "/a/b.txt" gives "/a",
// "/b.txt" gives "/", and "b.txt" gives an empty string. The same function feeds the watched
// folders and the comparison in hostFilesChanged, so both sides spell a folder alike.
QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// None unless the value is a list of strings (then every folder counts as changed).
std::optional<QStringList> stringList(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    // One item that is not a string rejects the whole list, so the caller reads every host file
    // again instead of missing one. An empty list is a valid answer and means no folder changed.
    QStringList list;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        list << item.toString();
    }
    return list;
}
}

void QRVNTerminalPane::updateHiddenChip()
{
    m_hiddenSessions->update();
}

void QRVNTerminalPane::showHiddenSessionsMenu()
{
    m_hiddenSessions->showMenu();
}

// The base size is 13 and the result stays between 8 and 40: a delta of 40 gives 53 and is cut to
// 40, a delta of -10 gives 3 and is raised to 8. The stored delta itself is left as it is.
double QRVNTerminalPane::editorFontSize() const
{
    return std::clamp(13 + m_editorFontDelta, 8.0, 40.0);
}

// There is one editor per path. Opening a path again only selects its tab, so unsaved edits in the
// existing editor are kept.
void QRVNTerminalPane::openFile(const QString &path)
{
    if (!m_fileEditors.contains(path)) {
        auto *editor = new QRVNFileEditor(path);
        const double size = editorFontSize();
        if (editor->fontSize != size) {
            editor->fontSize = size;
            editor->applyFontSize();
        }
        QPointer<QRVNTerminalPane> weak(this);
        editor->onDirtyChange = [weak] {
            if (weak)
                weak->rebuildTabs();
        };
        addFileEditor(path, editor);
    }
    selectFileTab(path);
}

// Host files share m_fileEditors with local ones, and the editor's read-only state is what tells
// them apart later. Without a host link nothing opens.
void QRVNTerminalPane::openHostFile(const QString &path)
{
    HostProjectLink *link = sessionManager()->hostLink();
    if (!link)
        return;
    if (!m_fileEditors.contains(path)) {
        auto *editor = new QRVNFileEditor(path, link->hostName());
        const double size = editorFontSize();
        if (editor->fontSize != size) {
            editor->fontSize = size;
            editor->applyFontSize();
        }
        // The editor goes in first: watchHostFileFolders collects its folders from m_fileEditors,
        // and the answer to loadHostFile looks the editor up there.
        addFileEditor(path, editor);
        watchHostFileFolders();
        loadHostFile(path);
        // Subscribed once per pane, with the first host file. A subscription per file would run
        // hostFilesChanged several times for one change.
        if (!m_observingHostFiles) {
            m_observingHostFiles = true;
            NotificationCenter::defaultCenter().addObserver(kHostWorkspaceDidChange, nullptr, this,
                                                            [this](const Notification &n) { hostFilesChanged(n); });
        }
    }
    selectFileTab(path);
}

// Sends the complete set each time, not a difference, so it must run after each change to the host
// tabs. Two files in one folder give one entry, and closing the last host file sends an empty set.
void QRVNTerminalPane::watchHostFileFolders()
{
    HostProjectLink *link = sessionManager()->hostLink();
    if (!link)
        return;
    QSet<QString> folders;
    for (auto it = m_fileEditors.cbegin(); it != m_fileEditors.cend(); ++it) {
        if (it.value()->isReadOnly())
            folders.insert(folderOf(it.key()));
    }
    link->workspace()->setFileTabFolders(folders);
}

void QRVNTerminalPane::selectFileTab(const QString &path)
{
    m_selectedFile = path;
    noteFileVisited(path);
    rebuildTabs();
    scrollActiveTabIntoView();
}

// Moves the path to the front without leaving a duplicate: visiting c in [a, b, c] gives [c, a,
// b].
void QRVNTerminalPane::noteFileVisited(const QString &path)
{
    m_fileMRU.removeAll(path);
    m_fileMRU.prepend(path);
}

// Each read takes a new number, and m_hostReads keeps the latest one per path. If reads 5 and 6
// are both out for a file, the answer to 5 is dropped even when it arrives last, so older content
// cannot replace newer. closeFile removes the entry, which drops late answers too.
void QRVNTerminalPane::loadHostFile(const QString &path)
{
    HostProjectLink *link = sessionManager()->hostLink();
    if (!link)
        return;
    QPointer<QRVNTerminalPane> weak(this);
    const quint64 asked = ++m_hostReadSerial;
    m_hostReads.insert(path, asked);
    auto done = [weak, path, asked](const HostWorkspaceMirror::ReadResult &result) {
        if (!weak || weak->m_hostReads.value(path) != asked)
            return;
        QRVNFileEditor *editor = weak->m_fileEditors.value(path);
        // A tab closed and opened again locally is not the one that asked.
        if (!editor || !editor->isReadOnly())
            return;
        if (result.content)
            editor->showHostContent(*result.content);
        else
            editor->showHostError(result.error ? result.error->localizedDescription() : QString());
    };
    if (m_hostFileReader)
        m_hostFileReader(link, path, std::move(done));
    else
        link->workspace()->readFile(path, std::move(done));
}

void QRVNTerminalPane::hostFilesChanged(const Notification &notification)
{
    // The subscription names no sender, so changes belonging to other windows' managers have to be
    // sorted out here.
    if (!notification.object || !SessionManager::isInstance(notification.object)
        || notification.object != sessionManager())
        return;
    const QVariant kind = notification.userInfo.value(QStringLiteral("kind"));
    if (kind.typeId() != QMetaType::QString || kind.toString() != QLatin1String("files"))
        return;
    const std::optional<QStringList> dirs = stringList(notification.userInfo.value(QStringLiteral("dirs")));
    const QStringList paths = m_openFiles;
    for (const QString &path : paths) {
        const QRVNFileEditor *editor = m_fileEditors.value(path);
        if (!editor || !editor->isReadOnly())
            continue;
        // The folder must match exactly: a change in "/p/src" reloads "/p/src/a.cpp" but not
        // "/p/src/x/b.cpp". Without a usable list every host tab is read again.
        if (!dirs || dirs->contains(folderOf(path)))
            loadHostFile(path);
    }
}

void QRVNTerminalPane::requestCloseFile(const QString &path)
{
    QRVNFileEditor *editor = m_fileEditors.value(path);
    if (!editor || !editor->isDirty()) {
        closeFile(path);
        return;
    }
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Close without saving?");
    alert.informativeText = QFileInfo(path).fileName() + QStringLiteral(" has unsaved changes.");
    alert.buttons = {QStringLiteral("Save"), QStringLiteral("Discard"), QStringLiteral("Cancel")};
    const int answer = DialogPresenter::shared().runAlert(alert, window());
    // The dialog ran an event loop: take the editor again.
    editor = m_fileEditors.value(path);
    // Answers follow the order of the buttons: 0 saves, 1 discards, and anything else leaves the
    // tab open. If the editor went away during the dialog there is nothing to save, and closeFile
    // clears what remains.
    if (answer == 0) {
        // A failed save keeps the tab and its edits; the editor has said why.
        if (editor && !editor->save())
            return;
        closeFile(path);
    } else if (answer == 1) {
        closeFile(path);
    }
}

void QRVNTerminalPane::closeFile(const QString &path)
{
    // Taken out of the map first, so watchHostFileFolders below no longer counts it. The callback
    // is cleared so a dying editor cannot rebuild the tabs, and deleteLater lets any event handler
    // of the editor still on the stack finish.
    if (QRVNFileEditor *editor = m_fileEditors.take(path)) {
        const bool hostFile = editor->isReadOnly();
        editor->onDirtyChange = nullptr;
        editor->hide();
        editor->setParent(nullptr);
        editor->deleteLater();
        if (hostFile)
            watchHostFileFolders();
    }
    m_hostReads.remove(path);
    const qsizetype index = m_openFiles.indexOf(path);
    // Noted before the path is removed, because nextFileSelection needs the position the tab used
    // to have.
    const std::optional<qsizetype> closedIndex = index >= 0 ? std::optional<qsizetype>(index) : std::nullopt;
    m_openFiles.removeAll(path);
    m_fileMRU.removeAll(path);
    if (m_selectedFile == path) {
        m_selectedFile = nextFileSelection(closedIndex, m_openFiles, m_fileMRU);
        if (m_selectedFile)
            noteFileVisited(*m_selectedFile);
    }
    rebuildTabs();
}

// Prefers the most recently visited file that is still open. Without one it takes the tab now
// standing at the closed position, or the last tab: closing b in [a, b, c] selects c, and closing
// c gives min(2, 1) = 1, which is b. No files left, or a path that was not among the tabs, gives
// no selection.
std::optional<QString> QRVNTerminalPane::nextFileSelection(std::optional<qsizetype> closedIndex,
                                                           const QStringList &openFiles, const QStringList &mru)
{
    for (const QString &path : mru) {
        if (openFiles.contains(path))
            return path;
    }
    if (!closedIndex || openFiles.isEmpty())
        return std::nullopt;
    return openFiles.at(std::min(*closedIndex, openFiles.size() - 1));
}
