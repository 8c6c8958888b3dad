/*
 * Shows a project's folder as a scrollable list of indented rows and carries out creating,
 * renaming, duplicating, revealing and trashing from its menus. State changes lead to refresh(),
 * which scans the disk on a pool thread or asks the host's mirror; both answers arrive in
 * applyFileRows, which rebuilds the rows only when they differ from those on display. A generation
 * counter drops answers that a later refresh has overtaken. Expanded folders live in one set of
 * paths, shared by the scan, the watcher and the row drawing. Row clicks and menu actions run
 * deferred, because a refresh can delete the widget that started them.
 */
#include "QRVNFileTreeView.h"

#include "MenuPayload.h"

#include "Agent/Catalog/AgentIcons.h"
#include "ClickableRow.h"
#include "FileTreeWatcher.h"
#include "FlippedStack.h"
#include "Platform/AtomicFile.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserHome.h"
#include "QRVNClickableRow.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Session.h"
#include "SessionManager.h"
#include "TailTruncatingLabel.h"
#include "Theme.h"
#include "OwnWindow.h"
#include "WindowText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Signature of a list with no project behind it, whichever notice is on display. Signatures of
// real rows contain "|", so they cannot equal it, and refresh() uses it to tell a notice from rows
// worth keeping.
const QString kEmptySet = QStringLiteral("\u2205");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString entryName(const QString &path)
{
    return QFileInfo(path).fileName();
}

// Works on the text alone, so the path need not exist. "/a/b.txt" gives "/a"; "/a" has its only
// slash at 0 and gives "/", as does text without a slash.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// Whether anything, a dangling link included, is at the path: links are not followed.
bool existsNoFollow(const QString &path)
{
    struct stat status;
    // Any failure of lstat gives false, not only a missing entry.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The failure of one step, named with the path it happened on.
QString failure(int error, const QString &path)
{
    return errnoText(error) + QStringLiteral(": ") + QRVNFileTreeView::abbreviateHome(path);
}

// Every missing folder of `path`, as `mkdir -p`; the error text when one cannot be made.
std::optional<QString> makePath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // Each pass stops where a component ends: for "/a/b" the prefixes tried are "/a" (end 2) and
    // "/a/b" (end 4). Starting at 1 skips the root's own slash.
    for (qsizetype end = 1; end <= encoded.size(); ++end) {
        if (end < encoded.size() && encoded.at(end) != '/')
            continue;
        const QByteArray prefix = encoded.left(end);
        struct stat status;
        // stat follows links, so a link to a folder serves as a folder. Anything else in the way
        // ends the walk with ENOTDIR.
        if (::stat(prefix.constData(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                return failure(ENOTDIR, QFile::decodeName(prefix));
            continue;
        }
        // EEXIST is no failure: another process may have made the folder since the stat above.
        if (::mkdir(prefix.constData(), 0777) != 0 && errno != EEXIST)
            return failure(errno, QFile::decodeName(prefix));
    }
    return std::nullopt;
}

// Copies a file's bytes into a new file of the given mode.
std::optional<QString> copyFileBytes(const QByteArray &from, const QByteArray &to, mode_t mode)
{
    // The caller has already seen a regular file here; O_NOFOLLOW makes the open fail if a link
    // has taken its place since.
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return failure(errno, QFile::decodeName(from));
    // O_EXCL makes this fail when anything, even a dangling link, already has the name, so an
    // existing file is never overwritten.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        ::close(in);
        return failure(error, QFile::decodeName(to));
    }
    // The mode as the original has it, not as the umask leaves it.
    std::optional<QString> error;
    if (::fchmod(out, mode) != 0)
        error = failure(errno, QFile::decodeName(to));
    char chunk[65536];
    // A failed fchmod has already set the error, so the loop is then skipped and no bytes are
    // copied.
    while (!error) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = failure(errno, QFile::decodeName(from));
            break;
        }
        if (n == 0)
            break;
        // The byte array only wraps the chunk without copying it, which holds as long as it is
        // used before the next read refills the buffer.
        if (!AtomicFile::writeAll(out, QByteArray::fromRawData(chunk, qsizetype(n)))) {
            error = failure(errno, QFile::decodeName(to));
            break;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // error is kept, being nearer the cause.
    if (::close(out) != 0 && !error)
        error = failure(errno, QFile::decodeName(to));
    return error;
}

// Copies a file, a link (as a link) or a folder with everything in it. Paths stay in the
// file system's bytes: a name that is not valid UTF-8 would not survive a round trip
// through text. What cannot be copied is reported, never left out without a word.
std::optional<QString> copyEntryBytes(const QByteArray &from, const QByteArray &to)
{
    struct stat status;
    // lstat rather than stat, so that a link is seen as a link and its target is never copied in
    // its stead.
    if (::lstat(from.constData(), &status) != 0)
        return failure(errno, QFile::decodeName(from));
    if (S_ISLNK(status.st_mode)) {
        // For a link, st_size is the length of its target text: "../lib" gives 6 and a buffer of
        // 7. Some file systems report 0, for which 4096 stands in.
        QByteArray link(qsizetype(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(from.constData(), link.data(), size_t(link.size()));
        if (length < 0)
            return failure(errno, QFile::decodeName(from));
        // readlink writes no terminator and returns the true length; cutting the array to it
        // leaves a properly terminated string for symlink.
        link.truncate(length);
        if (::symlink(link.constData(), to.constData()) != 0)
            return failure(errno, QFile::decodeName(to));
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        DIR *folder = ::opendir(from.constData());
        if (!folder)
            return failure(errno, QFile::decodeName(from));
        // Writable until its contents are in, whatever the original's mode: a read-only
        // folder is copied whole and read-only.
        if (::mkdir(to.constData(), (status.st_mode & 07777) | S_IRWXU) != 0) {
            // closedir may change errno, so the mkdir error is taken before it.
            const int error = errno;
            ::closedir(folder);
            return failure(error, QFile::decodeName(to));
        }
        std::optional<QString> error;
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It must be cleared before each call, since the copying in between may have
            // left a value there.
            errno = 0;
            const dirent *item = ::readdir(folder);
            if (!item) {
                if (errno != 0)
                    error = failure(errno, QFile::decodeName(from));
                break;
            }
            // A copy of the name is needed: the entry belongs to the directory stream and may be
            // overwritten by the next readdir.
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            // Recurses for whatever the entry is. The first failure ends this folder's loop and
            // travels up through each level, so the user sees the path that failed.
            error = copyEntryBytes(from + '/' + name, to + '/' + name);
            if (error)
                break;
        }
        ::closedir(folder);
        // Now that the contents are in, the exact mode is set, undoing both the added owner bits
        // and the umask. A 0555 folder is created with 0755 and ends as 0555.
        if (!error && ::chmod(to.constData(), status.st_mode & 07777) != 0)
            error = failure(errno, QFile::decodeName(to));
        return error;
    }
    // Pipes, sockets and devices are refused: opening a pipe to read could block until someone
    // writes to it. One of these inside a folder fails the copy of the whole folder.
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("Not a regular file: ") + QRVNFileTreeView::abbreviateHome(QFile::decodeName(from));
    return copyFileBytes(from, to, status.st_mode & 07777);
}

std::optional<QString> copyEntry(const QString &source, const QString &target)
{
    // The only conversion from text to bytes for a copy; the recursion below this point joins
    // names as bytes.
    return copyEntryBytes(QFile::encodeName(source), QFile::encodeName(target));
}

// A symbol drawn at `side` points in `tint`; an empty view of that size for an unknown one.
QLabel *symbolView(const QString &symbol, const QColor &tint, int side, QWidget *parent)
{
    auto *view = new QLabel(parent);
    // The size is fixed before any early return, so a file row's missing chevron still takes up
    // its column and the names stay aligned.
    view->setFixedSize(side, side);
    if (symbol.isEmpty())
        return view;
    // Every row of a folder draws one of a few symbols; drawing each anew was a large part
    // of listing a folder of thousands of files.
    const qreal ratio = std::max<qreal>(view->devicePixelRatioF(), 2.0);
    // The key holds everything that changes the picture: symbol, colour, size and pixel ratio. A
    // new theme colour or a denser screen therefore gets a new entry instead of a stale one.
    const QString key = QStringLiteral("file-tree:%1:%2:%3:%4").arg(symbol).arg(tint.rgba()).arg(side).arg(ratio);
    QPixmap pixmap;
    // The cache may evict entries when it is full, so a miss is ordinary and the symbol is just
    // drawn again. Unknown symbols are not cached.
    if (!QPixmapCache::find(key, &pixmap)) {
        const AgentIcon icon = AgentIcons::symbolImage(symbol, tint, side);
        if (icon.isNull())
            return view;
        pixmap = QPixmap::fromImage(icon.toImage(ratio));
        QPixmapCache::insert(key, pixmap);
    }
    view->setPixmap(pixmap);
    // Fits the pixmap to the label's fixed size, whatever number of pixels it was drawn with.
    view->setScaledContents(true);
    return view;
}

// A row's click runs once the row's own event has finished: the refresh it starts may
// redraw the list and delete the row.
ClickableRow::Action deferredFileClick(QRVNFileTreeView *tree)
{
    return [tree](ClickableRow *sender) {
        // The row may be deleted before the timer fires, for example by a scan result arriving in
        // between; the guarded pointer then turns the click into nothing. With the tree as
        // context, the timer's call is dropped when the tree goes.
        QPointer<ClickableRow> row(sender);
        QTimer::singleShot(0, tree, [tree, row] {
            if (row)
                tree->fileRowClicked(row.data());
        });
    };
}

// An item may rebuild the list, deleting its row and menu: it acts after the menu has
// finished, on its payload alone.
void addFileAction(QMenu *menu, QRVNFileTreeView *tree, const QString &title, const QVariant &payload,
             void (QRVNFileTreeView::*handler)(const QVariant &))
{
    QAction *item = menu->addAction(title);
    item->setData(payload);
    // The handler gets its own copy of the payload, so it needs neither the menu nor the row. The
    // tree is the receiver, which cancels a queued call if the tree is destroyed first.
    QObject::connect(item, &QAction::triggered, tree, [tree, payload, handler] { (tree->*handler)(payload); },
                     Qt::QueuedConnection);
}

// Shows a menu made on request where the widget was right-clicked.
void attachContextMenu(QWidget *widget, std::function<QMenu *(QWidget *)> make)
{
    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(widget, &QWidget::customContextMenuRequested, widget, [widget, make](const QPoint &at) {
        // The menu is made anew for each request, so it reflects the state at that moment, such as
        // whether a host link exists. popup() returns at once, and the menu deletes itself when
        // closed.
        QMenu *menu = make(widget);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(widget->mapToGlobal(at));
    });
}
}

bool QRVNFileTreeView::hideHiddenFiles()
{
    // Hiding is the default: a setting that was never stored reads as true.
    return UserDefaults::standard().boolValue(hideHiddenKey).value_or(true);
}

bool QRVNFileTreeView::hideLibraries()
{
    return UserDefaults::standard().boolValue(hideLibrariesKey).value_or(true);
}

QRVNFileTreeView::QRVNFileTreeView(QWidget *parent)
    : QWidget(parent)
{
    buildUI();
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Sessions of other windows post the same notifications, so only those sent by this window's
    // own manager count.
    const auto sessions = [this](const Notification &n) {
        if (isOwnManager(n.object))
            refresh();
    };
    center.addObserver(Session::activeSessionDidChange, nullptr, this, sessions);
    center.addObserver(Session::sessionListDidChange, nullptr, this, sessions);
    center.addObserver(HostWorkspaceMirror::didChange, nullptr, this, [this](const Notification &n) {
        // Of the mirror's changes only those of kind "files" concern the list; a missing kind or
        // one that is not a string is ignored.
        const QVariant kind = n.userInfo.value(QStringLiteral("kind"));
        if (isOwnManager(n.object) && kind.typeId() == QMetaType::QString && kind.toString() == QLatin1String("files"))
            refresh();
    });
    // The window places the tree after making it; its manager is known from then on.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

QRVNFileTreeView::~QRVNFileTreeView()
{
    // The observers call into this object, so they must be gone before it is.
    NotificationCenter::defaultCenter().removeObservers(this);
}

QString QRVNFileTreeView::abbreviateHome(const QString &path)
{
    const QString home = UserHome::path();
    // With an empty home, or one at the root, every absolute path would count as lying inside it,
    // so nothing is shortened.
    if (home.isEmpty() || home == QLatin1String("/"))
        return path;
    // Only whole components: /home/me2 is not inside /home/me.
    if (path == home)
        return QStringLiteral("~");
    // The slash stays with the remainder: with the home /home/me, "/home/me/src" becomes "~/src".
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

// Finds the first free name beside the original by counting up: "a.txt" gives "a copy.txt", then
// "a copy 2.txt", then "a copy 3.txt". A dangling link also counts as taken.
QString QRVNFileTreeView::duplicatePath(const QString &path)
{
    const QString parent = parentOf(path);
    const QString name = entryName(path);
    // A leading dot starts no extension: ".bashrc" copies to ".bashrc copy".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last extension is split off, so "x.tar.gz" copies to "x.tar copy.gz". A name ending
    // in a dot has none, and "x." becomes "x. copy".
    const bool hasExtension = dot > 0 && dot < name.size() - 1;
    const QString stem = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    for (qint64 n = 0;; ++n) {
        const QString suffix = n == 0 ? QStringLiteral(" copy") : QString(QStringLiteral(" copy ") + QString::number(n + 1));
        const QString candidate = FileTreeScan::childPath(parent, stem + suffix + extension);
        if (!existsNoFollow(candidate))
            return candidate;
    }
}

SessionManager *QRVNFileTreeView::sessionManager() const
{
    // Looked up on each call rather than stored; callers treat null as having no project.
    return OwnWindow::sessionManager(this);
}

bool QRVNFileTreeView::isOwnManager(const void *object) const
{
    return OwnWindow::isOwn(this, object);
}

QPushButton *QRVNFileTreeView::headerButton(const QString &symbol, const QString &tip, const QString &name,
                                            void (QRVNFileTreeView::*action)())
{
    // The refresh button passes no tip, so the symbol's name fills the second argument while the
    // third stays empty.
    QPushButton *button = qrvnSymbolButton(symbol, tip.isEmpty() ? symbol : tip, tip, 14, this);
    button->setObjectName(name);
    connect(button, &QPushButton::clicked, this, action);
    return button;
}

// Runs once, from the constructor and ahead of the first refresh, because refresh() and
// applyFileRows use the path label, the scroll area and the stack without checking them.
void QRVNFileTreeView::buildUI()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *titleRow = new QWidget(this);
    titleRow->setFixedHeight(14);
    auto *title = new QHBoxLayout(titleRow);
    title->setContentsMargins(4, 0, 0, 0);
    title->setSpacing(0);
    QLabel *titleLabel = WindowText::label(QStringLiteral("FILES"), WindowText::monospaced(9, QFont::Medium),
                                           Theme::text3(), titleRow);
    titleLabel->setObjectName(QStringLiteral("title"));
    title->addWidget(titleLabel, 0, Qt::AlignVCenter);
    title->addStretch(1);
    // From the trailing edge leftwards: refresh, filter, new file, new folder.
    m_filterButton = headerButton(QStringLiteral("gearshape"), QStringLiteral("Filter"),
                                  QStringLiteral("filterButton"), &QRVNFileTreeView::showFilesFilterMenu);
    const QList<QPushButton *> buttons{
        headerButton(QStringLiteral("folder.badge.plus"), QStringLiteral("New Folder"), QStringLiteral("newFolderButton"),
                     &QRVNFileTreeView::newFolderClicked),
        headerButton(QStringLiteral("doc.badge.plus"), QStringLiteral("New File"), QStringLiteral("newFileButton"),
                     &QRVNFileTreeView::newFileClicked),
        m_filterButton,
        headerButton(QStringLiteral("arrow.clockwise"), QString(), QStringLiteral("refreshButton"),
                     &QRVNFileTreeView::refresh),
    };
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        if (i > 0)
            title->addSpacing(10);
        // headerButton makes each button a child of the tree; here it moves into the row that lays
        // it out.
        buttons.at(i)->setParent(titleRow);
        title->addWidget(buttons.at(i), 0, Qt::AlignVCenter);
    }
    column->addWidget(titleRow);

    column->addSpacing(2);
    auto *pathLabel = new TailTruncatingLabel(this);
    // Cutting the middle keeps both ends of a long path readable: the host or home it starts from
    // and the project folder it ends in.
    pathLabel->setElideMode(Qt::ElideMiddle);
    m_pathLabel = pathLabel;
    // Plain text, so that a path containing something like "<b>" is shown as it is instead of
    // being read as markup.
    m_pathLabel->setTextFormat(Qt::PlainText);
    m_pathLabel->setFont(WindowText::monospaced(10));
    WindowText::setTextColour(m_pathLabel, Theme::text3());
    m_pathLabel->setObjectName(QStringLiteral("pathLabel"));
    auto *pathRow = new QHBoxLayout;
    pathRow->setContentsMargins(4, 0, 4, 0);
    pathRow->addWidget(m_pathLabel);
    column->addLayout(pathRow);

    column->addSpacing(6);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it.
    m_filesStack = new FlippedStack;
    m_filesScroll = new QScrollArea(this);
    m_filesScroll->setFrameShape(QFrame::NoFrame);
    m_filesScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_filesScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The list follows the viewport's width. With the horizontal bar off, long names are shortened
    // by their labels rather than scrolled to.
    m_filesScroll->setWidgetResizable(true);
    // No style sheet here: under one, every label of every row works out its style rules
    // as it is made, a large part of listing a folder of thousands of files. With no
    // background drawn by the area, its viewport or the list, the column shows through.
    m_filesScroll->viewport()->setAutoFillBackground(false);
    m_filesScroll->setWidget(m_filesStack);
    QScrollBar *bar = m_filesScroll->verticalScrollBar();
    // The bar's range can grow later than the rows are put in, once they are laid out, so each
    // change of range is another chance to restore the place.
    connect(bar, &QScrollBar::rangeChanged, this, &QRVNFileTreeView::keepScrollPlace);
    // The owner's own scrolling wins over the place kept for them.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { m_scrollToKeep.reset(); });
    // setWidget turned the list's own fill on; the column's colour shows through instead.
    m_filesStack->setAutoFillBackground(false);
    column->addWidget(m_filesScroll, 1);

    const auto rootMenu = [this](QWidget *parent) { return makeFilesRootMenu(parent); };
    // Rows carry menus of their own; these two serve the empty space, on the list and on the
    // viewport behind it.
    attachContextMenu(m_filesStack, rootMenu);
    attachContextMenu(m_filesScroll->viewport(), rootMenu);
}

// --- refresh ---

void QRVNFileTreeView::refresh()
{
    // The manager and everything read from it may be missing. A host link comes before a remote
    // project, and that before a local folder, both in the path line and in the choice of notice.
    SessionManager *manager = sessionManager();
    HostProjectLink *link = manager ? manager->hostLink() : nullptr;
    const std::optional<QString> projectDir = manager ? manager->projectDir() : std::nullopt;
    const std::optional<RemoteProject> remote = manager ? manager->remoteProject() : std::nullopt;

    // The globe marks a path on another machine. A host "box" with the path /srv/app reads as the
    // globe and "box:/srv/app"; until the host path is known, the path of the link's remote
    // project is shown.
    const QString globe = QStringLiteral("\U0001F310 ");
    if (link)
        m_pathLabel->setText(globe + link->hostName() + QLatin1Char(':')
                             + link->hostPath().value_or(link->remote().value_or(RemoteProject{}).path));
    else if (remote)
        m_pathLabel->setText(globe + remote->path);
    else
        m_pathLabel->setText(projectDir ? abbreviateHome(*projectDir) : QString());

    // Done on every refresh, so that the watch keeps up with a changed project and with folders
    // unfolded or folded since.
    startFileWatcher(projectDir);
    // Raised before any branch, so even a refresh that only shows a notice invalidates a scan
    // still running. If scans 4 and 5 are under way and 5 answers first, the late answer of 4 no
    // longer matches and is dropped.
    const quint64 generation = ++m_filesScanGeneration;
    QPointer<QRVNFileTreeView> weak(this);

    if (link) {
        QPointer<HostProjectLink> weakLink(link);
        link->workspace()->loadFileRows(
            m_expandedDirs, hideHiddenFiles(), hideLibraries(),
            [weak, weakLink, generation](const HostWorkspaceMirror::Rows &rows) {
                if (!weak || generation != weak->m_filesScanGeneration)
                    return;
                // The link may have gone while the host was answering, so it is held weakly and
                // its path is read now, not at the time of the request.
                if (rows && weakLink && weakLink->hostPath()) {
                    weak->applyFileRows(*rows, weakLink->hostPath());
                    return;
                }
                // While the host cannot answer the list keeps its last rows.
                if (!weak->m_lastFilesSig || *weak->m_lastFilesSig == kEmptySet)
                    weak->applyFileRows({}, std::nullopt);
            });
        return;
    }
    // With no local folder there is nothing to scan; applyFileRows picks the notice that explains
    // why.
    if (!projectDir) {
        applyFileRows({}, std::nullopt);
        return;
    }
    // The worker gets copies of all its inputs, as the expanded set and the settings may change on
    // the main thread while it scans.
    const QString root = *projectDir;
    const QSet<QString> expanded = m_expandedDirs;
    const bool hideHidden = hideHiddenFiles();
    const bool hideLibs = hideLibraries();
    QThreadPool::globalInstance()->start([weak, generation, root, expanded, hideHidden, hideLibs] {
        const QList<FileTreeRow> rows = FileTreeScan::scanFileTree(root, expanded, hideHidden, hideLibs);
        // Widgets may be touched on the main thread only, so the rows go back there first. The
        // guarded pointer and the generation are tested there as well, not on the worker.
        MainQueue::async([weak, generation, root, rows] {
            if (weak && generation == weak->m_filesScanGeneration)
                weak->applyFileRows(rows, root);
        });
    });
}

// A change reported by the watcher leads to refresh(), which comes back here with the folders
// expanded by then.
void QRVNFileTreeView::startFileWatcher(const std::optional<QString> &path)
{
    FileTreeWatcher::follow(m_fileWatcher, path, this, [this] { refresh(); }, m_expandedDirs);
}

// Turns a result into widgets, on the main thread only. Without a projectDir the rows are ignored
// and a notice is shown. When nothing differs from last time it returns early, leaving the row
// widgets and the scroll place untouched.
void QRVNFileTreeView::applyFileRows(const QList<FileTreeRow> &rows, const std::optional<QString> &projectDir)
{
    QString signature = kEmptySet;
    if (projectDir) {
        // One part for each row: an expanded folder /p/src at depth 0 gives "/p/src|true|0|true".
        // The expanded state must be in it, because unfolding an empty folder changes its chevron
        // but not the set of rows.
        QStringList parts;
        parts.reserve(rows.size());
        for (const FileTreeRow &row : rows)
            parts << row.fullPath + QLatin1Char('|') + boolText(row.isDir) + QLatin1Char('|') + QString::number(row.depth)
                    + QLatin1Char('|') + boolText(m_expandedDirs.contains(row.fullPath));
        signature = parts.join(QLatin1Char(';'));
    }
    // Every notice shares the one empty-set signature, so the notice shown is compared too:
    // a window that became a host or remote window after its first refresh gets its own.
    QString noticeText;
    if (!projectDir) {
        SessionManager *manager = sessionManager();
        if (manager && manager->hostLink())
            noticeText = QStringLiteral("Waiting for the host…");
        else if (manager && manager->remoteProject())
            noticeText = QStringLiteral("remote terminal only — no host mode");
        else
            noticeText = QStringLiteral("No project open");
    } else if (rows.isEmpty()) {
        noticeText = QStringLiteral("Empty");
    }
    // The stored signature is unset before the first call, so that call draws even when it has
    // only a notice to show.
    if (signature == m_lastFilesSig && noticeText == m_noticeText)
        return;
    m_lastFilesSig = signature;
    m_noticeText = noticeText;
    QScrollBar *bar = m_filesScroll->verticalScrollBar();
    // The place is read before the rows are replaced, as a shrinking range would move the bar. At
    // the top there is nothing to restore, and a notice needs no scrolling.
    m_scrollToKeep.reset();
    if (bar->value() > 0 && noticeText.isEmpty())
        m_scrollToKeep = bar->value();
    m_filesStack->replaceArrangedSubviews([&] {
        QList<QWidget *> views;
        if (!noticeText.isEmpty()) {
            QLabel *label = WindowText::label(noticeText, WindowText::monospaced(11), Theme::text3(), m_filesStack);
            label->setObjectName(QStringLiteral("notice"));
            views.append(label);
            return views;
        }
        views.reserve(rows.size());
        // The set may still hold the path of a folder that has since been replaced by a file of
        // that name, so isDir is tested too.
        for (const FileTreeRow &row : rows)
            views.append(makeFileRow(row, row.isDir && m_expandedDirs.contains(row.fullPath)));
        return views;
    });
    // Tried at once for the case where the range is already large enough; otherwise the
    // rangeChanged connection tries again.
    keepScrollPlace();
}

void QRVNFileTreeView::keepScrollPlace()
{
    QScrollBar *bar = m_filesScroll->verticalScrollBar();
    // Setting a value beyond the range would clamp it and lose the place. With 300 kept, a maximum
    // of 120 is passed over and one of 480 restores it; it is then cleared, so later changes of
    // range do not pull the user back.
    if (m_scrollToKeep && bar->maximum() >= *m_scrollToKeep) {
        bar->setValue(*m_scrollToKeep);
        m_scrollToKeep.reset();
    }
}

ClickableRow *QRVNFileTreeView::makeFileRow(const FileTreeRow &row, bool isExpanded)
{
    auto *view = new ClickableRow(this, deferredFileClick(this), m_filesStack);
    // The path and the folder flag are all that fileRowClicked reads from the row.
    view->filePath = row.fullPath;
    view->isDirectory = row.isDir;
    view->setFixedHeight(24);
    auto *layout = new QHBoxLayout(view);
    // Each level indents by 12: depth 0 starts at 2, depth 3 at 38.
    layout->setContentsMargins(2 + 12 * row.depth, 0, 6, 0);
    layout->setSpacing(0);
    const QString chevron =
        row.isDir ? (isExpanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right")) : QString();
    QLabel *chevronView = symbolView(chevron, Theme::text3(), 9, view);
    chevronView->setObjectName(QStringLiteral("chevron"));
    // The label holds only a pixmap, so the symbol's name is kept beside it as a property.
    chevronView->setProperty("symbol", chevron);
    layout->addWidget(chevronView, 0, Qt::AlignVCenter);
    layout->addSpacing(4);
    const QString icon = row.isDir ? QStringLiteral("folder") : QStringLiteral("doc");
    QLabel *iconView = symbolView(icon, row.isDir ? Theme::accent() : Theme::text2(), 13, view);
    iconView->setObjectName(QStringLiteral("icon"));
    iconView->setProperty("symbol", icon);
    layout->addWidget(iconView, 0, Qt::AlignVCenter);
    layout->addSpacing(6);
    auto *name = new TailTruncatingLabel(view);
    name->setTextFormat(Qt::PlainText);
    name->setFont(WindowText::monospaced(12));
    WindowText::setTextColour(name, Theme::text1());
    name->setText(row.name);
    name->setObjectName(QStringLiteral("name"));
    // Takes all the width left by the indent and icons, giving the label room before it has to
    // shorten the name.
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(name, 1, Qt::AlignVCenter);
    // Copied for the menu's closure, which outlives the row data passed in by reference.
    const QString path = row.fullPath;
    const bool isDir = row.isDir;
    attachContextMenu(view, [this, path, isDir](QWidget *parent) { return makeFileMenu(path, isDir, parent); });
    return view;
}

// --- menus ---

QMenu *QRVNFileTreeView::makeFilterMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    QAction *hidden = menu->addAction(QStringLiteral("Hide hidden files"));
    hidden->setCheckable(true);
    // The tick shows the setting as it is now. The toggles flip the stored value themselves and do
    // not read the action's state.
    hidden->setChecked(hideHiddenFiles());
    connect(hidden, &QAction::triggered, this, [this] { toggleHideHidden(); }, Qt::QueuedConnection);
    QAction *libraries = menu->addAction(QStringLiteral("Hide libraries (node_modules…)"));
    libraries->setCheckable(true);
    libraries->setChecked(hideLibraries());
    connect(libraries, &QAction::triggered, this, [this] { toggleHideLibraries(); }, Qt::QueuedConnection);
    return menu;
}

void QRVNFileTreeView::showFilesFilterMenu()
{
    QMenu *menu = makeFilterMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Opens 4 below the button's lower left corner.
    menu->popup(m_filterButton->mapToGlobal(QPoint(0, m_filterButton->height() + 4)));
}

QMenu *QRVNFileTreeView::makeFilesRootMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // Queued, so that the menu has finished before the name prompt opens.
    connect(menu->addAction(QStringLiteral("New File…")), &QAction::triggered, this, [this] { newFileClicked(); },
            Qt::QueuedConnection);
    connect(menu->addAction(QStringLiteral("New Folder…")), &QAction::triggered, this, [this] { newFolderClicked(); },
            Qt::QueuedConnection);
    return menu;
}

QMenu *QRVNFileTreeView::makeFileMenu(const QString &path, bool isDirectory, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    SessionManager *manager = sessionManager();
    // The other actions work on the local disk, while rows listed from a host carry that host's
    // paths, so only copying the path is offered.
    if (manager && manager->hostLink()) {
        addFileAction(menu, this, QStringLiteral("Copy Path on Host"), path, &QRVNFileTreeView::copyEntryPath);
        return menu;
    }
    if (isDirectory) {
        addFileAction(menu, this, QStringLiteral("New File Here…"), path, &QRVNFileTreeView::newFileHere);
        addFileAction(menu, this, QStringLiteral("New Folder Here…"), path, &QRVNFileTreeView::newFolderHere);
        menu->addSeparator();
    }
    addFileAction(menu, this, QStringLiteral("Rename…"), path, &QRVNFileTreeView::renameEntry);
    addFileAction(menu, this, QStringLiteral("Duplicate"), path, &QRVNFileTreeView::duplicateEntry);
    addFileAction(menu, this, QStringLiteral("Copy Path"), path, &QRVNFileTreeView::copyEntryPath);
    addFileAction(menu, this, QStringLiteral("Show in File Manager"), path, &QRVNFileTreeView::revealEntry);
    menu->addSeparator();
    addFileAction(menu, this, QStringLiteral("Delete"), path, &QRVNFileTreeView::deleteEntry);
    return menu;
}

// --- clicks and filters ---

void QRVNFileTreeView::fileRowClicked(ClickableRow *sender)
{
    if (!sender || !sender->filePath)
        return;
    const QString path = *sender->filePath;
    if (sender->isDirectory) {
        // remove() returns false when the path was not in the set, which makes this a toggle.
        // Folding a folder leaves the paths of its subfolders in the set, so they stay marked as
        // expanded for when it is unfolded again.
        if (!m_expandedDirs.remove(path))
            m_expandedDirs.insert(path);
        refresh();
        return;
    }
    // A window without a controller or terminal pane has nowhere to open a file, and the click
    // then does nothing.
    QRVNWindowController *controller = QRVNWindowController::forWindow(this);
    QRVNTerminalPane *pane = controller ? controller->terminalPane() : nullptr;
    if (!pane)
        return;
    SessionManager *manager = sessionManager();
    // A path on the host must be opened through the host, not looked up on this machine.
    if (manager && manager->hostLink())
        pane->openHostFile(path);
    else
        pane->openFile(path);
}

void QRVNFileTreeView::toggleHideHidden()
{
    // Flips the effective value: a setting never stored reads as true, so the first toggle stores
    // false.
    UserDefaults::standard().setValue(hideHiddenKey, !hideHiddenFiles());
    refresh();
}

void QRVNFileTreeView::toggleHideLibraries()
{
    UserDefaults::standard().setValue(hideLibrariesKey, !hideLibraries());
    refresh();
}

// --- creating ---

void QRVNFileTreeView::newFileClicked()
{
    SessionManager *manager = sessionManager();
    // Without a project folder there is no base to create in, and the request is dropped silently.
    if (manager && manager->projectDir())
        promptCreate(false, *manager->projectDir());
}

void QRVNFileTreeView::newFolderClicked()
{
    SessionManager *manager = sessionManager();
    if (manager && manager->projectDir())
        promptCreate(true, *manager->projectDir());
}

void QRVNFileTreeView::newFileHere(const QVariant &payload)
{
    // A payload that yields no path is ignored, here as in the other menu handlers.
    if (const std::optional<QString> path = MenuPayload::path(payload))
        promptCreate(false, *path);
}

void QRVNFileTreeView::newFolderHere(const QVariant &payload)
{
    if (const std::optional<QString> path = MenuPayload::path(payload))
        promptCreate(true, *path);
}

void QRVNFileTreeView::alert(const QString &message, const QString &informativeText)
{
    DialogPresenter::Alert alert;
    alert.message = message;
    alert.informativeText = informativeText;
    alert.style = DialogPresenter::Style::warning;
    DialogPresenter::shared().runAlert(alert, window());
}

void QRVNFileTreeView::promptCreate(bool isDirectory, const QString &base)
{
    DialogPresenter::Alert alert;
    alert.message = isDirectory ? QStringLiteral("New Folder") : QStringLiteral("New File");
    alert.informativeText = isDirectory ? QStringLiteral("Name or relative path for the new folder:")
                                        : QStringLiteral("Name or relative path for the new file:");
    alert.style = DialogPresenter::Style::informational;
    alert.buttons = {QStringLiteral("Create"), QStringLiteral("Cancel")};
    // An index into the buttons above: 0 creates, 1 cancels. The answer's handler goes on only for
    // 0.
    alert.cancelButton = 1;
    alert.field = DialogPresenter::Alert::TextField{
        QString(), isDirectory ? QStringLiteral("new-folder") : QStringLiteral("new-file.txt"), 220, 24};
    // The answer may come after the tree is gone. The base is captured by value, so the entry goes
    // into the folder the prompt was opened for even if the project changes meanwhile.
    QPointer<QRVNFileTreeView> weak(this);
    DialogPresenter::shared().showFieldSheet(alert, window(), [weak, isDirectory, base](const DialogPresenter::FieldAnswer &answer) {
        if (!weak || answer.button != 0)
            return;
        const QString name = answer.text.trimmed();
        if (!name.isEmpty())
            weak->createEntry(name, base, isDirectory);
    });
}

void QRVNFileTreeView::createEntry(const QString &name, const QString &base, bool isDirectory)
{
    // The name may hold a relative path, but once cleaned it must stay below the base: "..",
    // "a/../.." or a path back to the base itself would make or open something elsewhere.
    QString relative = QDir::cleanPath(name);
    // A leading slash is read as starting from the base, not from the root: "/docs/x.txt" becomes
    // "docs/x.txt".
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // After cleaning, any remaining ".." can only stand at the front: "a/../b" has become "b", and
    // "a/../.." has become "..". The test includes the slash so that a name like "..notes" is
    // still allowed.
    if (relative.isEmpty() || relative == QLatin1String(".") || relative == QLatin1String("..")
        || relative.startsWith(QLatin1String("../"))) {
        alert(QStringLiteral("Invalid name"),
              QStringLiteral("\"") + name + QStringLiteral("\" leads outside \"") + entryName(base)
                  + QStringLiteral("\": a new entry must stay inside the folder it is made in."));
        return;
    }
    const QString target = FileTreeScan::childPath(base, relative);
    if (existsNoFollow(target)) {
        alert(QStringLiteral("Already exists"), name);
        return;
    }
    // For a folder the whole path is made; for a file only the folders above it, the file itself
    // following below.
    std::optional<QString> error = makePath(isDirectory ? target : parentOf(target));
    if (!error && !isDirectory) {
        // NewOnly: never opens what appeared meanwhile, nor writes through a link.
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            error = file.errorString() + QStringLiteral(": ") + abbreviateHome(target);
    }
    if (error) {
        alert(QStringLiteral("Couldn't create"), *error);
        return;
    }
    // Unfolds everything down to the new entry so that it is visible after the refresh. For the
    // base /p and the target /p/a/b/c.txt this adds /p, /p/a/b and /p/a.
    m_expandedDirs.insert(base);
    // A base of "/" already ends in a slash; adding another would give a prefix that no path
    // matches.
    const QString basePrefix = base.endsWith(QLatin1Char('/')) ? base : QString(base + QLatin1Char('/'));
    for (QString folder = parentOf(target); folder.startsWith(basePrefix) && folder != base; folder = parentOf(folder))
        m_expandedDirs.insert(folder);
    refresh();
    // A new folder is only listed; a new file is also opened in the terminal pane.
    if (isDirectory)
        return;
    QRVNWindowController *controller = QRVNWindowController::forWindow(this);
    if (QRVNTerminalPane *pane = controller ? controller->terminalPane() : nullptr)
        pane->openFile(target);
}

// --- renaming, duplicating, copying, revealing, deleting ---

void QRVNFileTreeView::renameEntry(const QVariant &payload)
{
    const std::optional<QString> path = MenuPayload::path(payload);
    if (!path)
        return;
    const QString oldName = entryName(*path);
    DialogPresenter::Alert prompt;
    prompt.message = QStringLiteral("Rename");
    prompt.informativeText = QStringLiteral("New name for \"") + oldName + QStringLiteral("\":");
    prompt.style = DialogPresenter::Style::informational;
    prompt.buttons = {QStringLiteral("Rename"), QStringLiteral("Cancel")};
    prompt.cancelButton = 1;
    prompt.field = DialogPresenter::Alert::TextField{oldName, QString(), 220, 24};
    QPointer<QRVNFileTreeView> weak(this);
    // Copied for the handler, which runs when the sheet is answered, possibly after this method
    // has returned.
    const QString source = *path;
    DialogPresenter::shared().showFieldSheet(prompt, window(), [weak, source, oldName](const DialogPresenter::FieldAnswer &answer) {
        if (!weak || answer.button != 0)
            return;
        const QString newName = answer.text.trimmed();
        // An empty or unchanged name counts as a change of mind and raises no alert.
        if (newName.isEmpty() || newName == oldName)
            return;
        // A new name is one entry of the same folder, never a path to another.
        if (newName.contains(QLatin1Char('/')) || newName == QLatin1String(".") || newName == QLatin1String("..")) {
            weak->alert(QStringLiteral("Invalid name"),
                        QStringLiteral("\"") + newName
                            + QStringLiteral("\": a name may not contain \"/\" nor be \".\" or \"..\"."));
            return;
        }
        const QString destination = FileTreeScan::childPath(parentOf(source), newName);
        // rename() would replace an existing file without asking, so a name already taken is
        // turned down first.
        if (existsNoFollow(destination)) {
            weak->alert(QStringLiteral("Already exists"), newName);
            return;
        }
        // Acts on the entry itself, so a link is renamed and not its target. Source and
        // destination share a folder.
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) != 0) {
            weak->alert(QStringLiteral("Couldn't rename"), failure(errno, source));
            return;
        }
        weak->refresh();
    });
}

void QRVNFileTreeView::duplicateEntry(const QVariant &payload)
{
    const std::optional<QString> path = MenuPayload::path(payload);
    if (!path)
        return;
    // The free name is chosen just before the copy. Should something take it in between, the
    // exclusive open, mkdir or symlink fails and reports it rather than overwriting.
    if (const std::optional<QString> error = copyEntry(*path, duplicatePath(*path))) {
        alert(QStringLiteral("Couldn't duplicate"), *error);
        return;
    }
    refresh();
}

void QRVNFileTreeView::copyEntryPath(const QVariant &payload)
{
    MenuPayload::copyPath(payload);
}

void QRVNFileTreeView::revealEntry(const QVariant &payload)
{
    if (const std::optional<QString> path = MenuPayload::path(payload))
        UrlOpener::shared().reveal(*path);
}

void QRVNFileTreeView::deleteEntry(const QVariant &payload)
{
    const std::optional<QString> path = MenuPayload::path(payload);
    if (!path)
        return;
    DialogPresenter::Alert confirm;
    confirm.message = QStringLiteral("Move to Trash?");
    confirm.informativeText = QStringLiteral("\"") + entryName(*path) + QStringLiteral("\" will be moved to the Trash.");
    confirm.style = DialogPresenter::Style::warning;
    confirm.buttons = {QStringLiteral("Move to Trash"), QStringLiteral("Cancel")};
    confirm.cancelButton = 1;
    // The result is the index of the pressed button: only 0, "Move to Trash", goes on.
    if (DialogPresenter::shared().runAlert(confirm, window()) != 0)
        return;
    QFile entry(*path);
    // If the trash does not accept the entry, the user is told why; there is no fallback to
    // deleting it outright.
    if (!entry.moveToTrash()) {
        alert(QStringLiteral("Couldn't delete"), entry.errorString() + QStringLiteral(": ") + abbreviateHome(*path));
        return;
    }
    refresh();
}

#include "moc_QRVNFileTreeView.cpp"
