#include "HeadlessTab.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_FileTabsTest {
namespace {
const QString kHostChange = QStringLiteral("quorvane.hostWorkspaceDidChange");

QString makeFile(const QString &folder, const QString &name, const QByteArray &content = "hello\n")
{
    const QString dir = TestHome::makeDir(folder);
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QRVNTab *fileTab(QRVNTerminalPane &pane, const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    for (QRVNTab *tab : pane.tabViews()) {
        if (tab->kind() == QRVNTab::Kind::file && tab->title()->text().contains(name))
            return tab;
    }
    return nullptr;
}

// A window with a session tab and a host link whose reads are recorded and answered by
// the test.
struct FileWindow
{
    QRVNWindowController controller;
    Session *session = nullptr;
    HostProjectLink link;
    QStringList reads;
    QList<std::function<void(const HostWorkspaceMirror::ReadResult &)>> pending;

    FileWindow()
    {
        session = addHeadlessTab(*manager(), QStringLiteral("shell"), QStringLiteral("claude"));
        link.setHostName(QStringLiteral("studio"));
        pane()->setHostFileReader([this](HostProjectLink *asked, const QString &path,
                                         std::function<void(const HostWorkspaceMirror::ReadResult &)> completion) {
            QCOMPARE(asked, &link);
            reads << path;
            pending << completion;
        });
    }
    ~FileWindow() { manager()->setHostLink(nullptr); }
    SessionManager *manager() { return controller.sessionManager(); }
    QRVNTerminalPane *pane() { return controller.terminalPane(); }
    QRVNFileEditor *editor(const QString &path) { return pane()->fileEditors().value(path); }
};
}

class FileTabsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    void nextFileSelection_data()
    {
        QTest::addColumn<int>("closedIndex"); // -1: none
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QStringList>("mru");
        QTest::addColumn<QString>("expected"); // "" for none
        const QStringList three{"/a", "/b", "/c"};
        QTest::newRow("no visits, index past the end: the last") << 5 << three << QStringList() << "/c";
        QTest::newRow("no visits, index 1: the tab in its place") << 1 << three << QStringList() << "/b";
        QTest::newRow("no visits, no index") << -1 << three << QStringList() << "";
        QTest::newRow("most recent visit still open") << 0 << three << QStringList{"/gone", "/c", "/a"} << "/c";
        QTest::newRow("visits all closed: by index") << 0 << three << QStringList{"/x", "/y"} << "/a";
        QTest::newRow("nothing open") << 0 << QStringList() << QStringList{"/a"} << "";
    }
    void nextFileSelection()
    {
        QFETCH(int, closedIndex);
        QFETCH(QStringList, open);
        QFETCH(QStringList, mru);
        QFETCH(QString, expected);
        const std::optional<QString> next = QRVNTerminalPane::nextFileSelection(
            closedIndex < 0 ? std::nullopt : std::optional<qsizetype>(closedIndex), open, mru);
        QCOMPARE(next.value_or(QString()), expected);
    }

    // Opening again selects without a second editor or a move; closing the selected tab
    // selects the most recently visited open file; closing another keeps the selection;
    // closing the last shows the session again.
    void openSelectAndClose()
    {
        FileWindow w;
        const QString a = makeFile(QStringLiteral("files-mru"), QStringLiteral("a.txt"));
        const QString b = makeFile(QStringLiteral("files-mru"), QStringLiteral("b.txt"));
        const QString c = makeFile(QStringLiteral("files-mru"), QStringLiteral("c.txt"));
        QRVNTerminalPane *pane = w.pane();
        pane->openFile(a);
        QRVNFileEditor *editorA = w.editor(a);
        pane->openFile(b);
        pane->openFile(c);
        QCOMPARE(pane->openFiles(), QStringList({a, b, c}));
        QCOMPARE(pane->selectedFile(), c);
        QVERIFY(!pane->installedSessionID());

        pane->openFile(a);
        QCOMPARE(w.editor(a), editorA);
        QCOMPARE(pane->openFiles(), QStringList({a, b, c}));
        QCOMPARE(pane->selectedFile(), a);
        QCOMPARE(pane->fileMRU(), QStringList({a, c, b}));

        // Closing the selected a: c was visited after b.
        QRVNTab *tabA = fileTab(*pane, a);
        QVERIFY(tabA);
        tabA->closeButton()->click();
        QCOMPARE(pane->openFiles(), QStringList({b, c}));
        QCOMPARE(pane->selectedFile(), c);
        QVERIFY(!pane->fileEditors().contains(a));
        QVERIFY(!pane->fileMRU().contains(a));

        // Clicking a tab selects it; closing another one keeps that selection.
        fileTab(*pane, b)->title()->onClick();
        QCOMPARE(pane->selectedFile(), b);
        pane->requestCloseFile(c);
        QCOMPARE(pane->selectedFile(), b);
        QCOMPARE(pane->openFiles(), QStringList{b});

        // The window's close command closes the selected file tab, then the session shows.
        pane->closeActiveTab();
        QVERIFY(pane->openFiles().isEmpty());
        QVERIFY(!pane->selectedFile());
        QCOMPARE(pane->installedSessionID(), w.session->id());
        QCOMPARE(w.manager()->sessions().size(), 1);
    }

    // A dirty file asks before closing: Save writes and closes, a failing Save keeps the
    // tab with its edits, Discard closes without writing, Cancel keeps everything; a clean
    // file closes without asking.
    void dirtyClose_data()
    {
        QTest::addColumn<QString>("edit");   // "" for a clean file
        QTest::addColumn<int>("button");     // 0 Save, 1 Discard, 2 Cancel
        QTest::addColumn<bool>("failSave");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QByteArray>("onDisk");
        QTest::newRow("Save") << "edited\n" << 0 << false << true << QByteArray("edited\n");
        QTest::newRow("Save fails: tab and edits stay") << "edited\n" << 0 << true << false << QByteArray();
        QTest::newRow("Discard") << "edited\n" << 1 << false << true << QByteArray("hello\n");
        QTest::newRow("Cancel") << "edited\n" << 2 << false << false << QByteArray("hello\n");
        QTest::newRow("clean: no dialog") << "" << 2 << false << true << QByteArray("hello\n");
    }
    void dirtyClose()
    {
        QFETCH(QString, edit);
        QFETCH(int, button);
        QFETCH(bool, failSave);
        QFETCH(bool, closed);
        QFETCH(QByteArray, onDisk);
        ScriptedDialogPresenter presenter;
        presenter.buttons = {button};
        FileWindow w;
        const QString folder = QStringLiteral("files-dirty-") + QString(QTest::currentDataTag()).replace(' ', '-')
                                   .remove(QLatin1Char(':'));
        const QString path = makeFile(folder, QStringLiteral("notes.md"));
        w.pane()->openFile(path);
        QRVNFileEditor *editor = w.editor(path);
        QTRY_VERIFY(!editor->isLoading());
        if (!edit.isEmpty())
            editor->textView()->setPlainText(edit);
        QCOMPARE(editor->isDirty(), !edit.isEmpty());
        QVERIFY(fileTab(*w.pane(), path)->title()->text().contains(QStringLiteral("\u25CF")) == !edit.isEmpty());
        if (failSave) {
            // The file's folder is replaced by a plain file: the write cannot succeed, even as root.
            const QString dir = QFileInfo(path).path();
            QVERIFY(QDir(dir).removeRecursively());
            QFile blocker(dir);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }

        w.pane()->requestCloseFile(path);
        const QStringList expectedDialog =
            edit.isEmpty() ? QStringList()
                           : QStringList({"Close without saving?", "notes.md has unsaved changes.", "Save", "Discard",
                                          "Cancel"});
        QCOMPARE(presenter.shown.mid(0, 5), expectedDialog);
        if (failSave) {
            // The file is no longer reachable: saving anyway is offered, and then fails.
            QCOMPARE(presenter.alerts.value(1).buttons, QStringList({"Save Anyway", "Cancel"}));
            QCOMPARE(presenter.alerts.value(2).message, QStringLiteral("Couldn't save file"));
        }
        QCOMPARE(w.pane()->openFiles().contains(path), !closed);
        QCOMPARE(w.pane()->fileEditors().contains(path), !closed);
        if (!closed) {
            QCOMPARE(w.editor(path), editor);
            QCOMPARE(editor->textView()->toPlainText(), edit);
            QVERIFY(editor->isDirty());
            QCOMPARE(w.pane()->selectedFile(), path);
        }
        QCOMPARE(contentOf(path), onDisk);
    }

    // Host files: read once when opened, read again for a "files" change of their own
    // folder (or of every folder) posted for this window; never for other kinds, other
    // windows, or local files. Answers fill the read-only editor; late ones are dropped.
    void hostFiles()
    {
        FileWindow w;
        QRVNWindowController other;
        QRVNTerminalPane *pane = w.pane();
        pane->openHostFile(QStringLiteral("/srv/app/src/a.txt"));
        QVERIFY(pane->openFiles().isEmpty()); // no host link: no tab
        QVERIFY(w.reads.isEmpty());

        w.manager()->setHostLink(&w.link);
        const QString a = QStringLiteral("/srv/app/src/a.txt");
        const QString b = QStringLiteral("/srv/app/b.txt");
        const QString local = makeFile(QStringLiteral("files-host-local"), QStringLiteral("local.txt"));
        pane->openHostFile(a);
        QVERIFY(w.editor(a)->isReadOnly());
        QCOMPARE(w.editor(a)->textView()->toPlainText(), QStringLiteral("Loading from studio…"));
        pane->openHostFile(b);
        pane->openFile(local);
        pane->openHostFile(a);
        QCOMPARE(w.reads, QStringList({a, b}));
        QCOMPARE(pane->selectedFile(), a);

        HostWorkspaceMirror::FileContent content;
        content.text = QStringLiteral("from the host");
        content.size = 13;
        w.pending.at(0)({content, std::nullopt});
        QCOMPARE(w.editor(a)->textView()->toPlainText(), QStringLiteral("from the host"));
        w.pending.at(1)({std::nullopt, HostClient::RequestError{HostClient::RequestError::Kind::offline, {}}});
        QCOMPARE(w.editor(b)->textView()->toPlainText(),
                 QStringLiteral("Can't read this file on the host: not connected to the host"));

        NotificationCenter &center = NotificationCenter::defaultCenter();
        auto post = [&](const void *object, const QVariantMap &info) {
            w.reads.clear();
            center.post(kHostChange, object, info);
            return w.reads;
        };
        QCOMPARE(post(w.manager(), {{"kind", "files"}, {"dirs", QStringList{"/srv/app/src"}}}), QStringList{a});
        QCOMPARE(post(w.manager(), {{"kind", "files"}, {"dirs", QStringList{"/srv/app/src/deeper", "/srv"}}}),
                 QStringList());
        QCOMPARE(post(w.manager(), {{"kind", "files"}, {"dirs", QVariantList{"/srv/app"}}}), QStringList{b});
        QCOMPARE(post(w.manager(), {{"kind", "files"}}), QStringList({a, b}));
        QCOMPARE(post(w.manager(), {{"kind", "git"}}), QStringList());
        QCOMPARE(post(w.manager(), {{"kind", "worktrees"}, {"dirs", QStringList{"/srv/app"}}}), QStringList());
        QCOMPARE(post(w.manager(), {}), QStringList());
        QCOMPARE(post(other.sessionManager(), {{"kind", "files"}}), QStringList());
        QCOMPARE(post(nullptr, {{"kind", "files"}}), QStringList());
        QTRY_COMPARE(w.editor(local)->textView()->toPlainText(), QStringLiteral("hello\n"));

        // An answer for a tab closed meanwhile, or reopened as a local file, is dropped.
        w.reads.clear();
        w.pending.clear();
        center.post(kHostChange, w.manager(), {{"kind", "files"}});
        QCOMPARE(w.pending.size(), 2);
        pane->closeFile(a);
        w.pending.at(0)({content, std::nullopt});
        QVERIFY(!pane->fileEditors().contains(a));
        QCOMPARE(pane->openFiles(), QStringList({b, local}));
    }

    // The host answers reads from several threads: a file changed twice in a row may have
    // its second read answered before its first. The tab ends on the newest answer asked
    // for, also when it was closed and opened again while an old read was out.
    void hostAnswersOutOfOrder_data()
    {
        QTest::addColumn<bool>("reopened");
        QTest::newRow("a newer read answered first") << false;
        QTest::newRow("closed and opened again meanwhile") << true;
    }
    void hostAnswersOutOfOrder()
    {
        QFETCH(bool, reopened);
        FileWindow w;
        w.manager()->setHostLink(&w.link);
        QRVNTerminalPane *pane = w.pane();
        const QString a = QStringLiteral("/srv/app/src/a.txt");
        const auto text = [](const QString &body) {
            HostWorkspaceMirror::FileContent content;
            content.text = body;
            content.size = body.size();
            return HostWorkspaceMirror::ReadResult{content, std::nullopt};
        };
        pane->openHostFile(a);
        if (reopened) {
            pane->closeFile(a);
            pane->openHostFile(a);
        } else {
            NotificationCenter::defaultCenter().post(kHostChange, w.manager(), {{"kind", "files"}});
        }
        QCOMPARE(w.pending.size(), 2);
        w.pending.at(1)(text(QStringLiteral("second version")));
        QCOMPARE(w.editor(a)->textView()->toPlainText(), QStringLiteral("second version"));
        w.pending.at(0)(text(QStringLiteral("first version")));
        QCOMPARE(w.editor(a)->textView()->toPlainText(), QStringLiteral("second version"));
    }

    // New editors start at 13 points plus the pane's delta, within 8...40.
    void editorSizes_data()
    {
        QTest::addColumn<double>("delta");
        QTest::addColumn<double>("size");
        QTest::newRow("-10: 8") << -10.0 << 8.0;
        QTest::newRow("+30: 40") << 30.0 << 40.0;
        QTest::newRow("+2: 15") << 2.0 << 15.0;
    }
    void editorSizes()
    {
        QFETCH(double, delta);
        QFETCH(double, size);
        FileWindow w;
        w.manager()->setHostLink(&w.link);
        w.pane()->setEditorFontDelta(delta);
        const QString local = makeFile(QStringLiteral("files-size"), QStringLiteral("s.txt"));
        w.pane()->openFile(local);
        w.pane()->openHostFile(QStringLiteral("/srv/app/s.txt"));
        QCOMPARE(w.editor(local)->fontSize, size);
        QCOMPARE(w.editor(QStringLiteral("/srv/app/s.txt"))->fontSize, size);
        QCOMPARE(w.editor(local)->textView()->font().pixelSize(), int(size));
    }
};

QRVN_TEST(FileTabsTest)
} // namespace TestFile_FileTabsTest

#include "FileTabsTest.moc"
