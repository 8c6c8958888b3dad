#pragma once
// A file tab's editor: a local file, editable and saved back in the encoding and line
// endings it was read with, or a host's file, read-only, filled in when the host answers.
// Beside the text: line numbers, colours by the file's language and a find bar. Content
// it could not read faithfully is never editable: a notice stands in its place.

#include "FileEditorText.h"
#include "Remote/HostWorkspaceMirror.h"

#include <QHash>
#include <QList>
#include <QTextBlock>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class FileEditorHighlighter;
class LineNumberGutter;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QToolButton;
namespace QRVNSyntaxHighlighter {
struct Run;
}

class QRVNFileEditor : public QWidget
{
public:
    explicit QRVNFileEditor(const QString &path, QWidget *parent = nullptr);
    QRVNFileEditor(const QString &hostPath, const QString &hostName, QWidget *parent = nullptr);
    ~QRVNFileEditor() override;

    double fontSize = 13; // points; applyFontSize() puts a new value into effect
    void applyFontSize();
    QPlainTextEdit *textView() const { return m_text; }
    LineNumberGutter *gutter() const { return m_gutter; }
    FileEditorHighlighter *highlighter() const { return m_highlighter; }
    bool isDirty() const { return m_dirty; }
    bool isReadOnly() const { return m_readOnly; } // a host preview
    bool isLoading() const { return m_loading; }
    bool loadFailed() const { return m_loadFailed; } // a notice stands in for the content
    // The line shown above text that is shown but may not be saved; empty when none.
    QString readOnlyNotice() const;
    std::function<void()> onDirtyChange;

    // Writes the text back; asks first when the file changed or went away on disk since
    // it was read; on failure shows "Couldn't save file" and returns false.
    bool save();
    // The same write with nothing asked or shown, for when no one is there to answer. A
    // file that changed or went away on disk since it was read is not written over: the
    // edits go to `recoveryPath` instead (created there), which is then returned.
    bool writeBack(const QString &recoveryPath = QString());
    // The edits written to `recoveryPath` (created there) whatever became of the file; the
    // editor keeps them as unsaved. True when they were written.
    bool keepAside(const QString &recoveryPath) const;
    // Whether the file on disk is no longer the one read or last written (changed or gone).
    bool changedOnDisk() const;
    // The bar over the text that tells the file changed on disk while it held edits.
    QWidget *diskChangeBar() const { return m_diskBar; }
    QLabel *diskChangeLabel() const { return m_diskLabel; }
    // "Reload" and "Keep mine" of that bar.
    void reloadFromDisk();
    void keepMine();
    // Looks at the file on disk now: an unedited editor reloads a changed file, an edited
    // one shows the bar. The file watcher calls it; so may anyone who knows of a change.
    void checkDisk();
    const QString &path() const { return m_path; }
    void showHostContent(const HostWorkspaceMirror::FileContent &content);
    void showHostError(const QString &error);

    // The find bar.
    struct Match
    {
        qsizetype start = 0;
        qsizetype length = 0;
        bool operator==(const Match &other) const = default;
    };
    void showSearch();
    void hideSearch();
    void searchNext();
    void searchPrev();
    bool searchVisible() const { return m_searchVisible; }
    const QList<Match> &searchMatches() const { return m_searchMatches; }
    int currentMatch() const { return m_currentMatch; }
    QLineEdit *searchField() const { return m_searchField; }
    QLabel *matchCountLabel() const { return m_matchCount; }
    QWidget *searchBar() const { return m_searchBar; }

    // Colouring: the whole text at once, and the pass that follows edits and scrolling.
    void rehighlight();
    void rehighlightVisible();
    bool rehighlightPending() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QRVNFileEditor(QWidget *parent, const QString &path, bool readOnly);
    void buildSearchBar();
    // A reload keeps the old text in view and the caret and scroll place.
    void startLoad(bool reload = false);
    void finishLoad(quint64 generation, const FileEditorText::Loaded &loaded,
                    const QList<QRVNSyntaxHighlighter::Run> &runs);
    void showNotice(const QString &text);
    void showText(const QString &text);
    void updateEditable();
    void buildDiskBar();
    void watchFile();
    // Watches the file and its folder, or the nearest folder above while that is gone.
    void rewatch();
    void refreshGutter();
    void setDirty(bool dirty);
    void textDidChange();
    void viewScrolled();
    void scheduleRehighlight();
    void applyVisibleColours();
    // The first and last lines in view, partly shown ones included.
    std::pair<QTextBlock, QTextBlock> visibleBlocks() const;
    bool canSave() const;
    bool write(QString *error);
    std::optional<QByteArray> encodedText() const;
    QString documentText() const;
    void performSearch();
    void reapplySearchHighlights();
    void scrollToMatch(int index);
    void updateCount();

    QString m_path;
    QPlainTextEdit *m_text = nullptr;
    LineNumberGutter *m_gutter = nullptr;
    FileEditorHighlighter *m_highlighter = nullptr;
    QLabel *m_notice = nullptr;
    QWidget *m_searchBar = nullptr;
    QLineEdit *m_searchField = nullptr;
    QLabel *m_matchCount = nullptr;
    QTimer *m_rehighlightWork = nullptr;
    bool m_searchVisible = false;
    QList<Match> m_searchMatches;
    int m_currentMatch = -1;
    bool m_readOnly = false;
    bool m_loading = false;
    bool m_loadFailed = false;
    bool m_dirty = false;
    bool m_replacing = false; // the editor itself is replacing the text: not an edit
    quint64 m_loadGeneration = 0;
    double m_appliedFontSize = 0;
    FileEditorText::Encoding m_encoding = FileEditorText::Encoding::utf8;
    FileEditorText::LineEnding m_ending = FileEditorText::LineEnding::lf;
    bool m_breaksKept = true;
    bool m_mixedEndings = false; // each block's user state holds its own line ending
    QWidget *m_diskBar = nullptr;
    QLabel *m_diskLabel = nullptr;
    class QFileSystemWatcher *m_watcher = nullptr;
    QHash<QString, FileEditorText::Stamp> m_watched; // what each watched path named when watched
    struct Place
    {
        int cursor = 0;
        int scroll = 0;
    };
    std::optional<Place> m_place; // where a reload puts the caret and the view back
    int m_lineCount = 1; // blocks, to tell an edit that changes the line count
    int m_revision = 0;  // the document's revision at the last edit seen
    std::optional<FileEditorText::Stamp> m_stamp; // what was read or last written
    QString m_realPath;                            // where the path led when it was read
    QString m_realFolder;                          // and where its folder led
};
