#include "QRVNFileEditor.h"

#include "FileEditorHighlighter.h"
#include "LineNumberGutter.h"
#include "Platform/AtomicFile.h"
#include "Platform/DialogPresenter.h"
#include "QRVNSyntaxHighlighter.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPushButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>

namespace {
constexpr int kGutterWidth = 44;
constexpr int kRehighlightDelayMs = 400;
// Longer texts get only their visible lines coloured after an edit.
constexpr qsizetype kWholeTextColouring = 262144;
}

QRVNFileEditor::QRVNFileEditor(QWidget *parent, const QString &path, bool readOnly)
    : QWidget(parent), m_path(path), m_readOnly(readOnly)
{
    setAutoFillBackground(true);
    WindowText::setBackground(this, Theme::bg());

    m_text = new QPlainTextEdit(this);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setUndoRedoEnabled(true);
    m_text->document()->setDocumentMargin(6);
    WindowText::setBackground(m_text, Theme::bg());
    WindowText::setTextColour(m_text, Theme::text1());
    m_highlighter = new FileEditorHighlighter(m_text->document());

    m_gutter = new LineNumberGutter(this);
    m_gutter->setFixedWidth(kGutterWidth);
    m_gutter->setTextView(m_text);

    m_notice = new QLabel(this);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setContentsMargins(10, 4, 10, 4);
    m_notice->setFont(WindowText::monospaced(11));
    m_notice->setAutoFillBackground(true);
    WindowText::setBackground(m_notice, Theme::surface2());
    WindowText::setTextColour(m_notice, Theme::text2());
    m_notice->hide();

    buildSearchBar();
    buildDiskBar();

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(m_gutter);
    body->addWidget(m_text, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_searchBar);
    column->addWidget(m_diskBar);
    column->addWidget(m_notice);
    column->addLayout(body, 1);

    m_rehighlightWork = new QTimer(this);
    m_rehighlightWork->setSingleShot(true);
    m_rehighlightWork->setInterval(kRehighlightDelayMs);
    connect(m_rehighlightWork, &QTimer::timeout, this, &QRVNFileEditor::rehighlightVisible);

    // Colouring reports its blocks as changed, each with as many characters added as
    // removed. Every other report is an edit, equal-length ones included: a line break
    // replaced by a letter (or its undo) changes only the number of lines, which the
    // gutter must hear of.
    connect(m_text->document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        QTextDocument *document = m_text->document();
        const int lines = document->blockCount();
        const bool linesChanged = lines != m_lineCount;
        m_lineCount = lines;
        if (removed != added || linesChanged || (document->isModified() && !m_highlighter->isColouring()))
            textDidChange();
    });
    // A first edit of equal length can report its change before the document counts as
    // modified; the flag's own signal follows.
    connect(m_text->document(), &QTextDocument::modificationChanged, this, [this](bool modified) {
        if (modified && !m_dirty)
            textDidChange();
    });
    connect(m_text, &QPlainTextEdit::updateRequest, this, [this] {
        m_gutter->update();
        applyVisibleColours();
    });
    connect(m_text->verticalScrollBar(), &QScrollBar::valueChanged, this, &QRVNFileEditor::viewScrolled);
    m_text->installEventFilter(this);
    m_searchField->installEventFilter(this);
    installEventFilter(this);

    applyFontSize();
}

QRVNFileEditor::QRVNFileEditor(const QString &path, QWidget *parent) : QRVNFileEditor(parent, path, false)
{
    startLoad();
    watchFile();
}

QRVNFileEditor::QRVNFileEditor(const QString &hostPath, const QString &hostName, QWidget *parent)
    : QRVNFileEditor(parent, hostPath, true)
{
    showNotice(QStringLiteral("Loading from ") + hostName + QStringLiteral("…"));
}

QRVNFileEditor::~QRVNFileEditor()
{
    // The text view outlives this part of the editor by a moment.
    m_text->disconnect(this);
    m_text->document()->disconnect(this);
    m_text->verticalScrollBar()->disconnect(this);
}

void QRVNFileEditor::applyFontSize()
{
    if (fontSize == m_appliedFontSize)
        return;
    m_appliedFontSize = fontSize;
    m_text->setFont(WindowText::monospaced(qRound(fontSize)));
    m_gutter->setFontSize(std::max(fontSize - 2, 9.0));
    refreshGutter();
}

QString QRVNFileEditor::readOnlyNotice() const
{
    return m_notice->isHidden() ? QString() : m_notice->text();
}

// --- content ---

void QRVNFileEditor::startLoad(bool reload)
{
    m_loading = true;
    if (reload) {
        // The text stays in view, unchangeable, until the new one replaces it in place.
        m_place = Place{m_text->textCursor().position(), m_text->verticalScrollBar()->value()};
        updateEditable();
    } else {
        m_place.reset();
        showNotice(QStringLiteral("Loading…"));
    }
    const quint64 generation = ++m_loadGeneration;
    QPointer<QRVNFileEditor> weak(this);
    const QString path = m_path;
    // Reading, decoding and the first colouring of a large file take long: none of it
    // holds the window up.
    QThreadPool::globalInstance()->start([weak, generation, path] {
        auto loaded = std::make_shared<FileEditorText::Loaded>(FileEditorText::read(path));
        auto runs = std::make_shared<QList<QRVNSyntaxHighlighter::Run>>();
        if (loaded->outcome == FileEditorText::Loaded::Outcome::text)
            *runs = QRVNSyntaxHighlighter::highlight(loaded->text, path, 13).runs;
        QMetaObject::invokeMethod(
            qApp,
            [weak, generation, loaded, runs] {
                if (weak)
                    weak->finishLoad(generation, *loaded, *runs);
            },
            Qt::QueuedConnection);
    });
}

void QRVNFileEditor::finishLoad(quint64 generation, const FileEditorText::Loaded &loaded,
                                const QList<QRVNSyntaxHighlighter::Run> &runs)
{
    // A later load (a reload) supersedes this one.
    if (generation != m_loadGeneration)
        return;
    m_loading = false;
    if (loaded.outcome != FileEditorText::Loaded::Outcome::text) {
        // What the notice stands for: other content at the path is read again.
        m_stamp = loaded.stamp;
        showNotice(FileEditorText::notice(loaded));
        setDirty(false);
        return;
    }
    m_encoding = loaded.encoding;
    m_ending = loaded.ending;
    m_breaksKept = loaded.breaksKept;
    m_stamp = loaded.stamp;
    // Kept from the first read: a reload (one of its own, of a tab without edits) after a
    // link was put in place would otherwise make the link's target the file to save to.
    if (m_realPath.isEmpty()) {
        m_realPath = loaded.realPath;
        m_realFolder = loaded.realFolder;
    }
    showText(loaded.text);
    m_mixedEndings = !loaded.lineEndings.isEmpty();
    if (m_mixedEndings) {
        // Each line carries its own ending; lines made later take the one of the line above.
        qsizetype line = 0;
        for (QTextBlock block = m_text->document()->begin(); block.isValid(); block = block.next(), ++line)
            block.setUserState(line < loaded.lineEndings.size() ? int(loaded.lineEndings.at(line)) : -1);
    }
    if (m_place) {
        QTextCursor cursor = m_text->textCursor();
        cursor.setPosition(std::clamp(m_place->cursor, 0, m_text->document()->characterCount() - 1));
        m_text->setTextCursor(cursor);
        m_text->verticalScrollBar()->setValue(m_place->scroll);
        m_place.reset();
    }
    m_highlighter->colourAll(runs);
    applyVisibleColours();
    if (m_searchVisible)
        reapplySearchHighlights();
    m_notice->setText(FileEditorText::brokenBreaksNotice());
    m_notice->setVisible(!m_breaksKept);
    updateEditable();
    setDirty(false);
}

void QRVNFileEditor::showNotice(const QString &text)
{
    m_loadFailed = true;
    m_rehighlightWork->stop();
    m_notice->hide();
    m_highlighter->dropColours();
    WindowText::setTextColour(m_text, Theme::text3());
    m_replacing = true;
    m_text->setPlainText(text);
    m_replacing = false;
    m_highlighter->clearColours();
    updateEditable();
    refreshGutter();
}

void QRVNFileEditor::showText(const QString &text)
{
    m_loadFailed = false;
    WindowText::setTextColour(m_text, Theme::text1());
    m_highlighter->dropColours();
    m_replacing = true;
    m_text->setPlainText(text);
    m_replacing = false;
    m_lineCount = m_text->document()->blockCount();
    updateEditable();
    refreshGutter();
}

void QRVNFileEditor::updateEditable()
{
    m_text->setReadOnly(m_readOnly || m_loading || m_loadFailed || !m_breaksKept);
}

void QRVNFileEditor::refreshGutter()
{
    m_gutter->clearCachedLineStarts();
    m_gutter->update();
}

QString QRVNFileEditor::documentText() const
{
    // The raw text: the plain form would turn no-break spaces into spaces. Blocks are
    // separated by the paragraph separator there.
    QString text = m_text->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

void QRVNFileEditor::showHostContent(const HostWorkspaceMirror::FileContent &content)
{
    if (!content.text) {
        showNotice(content.binary ? QStringLiteral("Binary file on the host (") + QString::number(content.size)
                                        + QStringLiteral(" bytes) — not shown.")
                                  : QStringLiteral("Can't decode this file as text."));
        return;
    }
    if (const std::optional<FileEditorText::Loaded> tooLong = FileEditorText::longLine(*content.text)) {
        showNotice(FileEditorText::notice(*tooLong));
        return;
    }
    const int scrolled = m_text->verticalScrollBar()->value();
    QString text = *content.text;
    if (content.truncated)
        text += QStringLiteral("\n\n… (read-only preview: the first ") + QString::number(content.text->toUtf8().size())
                + QStringLiteral(" of ") + QString::number(content.size) + QStringLiteral(" bytes)");
    showText(text);
    rehighlight();
    // A refreshed host file keeps its place.
    m_text->verticalScrollBar()->setValue(scrolled);
}

void QRVNFileEditor::showHostError(const QString &error)
{
    showNotice(QStringLiteral("Can't read this file on the host: ") + error);
}

// --- edits and colouring ---

void QRVNFileEditor::setDirty(bool dirty)
{
    if (m_dirty == dirty)
        return;
    m_dirty = dirty;
    if (onDirtyChange)
        onDirtyChange();
}

void QRVNFileEditor::textDidChange()
{
    if (m_replacing)
        return;
    setDirty(true);
    refreshGutter();
    scheduleRehighlight();
}

void QRVNFileEditor::viewScrolled()
{
    m_gutter->update();
    // A file never edited keeps the colours of its full colouring.
    if (m_dirty)
        scheduleRehighlight();
    if (m_searchVisible)
        reapplySearchHighlights();
}

void QRVNFileEditor::scheduleRehighlight()
{
    m_rehighlightWork->start();
}

std::pair<QTextBlock, QTextBlock> QRVNFileEditor::visibleBlocks() const
{
    return {m_text->cursorForPosition(QPoint(0, 0)).block(),
            m_text->cursorForPosition(QPoint(0, m_text->viewport()->height() - 1)).block()};
}

void QRVNFileEditor::applyVisibleColours()
{
    const auto [first, last] = visibleBlocks();
    m_highlighter->applyTo(first, last);
}

bool QRVNFileEditor::rehighlightPending() const
{
    return m_rehighlightWork->isActive();
}

void QRVNFileEditor::rehighlight()
{
    if (m_loadFailed)
        return;
    m_highlighter->colourAll(QRVNSyntaxHighlighter::highlight(documentText(), m_path, fontSize).runs);
    applyVisibleColours();
    if (m_searchVisible)
        reapplySearchHighlights();
}

void QRVNFileEditor::rehighlightVisible()
{
    QTextDocument *document = m_text->document();
    const qsizetype length = document->characterCount() - 1;
    if (m_loadFailed || length <= 0)
        return;
    qsizetype start = 0;
    qsizetype end = length;
    QString text;
    if (length > kWholeTextColouring) {
        // The lines in view, whole.
        const auto [first, last] = visibleBlocks();
        start = first.position();
        end = last.position() + last.length() - 1;
        for (QTextBlock block = first; block.isValid(); block = block.next()) {
            text += block.text();
            if (block == last)
                break;
            text += QLatin1Char('\n');
        }
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    } else {
        text = documentText();
    }
    if (end <= start || end > length)
        return;
    m_highlighter->colourRange(start, end - start, QRVNSyntaxHighlighter::highlight(text, m_path, fontSize).runs);
    applyVisibleColours();
    if (m_searchVisible)
        reapplySearchHighlights();
}

// --- saving ---

bool QRVNFileEditor::canSave() const
{
    return !m_readOnly && !m_loading && !m_loadFailed && m_breaksKept;
}

bool QRVNFileEditor::save()
{
    if (!canSave())
        return false;
    QPointer<QRVNFileEditor> alive(this);
    const QString name = QFileInfo(m_path).fileName();
    const std::optional<FileEditorText::Stamp> onDisk = FileEditorText::stamp(m_path);
    if (!onDisk) {
        DialogPresenter::Alert gone;
        gone.message = QStringLiteral("The file is no longer there");
        gone.informativeText = name + QStringLiteral(" was deleted or moved since it was opened. Save it anyway?");
        gone.buttons = {QStringLiteral("Save Anyway"), QStringLiteral("Cancel")};
        const int answer = DialogPresenter::shared().runAlert(gone, this);
        if (!alive || answer != 0)
            return false;
    } else if (m_stamp && *onDisk != *m_stamp) {
        DialogPresenter::Alert changed;
        changed.message = QStringLiteral("The file changed on disk");
        changed.informativeText = name + QStringLiteral(" was changed by another program since it was opened. "
                                                        "Overwrite it with this version, or reload it and lose "
                                                        "the edits made here?");
        // Return keeps both versions; each of the others loses one of them.
        changed.buttons = {QStringLiteral("Cancel"), QStringLiteral("Reload"), QStringLiteral("Overwrite")};
        changed.cancelButton = 0;
        changed.destructiveButton = 2;
        const int answer = DialogPresenter::shared().runAlert(changed, this);
        if (!alive)
            return false;
        if (answer == 1)
            reloadFromDisk();
        if (answer != 2)
            return false;
    }
    QString error;
    if (write(&error))
        return true;
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Couldn't save file");
    alert.informativeText = error;
    if (m_encoding != FileEditorText::Encoding::utf8)
        alert.informativeText += QStringLiteral("\nThe file was loaded as Latin-1; characters outside that encoding "
                                                "can't be saved without converting the file.");
    alert.style = DialogPresenter::Style::warning;
    DialogPresenter::shared().runAlert(alert, this);
    return false;
}

bool QRVNFileEditor::changedOnDisk() const
{
    return m_stamp && FileEditorText::stamp(m_path) != m_stamp;
}

bool QRVNFileEditor::writeBack(const QString &recoveryPath)
{
    if (!canSave())
        return false;
    if (!changedOnDisk())
        return write(nullptr);
    // Another program wrote the file after it was read: writing over it would lose its
    // version without the owner's word. The edits are kept beside instead.
    return keepAside(recoveryPath);
}

bool QRVNFileEditor::keepAside(const QString &recoveryPath) const
{
    if (!canSave() || recoveryPath.isEmpty())
        return false;
    const std::optional<QByteArray> bytes = encodedText();
    return bytes && AtomicFile::write(recoveryPath, *bytes, 0600);
}

std::optional<QByteArray> QRVNFileEditor::encodedText() const
{
    if (!m_mixedEndings)
        return FileEditorText::encode(documentText(), m_encoding, m_ending);
    QStringList lines;
    QList<FileEditorText::LineEnding> endings;
    FileEditorText::LineEnding ending = m_ending;
    for (QTextBlock block = m_text->document()->begin(); block.isValid(); block = block.next()) {
        QString line = block.text();
        line.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        lines << line;
        if (block.userState() >= 0)
            ending = FileEditorText::LineEnding(block.userState());
        endings << ending;
    }
    return FileEditorText::encodeLines(lines, endings, m_encoding);
}

bool QRVNFileEditor::write(QString *error)
{
    const std::optional<QByteArray> bytes = encodedText();
    if (!bytes) {
        if (error)
            *error = m_encoding == FileEditorText::Encoding::latin1
                         ? QStringLiteral("The text holds characters that Latin-1 can't represent.")
                         : QStringLiteral("The text holds characters that can't be written as UTF-8.");
        return false;
    }
    // Through a link to the file it names: replacing the link itself would cut it. But
    // only to the file that was opened: a link put in place of the file, or of a folder on
    // its way, since then (a worker may, in its tree) would take the owner's save, even
    // one the owner confirmed, into whatever file it names.
    const QFileInfo info(m_path);
    const QString target = info.exists() ? info.canonicalFilePath() : m_path;
    const QString leadsTo = info.exists() ? target : QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString opened = info.exists() ? m_realPath : m_realFolder;
    if (!opened.isEmpty() && !leadsTo.isEmpty() && leadsTo != opened) {
        if (error)
            *error = QStringLiteral("%1 now leads to %2, not to where it was opened (%3). Nothing was written.")
                         .arg(info.fileName(), leadsTo, opened);
        return false;
    }
    struct stat st;
    const int mode = ::stat(QFile::encodeName(target).constData(), &st) == 0 ? int(st.st_mode & 07777) : 0644;
    if (!AtomicFile::write(target, *bytes, mode)) {
        if (error)
            *error = qt_error_string(errno);
        return false;
    }
    m_stamp = FileEditorText::stamp(target);
    // The next keystroke must count as an edit again.
    m_text->document()->setModified(false);
    setDirty(false);
    m_diskBar->hide();
    return true;
}

// --- following the disk ---

void QRVNFileEditor::buildDiskBar()
{
    m_diskBar = new QWidget(this);
    m_diskBar->setAutoFillBackground(true);
    WindowText::setBackground(m_diskBar, Theme::surface2());
    m_diskLabel = WindowText::label(QString(), WindowText::monospaced(11), Theme::text1(), m_diskBar);
    auto button = [this](const QString &title, void (QRVNFileEditor::*action)()) {
        auto *b = new QPushButton(title, m_diskBar);
        b->setObjectName(title);
        b->setFocusPolicy(Qt::TabFocus);
        connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    auto *row = new QHBoxLayout(m_diskBar);
    row->setContentsMargins(10, 3, 10, 3);
    row->setSpacing(8);
    row->addWidget(m_diskLabel, 1);
    row->addWidget(button(QStringLiteral("Reload"), &QRVNFileEditor::reloadFromDisk));
    row->addWidget(button(QStringLiteral("Keep mine"), &QRVNFileEditor::keepMine));
    m_diskBar->hide();
}

void QRVNFileEditor::watchFile()
{
    m_watcher = new QFileSystemWatcher(this);
    rewatch();
    auto *settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(150);
    connect(settle, &QTimer::timeout, this, &QRVNFileEditor::checkDisk);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, settle, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, settle, qOverload<>(&QTimer::start));
}

void QRVNFileEditor::rewatch()
{
    // The folder too: a program that writes a new file and renames it over this one
    // leaves the old watch on a file that is gone. And the folder above it: a checkout
    // that removes the folder, or a move that puts another in its place, may bring back
    // another version of the file, which nothing watched so far would tell of. While the
    // folder is gone, the nearest folders above that exist stand in for it.
    QStringList wanted;
    if (QFileInfo::exists(m_path))
        wanted << m_path;
    QString folder = QFileInfo(m_path).absolutePath();
    while (!QFileInfo(folder).isDir() && folder != QLatin1String("/"))
        folder = QFileInfo(folder).absolutePath();
    wanted << folder;
    if (folder != QLatin1String("/"))
        wanted << QFileInfo(folder).absolutePath();
    // A watch follows what it was put on, also once moved away: one whose path now names
    // something else is put on that instead.
    QHash<QString, FileEditorText::Stamp> watched;
    for (const QString &path : std::as_const(wanted)) {
        if (const std::optional<FileEditorText::Stamp> now = FileEditorText::stamp(path))
            watched.insert(path, *now);
    }
    for (const QString &path : m_watcher->files() + m_watcher->directories()) {
        const auto was = m_watched.constFind(path);
        const auto is = watched.constFind(path);
        if (is == watched.cend() || was == m_watched.cend() || was->device != is->device || was->inode != is->inode)
            m_watcher->removePath(path);
    }
    for (auto it = watched.cbegin(); it != watched.cend(); ++it) {
        if (!m_watcher->files().contains(it.key()) && !m_watcher->directories().contains(it.key()))
            m_watcher->addPath(it.key());
    }
    m_watched = watched;
}

void QRVNFileEditor::checkDisk()
{
    if (m_watcher)
        rewatch();
    if (m_readOnly || m_loading)
        return;
    const std::optional<FileEditorText::Stamp> onDisk = FileEditorText::stamp(m_path);
    if (m_loadFailed) {
        // A notice holds no edits. A folder put back as the file, a binary or a huge file
        // rewritten as text, a file made where there was none: the tab shows it. Only a
        // regular file: reading a pipe again at each write would cut in on its writer.
        if (onDisk != m_stamp && QFileInfo(m_path).isFile())
            reloadFromDisk();
        return;
    }
    if (!m_stamp || onDisk == m_stamp)
        return;
    if (!onDisk) {
        // Gone for now (a checkout may bring it back); only edits need saying so.
        if (m_dirty) {
            m_diskLabel->setText(QFileInfo(m_path).fileName() + QStringLiteral(" was deleted or moved on disk."));
            m_diskBar->findChild<QPushButton *>(QStringLiteral("Reload"))->hide();
            m_diskBar->show();
        }
        return;
    }
    if (!m_dirty) {
        reloadFromDisk();
        return;
    }
    m_diskLabel->setText(QFileInfo(m_path).fileName() + QStringLiteral(" changed on disk."));
    m_diskBar->findChild<QPushButton *>(QStringLiteral("Reload"))->show();
    m_diskBar->show();
}

void QRVNFileEditor::reloadFromDisk()
{
    if (m_readOnly || m_loading)
        return;
    m_diskBar->hide();
    startLoad(true);
}

void QRVNFileEditor::keepMine()
{
    m_diskBar->hide();
    // The owner's word: the next save writes over the version on disk now without asking.
    if (const std::optional<FileEditorText::Stamp> onDisk = FileEditorText::stamp(m_path))
        m_stamp = onDisk;
}
