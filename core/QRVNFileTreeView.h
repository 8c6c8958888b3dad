#pragma once
// The upper pane of the right column: the project folder as an indented list, folders
// expanded by a click, files opened in a tab, and the entries created, renamed,
// duplicated, copied, revealed and moved to the Trash from context menus. Every refresh
// scans the project folder and each expanded folder on the thread pool; only the newest
// scan counts, and the list is redrawn only when the text signature of its rows changed.
// A host-mode window fills the same list from the host.

#include "FileTreeScan.h"

#include <QSet>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <optional>

class ClickableRow;
class FileTreeWatcher;
class FlippedStack;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class SessionManager;

class QRVNFileTreeView : public QWidget
{
    Q_OBJECT
public:
    using FileTreeRow = FileTreeScan::FileTreeRow;

    // The filter keys in the user defaults, shared by every window; anything but a
    // stored false reads as true.
    static constexpr QLatin1String hideHiddenKey{"filesHideHidden"};
    static constexpr QLatin1String hideLibrariesKey{"filesHideLibraries"};
    static bool hideHiddenFiles();
    static bool hideLibraries();

    explicit QRVNFileTreeView(QWidget *parent = nullptr);
    ~QRVNFileTreeView() override;

    // The path with a leading home folder written as "~".
    static QString abbreviateHome(const QString &path);
    static QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded,
                                           const FileTreeScan::Listing &list)
    {
        return FileTreeScan::scanFileTree(root, expanded, list);
    }
    static QList<FileTreeRow> scanFileTree(const QString &root, const QSet<QString> &expanded, bool hideHidden,
                                           bool hideLibraries)
    {
        return FileTreeScan::scanFileTree(root, expanded, hideHidden, hideLibraries);
    }
    // The name "Duplicate" gives an entry: "<stem> copy[ n].<extension>", the first free one.
    static QString duplicatePath(const QString &path);

    // Starts a scan and shows its rows when it is still the newest. Main thread only.
    void refresh();

    // The header's buttons and menus.
    void newFileClicked();
    void newFolderClicked();
    void toggleHideHidden();
    void toggleHideLibraries();
    QMenu *makeFilterMenu(QWidget *parent);
    QMenu *makeFilesRootMenu(QWidget *parent);
    // A row's menu; every item carries the row's path.
    QMenu *makeFileMenu(const QString &path, bool isDirectory, QWidget *parent);
    void fileRowClicked(ClickableRow *sender);

    // The row menu's items; each does nothing for a payload that is not a path.
    void newFileHere(const QVariant &path);
    void newFolderHere(const QVariant &path);
    void renameEntry(const QVariant &path);
    void duplicateEntry(const QVariant &path);
    void copyEntryPath(const QVariant &path);
    void revealEntry(const QVariant &path);
    void deleteEntry(const QVariant &path);

    // Asks for a name or relative path and creates it under `base`.
    void promptCreate(bool isDirectory, const QString &base);
    void createEntry(const QString &name, const QString &base, bool isDirectory);

    // What is drawn, for the window and its tests.
    FlippedStack *filesStack() const { return m_filesStack; }
    QScrollArea *filesScroll() const { return m_filesScroll; }
    QLabel *pathLabel() const { return m_pathLabel; }
    const QSet<QString> &expandedDirs() const { return m_expandedDirs; }
    std::optional<QString> lastFilesSig() const { return m_lastFilesSig; }
    const FileTreeWatcher *fileWatcher() const { return m_fileWatcher.get(); }

private:
    SessionManager *sessionManager() const;
    bool isOwnManager(const void *object) const;
    void buildUI();
    QPushButton *headerButton(const QString &symbol, const QString &tip, const QString &name, void (QRVNFileTreeView::*action)());
    void showFilesFilterMenu();
    void startFileWatcher(const std::optional<QString> &path);
    void applyFileRows(const QList<FileTreeRow> &rows, const std::optional<QString> &projectDir);
    // Scrolls back to m_scrollToKeep once the list's range reaches it.
    void keepScrollPlace();
    ClickableRow *makeFileRow(const FileTreeRow &row, bool isExpanded);
    void alert(const QString &message, const QString &informativeText);

    FlippedStack *m_filesStack = nullptr;
    QScrollArea *m_filesScroll = nullptr;
    QLabel *m_pathLabel = nullptr;
    QPushButton *m_filterButton = nullptr;
    // Folders enter and leave only by a click or by creating an entry below them; a folder
    // renamed, trashed, filtered out or under a collapsed one stays, so it comes back
    // expanded as it was.
    QSet<QString> m_expandedDirs;
    std::optional<QString> m_lastFilesSig;
    // Where the owner had scrolled before the rows were put in again, until the list's
    // range reaches it.
    std::optional<int> m_scrollToKeep;
    QString m_noticeText; // the notice shown in place of rows, empty while rows show
    // Taken by each refresh when it starts; a scan is applied only while its number is
    // still the latest.
    quint64 m_filesScanGeneration = 0;
    std::unique_ptr<FileTreeWatcher> m_fileWatcher;
};
