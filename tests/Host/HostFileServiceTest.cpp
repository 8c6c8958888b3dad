/*
 * Sends file, Git status and worktree requests through callHost() to a HostRuntime and compares
 * the JSON replies with what is on disk. initTestCase() builds one tree of files, folders, links
 * and a FIFO that the tests share, so a test that adds names to it takes them away again before
 * another listing is compared. Requests pass through call(), which fills in the project and the
 * one registered client. Two tests also switch HostPaths to its walk-only mode, so that the same
 * expectations are held against both ways of opening a path.
 */
#include "FakeAgentProvider.h"
#include "GitRepoFixture.h"
#include "HostWorkspaceCalls.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostPaths.h"
#include "Host/HostProject.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostWorkspace.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_HostFileServiceTest {
using GitRepoFixture::writeFile;

// "fs.list", "fs.read", "fs.watch", "git.status" and "worktrees.list" answered by a runtime
// with one open project that is a real repository. "@" stands for the project path.
class HostFileServiceTest : public QObject
{
    Q_OBJECT

    QString m_base;
    // Set once in initTestCase(). m_base is its parent folder, so whatever is put directly into
    // m_base lies outside the project.
    QString m_project;
    std::unique_ptr<HostRuntime> m_runtime;
    // One client serves the whole run: it is registered with the runtime and passed with each
    // call, and watch() looks up the watched folders under this same peer.
    std::shared_ptr<WatchingPeer> m_peer = std::make_shared<WatchingPeer>();

    // A "project" given by the test wins, even one of the wrong type, which is how the error rows
    // get past the default. When `deferred` is given, it reports whether the answer was put off
    // instead of given at once.
    QJsonObject call(const QString &op, QJsonObject args, bool *deferred = nullptr)
    {
        if (!args.contains("project"))
            args.insert("project", m_project);
        return callHost(*m_runtime, op, args, m_peer, deferred);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_project = GitRepoFixture::makeRepo(QStringLiteral("files/proj"));
        QVERIFY(!m_project.isEmpty());
        m_base = QFileInfo(m_project).path();
        QVERIFY(QDir().mkpath(m_project + "/a/b/c"));
        QVERIFY(QDir().mkpath(m_project + "/src"));
        // node_modules and .env exist to be left out: a default listing shows neither, and the row
        // with both hide flags off shows both.
        QVERIFY(QDir().mkpath(m_project + "/node_modules"));
        writeFile(m_project + "/a/b/c/deep.txt", "deep\n");
        writeFile(m_project + "/.env", "SECRET=1\n");
        writeFile(m_project + "/empty.txt", "");
        // 5 MiB is above both read limits that read_data() expects, 1 MiB by default and 4 MiB at
        // most, so each can be seen cutting the file.
        QByteArray big(5 * 1024 * 1024, 'x');
        writeFile(m_project + "/big.txt", big);
        // Four bytes of "head", one zero byte and 20,000 letters make 20,005 bytes. The zero byte
        // sits at offset 4, so a read of at most 4 bytes stops just before it.
        QByteArray zero = "head";
        zero.append('\0');
        zero.append(QByteArray(20000, 'y'));
        writeFile(m_project + "/zero.bin", zero);
        QVERIFY(QDir().mkpath(m_base + "/outside"));
        writeFile(m_base + "/outside/secret.txt", "no\n");
        // Both links stand inside the project and lead to a sibling folder of it. Listings show
        // them as entries, but following them must be refused.
        QVERIFY(QFile::link(m_base + "/outside", m_project + "/away"));
        QVERIFY(QFile::link(m_base + "/outside/secret.txt", m_project + "/secret-link"));
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here, so a read that did not check the file type could hang.
        QCOMPARE(::mkfifo(QFile::encodeName(m_project + "/pipe").constData(), 0600), 0);

        m_runtime = std::make_unique<HostRuntime>(m_base + "/config");
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(m_project, false)));
        m_runtime->registerClient(m_peer);
    }

    void cleanupTestCase()
    {
        // The runtime goes first, then events still queued are delivered while the application
        // object exists.
        m_runtime.reset();
        QCoreApplication::processEvents();
    }

    // Failures every operation shares, and the one that passes an operation on.
    void commonErrors_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        for (const char *op : {"fs.list", "fs.read", "fs.watch", "git.status", "worktrees.list"}) {
            // The number 5 counts as a present "project", so call() does not replace it and the
            // host gets to see the wrong type.
            QTest::addRow("%s without project", op) << op << QJsonObject{{"project", 5}}
                                                    << "bad arguments: 'project' is required";
            // The error must name the cleaned path: "~/nowhere/" comes back with the home folder
            // spelled out and without the trailing slash.
            QTest::addRow("%s of a closed project", op) << op << QJsonObject{{"project", "~/nowhere/"}}
                                                        << "project not open on the host: " + QDir::homePath()
                    + "/nowhere";
        }
        // call() adds the open project here, so the unknown op is the only thing left to complain
        // about.
        QTest::newRow("another op") << "fs.nothing" << QJsonObject{} << "unknown op 'fs.nothing'";
    }
    void commonErrors()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QCOMPARE(call(op, args).value("error").toString(), error);
    }

    void list_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("names");
        // Folders come before files, and each group is sorted without regard to case, which puts
        // README.md between "pipe" and "secret-link". "away" is a link to a folder and is sorted
        // with the folders.
        const QStringList root{"a", "away", "src", "big.txt", "empty.txt", "pipe", "README.md", "secret-link", "zero.bin"};
        QTest::newRow("no path") << QJsonObject{} << "" << "" << root;
        QTest::newRow("empty path") << QJsonObject{{"path", ""}} << "" << "" << root;
        QTest::newRow("dot") << QJsonObject{{"path", "."}} << "" << "" << root;
        QTest::newRow("root with slash") << QJsonObject{{"path", "@/"}} << "" << "" << root;
        QTest::newRow("path of wrong type is the root") << QJsonObject{{"path", 3}} << "" << "" << root;
        QTest::newRow("hidden and libraries shown")
            << QJsonObject{{"hide_hidden", false}, {"hide_libraries", false}} << "" << ""
            << QStringList{".git", ".quorvane", "a", "away", "node_modules", "src", ".env", "big.txt", "empty.txt", "pipe",
                           "README.md", "secret-link", "zero.bin"};
        // Doubled slashes and "." parts are dropped, and the reply names the cleaned path,
        // "a/b/c".
        QTest::newRow("a//b/./c") << QJsonObject{{"path", "a//b/./c"}} << "" << "a/b/c" << QStringList{"deep.txt"};
        // Resolved, this would still lie inside the project; a ".." part is refused all the same,
        // from the text alone.
        QTest::newRow("a/../b") << QJsonObject{{"path", "a/../b"}} << "path escapes the project: a/../b" << ""
                                << QStringList{};
        // "@2" becomes the project path with a 2 on its end, a sibling that shares the whole
        // prefix. A comparison of prefixes that ignored the path separator would let it in.
        QTest::newRow("sibling folder") << QJsonObject{{"path", "@2"}} << "path escapes the project: @2" << ""
                                        << QStringList{};
        // Nothing in the text "away" is wrong, so this refusal needs the disk, and its message
        // carries the absolute path instead of the path as sent.
        QTest::newRow("link out of the project") << QJsonObject{{"path", "away"}} << "path escapes the project: @/away"
                                                 << "" << QStringList{};
        QTest::newRow("a file") << QJsonObject{{"path", "empty.txt"}} << "not a readable directory: empty.txt" << ""
                                << QStringList{};
        QTest::newRow("missing") << QJsonObject{{"path", "nope"}} << "no such file or directory: @/nope" << ""
                                 << QStringList{};
    }
    void list()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(QString, path);
        QFETCH(QStringList, names);
        // Only strings are expanded; the row that sends the number 3 must reach the host
        // unchanged.
        if (args.value("path").isString())
            args.insert("path", args.value("path").toString().replace('@', m_project));
        bool deferred = false;
        const QJsonObject reply = call("fs.list", args, &deferred);
        // replace() edits in place, so it works on a copy and `error` keeps its "@/". The next
        // check needs that mark: "a/../b" is refused at once with the path as sent, while "away"
        // is refused later with "@/away".
        QCOMPARE(reply.value("error").toString(), QString(error).replace('@', m_project));
        // Only the path's text is judged at once; the disk is read later.
        QCOMPARE(deferred, !error.startsWith("path escapes the project: ") || error.contains("@/"));
        if (!error.isEmpty())
            return;
        QCOMPARE(reply.value("path").toString(), path);
        QStringList listed;
        for (const QJsonValue &entry : reply.value("entries").toArray())
            listed << entry.toObject().value("name").toString();
        QCOMPARE(listed.join(' '), names.join(' '));
    }

    // The entries' keys: a link to a folder is a folder, a link to a file has its target's size.
    void listEntries()
    {
        const QJsonObject reply = call("fs.list", {{"hide_hidden", false}});
        QHash<QString, QJsonObject> byName;
        for (const QJsonValue &entry : reply.value("entries").toArray())
            byName.insert(entry.toObject().value("name").toString(), entry.toObject());
        // The mtime is copied from the reply itself, so this line pins the set of keys and the
        // other values but not the time. The size of a linked folder is given as 0.
        QCOMPARE(byName.value("away"), (QJsonObject{{"name", "away"}, {"type", "dir"}, {"symlink", true}, {"size", 0},
                                                   {"mtime", byName.value("away").value("mtime")}, {"hidden", false}}));
        // 3 is the length of "no\n", the content of the link's target. The listing tells type and
        // size of a target outside the project, although fs.read refuses to open the same link.
        QCOMPARE(byName.value("secret-link").value("size"), QJsonValue(3));
        QCOMPARE(byName.value("secret-link").value("type"), QJsonValue("file"));
        QCOMPARE(byName.value(".env").value("hidden"), QJsonValue(true));
        QCOMPARE(byName.value("big.txt").value("size"), QJsonValue(5 * 1024 * 1024));
        // Listings give the time in whole seconds, unlike fs.read, whose reply is checked to
        // within milliseconds.
        const double mtime = byName.value("big.txt").value("mtime").toDouble();
        QCOMPARE(mtime, double(QFileInfo(m_project + "/big.txt").lastModified().toSecsSinceEpoch()));
    }

    void read_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("bytes"); // decoded length of "data"
        QTest::addColumn<bool>("binary");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("empty file") << QJsonObject{{"path", "empty.txt"}} << "" << 0LL << 0LL << false << false;
        // The requested 10,000,000 is lowered to 4 MiB, 4,194,304 bytes. The file has 5,242,880,
        // so the reply is marked truncated while "size" still gives the full length.
        QTest::newRow("5 MiB with max 10,000,000") << QJsonObject{{"path", "big.txt"}, {"max", 10000000}} << ""
                                                   << 5242880LL << 4194304LL << false << true;
        QTest::newRow("default max") << QJsonObject{{"path", "big.txt"}} << "" << 5242880LL << 1048576LL << false
                                     << true;
        QTest::newRow("max of wrong type is the default") << QJsonObject{{"path", "big.txt"}, {"max", "5"}} << ""
                                                          << 5242880LL << 1048576LL << false << true;
        // README.md has 6 bytes. A limit of 0 is taken at its word: no data, and truncated because
        // something was left out.
        QTest::newRow("max 0") << QJsonObject{{"path", "README.md"}, {"max", 0}} << "" << 6LL << 0LL << false << true;
        // A negative limit acts like 0 and does not fall back to the default, as a limit of the
        // wrong type does.
        QTest::newRow("negative max") << QJsonObject{{"path", "README.md"}, {"max", -4}} << "" << 6LL << 0LL << false
                                      << true;
        // A zero byte among the bytes read marks the file as binary, and then no data is sent at
        // all. That does not count as truncated, even though 20,005 bytes stay behind.
        QTest::newRow("zero byte early") << QJsonObject{{"path", "zero.bin"}} << "" << 20005LL << 0LL << true << false;
        // Only "head" is read, so the zero byte behind it goes unnoticed and the reply is
        // ordinary, truncated data.
        QTest::newRow("zero byte past what was read") << QJsonObject{{"path", "zero.bin"}, {"max", 4}} << "" << 20005LL
                                                      << 4LL << false << true;
        QTest::newRow("root") << QJsonObject{{"path", "."}} << "bad arguments: 'path' must name a file" << 0LL << 0LL
                              << false << false;
        QTest::newRow("no path") << QJsonObject{} << "bad arguments: 'path' must name a file" << 0LL << 0LL << false
                                 << false;
        QTest::newRow("folder") << QJsonObject{{"path", "src"}} << "bad arguments: not a file: src" << 0LL << 0LL
                                << false << false;
        QTest::newRow("fifo") << QJsonObject{{"path", "pipe"}} << "bad arguments: not a file: pipe" << 0LL << 0LL
                              << false << false;
        QTest::newRow("link out") << QJsonObject{{"path", "secret-link"}} << "path escapes the project: @/secret-link"
                                  << 0LL << 0LL << false << false;
        QTest::newRow("missing") << QJsonObject{{"path", "a/none.txt"}} << "no such file or directory: @/a/none.txt"
                                 << 0LL << 0LL << false << false;
    }
    void read()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(qint64, size);
        QFETCH(qint64, bytes);
        QFETCH(bool, binary);
        QFETCH(bool, truncated);
        const QJsonObject reply = call("fs.read", args);
        QCOMPARE(reply.value("error").toString(), QString(error).replace('@', m_project));
        if (!error.isEmpty())
            return;
        QCOMPARE(reply.value("path").toString(), args.value("path").toString());
        QCOMPARE(qint64(reply.value("size").toDouble()), size);
        const QByteArray data = QByteArray::fromBase64(reply.value("data").toString().toLatin1());
        QCOMPARE(qint64(data.size()), bytes);
        QCOMPARE(reply.value("binary").toBool(), binary);
        QCOMPARE(reply.value("truncated").toBool(), truncated);
        const double mtime = reply.value("mtime").toDouble();
        const QString abs = m_project + "/" + args.value("path").toString();
        // The reply gives seconds with a fraction as a double; the margin of 2 ms absorbs the
        // rounding against the file's millisecond time.
        QVERIFY(qAbs(mtime - QFileInfo(abs).lastModified().toMSecsSinceEpoch() / 1000.0) < 0.002);
        // What comes back must be the file's own first bytes. Rows that expect none, such as the
        // binary one, have nothing to compare.
        if (bytes > 0)
            QCOMPARE(data, GitRepoFixture::readFile(abs).left(int(bytes)));
    }

    // A folder whose full listing would not fit on one line of the protocol (tens of
    // thousands of long names, or names that JSON spells six bytes a character) answers
    // its first entries in order, within the line a client can read, and says it stopped;
    // a folder that fits says nothing of the kind.
    void listOfAHugeFolder_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QByteArray>("stem");
        QTest::addColumn<bool>("truncated");
        // Each name has 6 digits and 240 letters, 246 bytes, so the names alone come to 6,642,000
        // bytes before any other key is added.
        QTest::newRow("27,000 long names") << 27000 << QByteArray(240, 'n') << true;
        QTest::newRow("6,000 names of control characters") << 6000 << QByteArray(240, '\x01') << true;
        // 2,000 names of 246 bytes are 492,000 bytes, which has to pass without being cut.
        QTest::newRow("2,000 long names fit") << 2000 << QByteArray(240, 'n') << false;
    }
    void listOfAHugeFolder()
    {
        QFETCH(int, files);
        QFETCH(QByteArray, stem);
        QFETCH(bool, truncated);
        const QString folder = m_project + "/many";
        QVERIFY(QDir().mkpath(folder));
        QStringList names;
        for (int i = 0; i < files; ++i) {
            // Counting from 100000 keeps the number at six digits, so sorting by name gives the
            // order of creation and entry i can be compared with names.at(i).
            const QByteArray name = QByteArray::number(100000 + i) + stem;
            const int fd = ::open(QFile::encodeName(folder + "/").append(name).constData(), O_CREAT | O_WRONLY, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
            names << QFile::decodeName(name);
        }
        const QJsonObject reply = call("fs.list", {{"path", "many"}});
        // Removed before the first check, because a failing check returns from the function and
        // would leave the folder in the listings of other tests.
        QDir(folder).removeRecursively();
        // The limit holds for the whole encoded line, so the reply is wrapped and encoded as a
        // response before it is measured.
        const QByteArray line = HostProtocol::encode(HostProtocol::response(QJsonValue(1e15), reply));
        QVERIFY2(line.size() <= HostProtocol::maxLineBytes, qPrintable(QString::number(line.size())));
        // A lower bound as well: a listing that gave up after a handful of entries would fit the
        // line but fail here.
        if (truncated)
            QVERIFY(line.size() > HostProtocol::maxLineBytes / 2);
        const QJsonArray entries = reply.value("entries").toArray();
        // A complete listing has no "truncated" key at all; Undefined stands for its absence, and
        // a false value would fail.
        QCOMPARE(reply.value("truncated"), truncated ? QJsonValue(true) : QJsonValue(QJsonValue::Undefined));
        QVERIFY(!entries.isEmpty());
        QCOMPARE(entries.size() < files, truncated);
        // A sample shows that the entries are an unbroken start of the sorted names: with 2,000
        // files it looks at 0, 997 and 1994. A skipped entry would shift the later ones.
        for (qsizetype i = 0; i < entries.size(); i += 997)
            QCOMPARE(entries.at(i).toObject().value("name").toString(), names.at(i));
    }

    // Links that stay inside the project are followed however the file is opened (openat2
    // refuses absolute links, so those take the walk); a link out is refused either way. A
    // link that leads to itself leads nowhere, not out.
    void linksInside_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("walkOnly");
        QTest::addColumn<QString>("error");
        // Seven cases, each run in both modes with the same expected result, so the two ways of
        // opening cannot drift apart.
        for (const bool walk : {false, true}) {
            const QString how = walk ? " (walk)" : " (openat2)";
            QTest::newRow(qPrintable("relative link" + how)) << "rel-link" << walk << "";
            QTest::newRow(qPrintable("absolute link" + how)) << "abs-link" << walk << "";
            QTest::newRow(qPrintable("through a folder link" + how)) << "dir-link/b/c/deep.txt" << walk << "";
            QTest::newRow(qPrintable("link out" + how)) << "secret-link" << walk << "path escapes the project: @/secret-link";
            QTest::newRow(qPrintable("folder link out" + how)) << "away/secret.txt" << walk
                                                               << "path escapes the project: @/away/secret.txt";
            QTest::newRow(qPrintable("link loop" + how)) << "loop" << walk << "no such file or directory: @/loop";
            QTest::newRow(qPrintable("through a link loop" + how)) << "loop/deep.txt" << walk
                                                                   << "no such file or directory: @/loop/deep.txt";
        }
    }
    void linksInside()
    {
        QFETCH(QString, path);
        QFETCH(bool, walkOnly);
        QFETCH(QString, error);
        // Made here and removed again: the listings of the other tests do not show them.
        QFile::link("a/b/c/deep.txt", m_project + "/rel-link");
        QFile::link(m_project + "/a/b/c/deep.txt", m_project + "/abs-link");
        QFile::link("a", m_project + "/dir-link");
        // The link's target is its own name, so following it never reaches a file.
        QFile::link("loop", m_project + "/loop");
        // The switch outlives this test, so it is put back right after the single request, with no
        // check in between that could return early.
        HostPaths::setWalkOnlyForTesting(walkOnly);
        const QJsonObject reply = call("fs.read", {{"path", path}});
        HostPaths::setWalkOnlyForTesting(false);
        for (const char *link : {"/rel-link", "/abs-link", "/dir-link", "/loop"})
            QFile::remove(m_project + link);
        QCOMPARE(reply.value("error").toString(), QString(error).replace('@', m_project));
        if (error.isEmpty())
            QCOMPARE(QByteArray::fromBase64(reply.value("data").toString().toLatin1()), QByteArray("deep\n"));
    }

    // A file (or folder) flipped between a plain one and a link to a secret outside the
    // project while the client reads (or lists) it 5,000 times: not one byte (or name) from
    // outside comes back, whether the kernel opens it beneath the project or the walk does.
    void linkRace_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("walkOnly");
        QTest::newRow("read, openat2") << "fs.read" << false;
        QTest::newRow("read, walk") << "fs.read" << true;
        QTest::newRow("list, openat2") << "fs.list" << false;
        QTest::newRow("list, walk") << "fs.list" << true;
    }
    void linkRace()
    {
        QFETCH(QString, op);
        QFETCH(bool, walkOnly);
        const bool listing = op == "fs.list";
        QVERIFY(QDir().mkpath(m_base + "/keys"));
        const QString secret = m_base + "/keys/id_ed25519";
        writeFile(secret, "PRIVATE KEY MATERIAL\n");
        // `victim` is the name the client asks for, and `other` holds its counterpart. Both are
        // encoded up front, so the thread's loop has little to do but swap.
        const QByteArray victim = QFile::encodeName(m_project + "/flip");
        const QByteArray other = victim + ".other";
        // Each turn swaps the two names in one step: the plain one and the link.
        if (listing) {
            QVERIFY(QDir().mkpath(m_project + "/flip"));
            writeFile(m_project + "/flip/harmless", "harmless\n");
        } else {
            writeFile(m_project + "/flip", "harmless\n");
        }
        // The link starts under the other name, so "flip" is the plain file or folder until the
        // first swap.
        QVERIFY(::symlink(QFile::encodeName(listing ? m_base + "/keys" : secret).constData(), other.constData()) == 0);
        std::atomic<bool> stop{false};
        // The thread uses locals of this function by reference and must be joined before they go.
        // No check may stand between here and join(): a failing one would return early and destroy
        // a running std::thread, which ends the process.
        std::thread flipper([&] {
            // A pause between swaps: the host's watch of the project follows every folder
            // moved in or out, and unpaused swaps would keep its main thread at that alone.
            while (!stop.load()) {
                ::renameat2(AT_FDCWD, other.constData(), AT_FDCWD, victim.constData(), RENAME_EXCHANGE);
                // In the read rows a file and a link trade places and no folder moves, so they
                // swap without a pause and hit more of the gaps between a check and an open.
                if (listing)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        HostPaths::setWalkOnlyForTesting(walkOnly);
        int leaked = 0;
        int plain = 0;
        int refused = 0;
        for (int i = 0; i < 5000; ++i) {
            const QJsonObject reply = call(op, {{"path", "flip"}});
            // Listings are searched as JSON text and reads as decoded bytes, so one set of markers
            // serves both: "PRIVATE" is in the secret's content, "id_ed25519" is its name, and
            // "harmless" is both a content and a name.
            const QByteArray data = listing ? QJsonDocument(reply.value("entries").toArray()).toJson()
                                            : QByteArray::fromBase64(reply.value("data").toString().toLatin1());
            if (data.contains("PRIVATE") || data.contains("id_ed25519"))
                ++leaked;
            else if (reply.contains("error"))
                ++refused;
            else if (data.contains("harmless"))
                ++plain;
        }
        HostPaths::setWalkOnlyForTesting(false);
        stop = true;
        // After the join nothing renames any more, so the clean-up sees both names at rest.
        flipper.join();
        ::unlink(other.constData());
        ::unlink(victim.constData());
        // The number of swaps decides which name ended up as the link, so both get both
        // treatments. unlink() has to come first: it removes a link itself and fails on a folder,
        // leaving real folders for the recursive removal.
        QDir(m_project + "/flip").removeRecursively();
        QDir(QString::fromUtf8(other)).removeRecursively();
        qInfo() << "plain" << plain << "refused" << refused << "leaked" << leaked;
        QCOMPARE(leaked, 0);
        // Both outcomes must have occurred; otherwise the requests never met the swaps, and a
        // count of zero leaks would show nothing.
        QVERIFY(plain > 0);
        QVERIFY(refused > 0);
    }

    // The client's watched folders: replaced by each request, kept on a failed one.
    void watch()
    {
        // The folders come back sorted and cleaned, and "a/" is the same folder as "a", so three
        // requested names give two.
        QCOMPARE(call("fs.watch", {{"dirs", QJsonArray{"b", "a", "a/"}}}),
                 (QJsonObject{{"watching", QJsonArray{"a", "b"}}}));
        QCOMPARE(m_runtime->workspace().watchedDirs(m_peer.get(), m_project), (QStringList{"a", "b"}));
        // The bad path stands between two good ones. Had "src" been taken over before the failure,
        // the check of the watched folders that follows would show it.
        QCOMPARE(call("fs.watch", {{"dirs", QJsonArray{"src", "../x", "a"}}}).value("error").toString(),
                 QStringLiteral("path escapes the project: ../x"));
        QCOMPARE(m_runtime->workspace().watchedDirs(m_peer.get(), m_project), (QStringList{"a", "b"}));
        // One entry that is no string spoils the whole list, with the same error as a "dirs" that
        // is no list.
        QCOMPARE(call("fs.watch", {{"dirs", QJsonArray{"src", 3}}}).value("error").toString(),
                 QStringLiteral("bad arguments: 'dirs' is required"));
        QCOMPARE(call("fs.watch", {{"dirs", "src"}}).value("error").toString(),
                 QStringLiteral("bad arguments: 'dirs' is required"));
        // Starts as true, so the check below passes only if the call really set it to false.
        bool deferred = true;
        // "" and "." both mean the root and merge into one "", and an absolute path inside the
        // project comes back relative to it.
        QCOMPARE(call("fs.watch", {{"dirs", QJsonArray{"", ".", QString(m_project + "/src")}}}, &deferred),
                 (QJsonObject{{"watching", QJsonArray{"", "src"}}}));
        QVERIFY(!deferred);
        // An empty list is a valid request and ends the client's watching, whereas a missing or
        // malformed one is an error.
        QCOMPARE(call("fs.watch", {{"dirs", QJsonArray{}}}), (QJsonObject{{"watching", QJsonArray{}}}));
        QVERIFY(m_runtime->workspace().watchedDirs(m_peer.get(), m_project).isEmpty());
    }

    void gitStatus()
    {
        // A linked worktree beside the project folder. Its absolute path is outside m_project, yet
        // git.status accepts it, as it belongs to the same repository.
        const QString outside = m_project + "-elsewhere";
        QCOMPARE(GitRepoFixture::git(m_project, {"worktree", "add", "-q", "-b", "else", outside}).exitCode, 0);
        writeFile(outside + "/new.txt", "n\n");

        QJsonObject reply = call("git.status", {{"path", outside}});
        QCOMPARE(reply.value("path").toString(), outside);
        QCOMPARE(reply.value("status").toObject().value("branch").toString(), QStringLiteral("else"));
        QCOMPARE(reply.value("status").toObject().value("untracked").toInt(), 1);

        // A relative path is resolved against the project and answered as an absolute one; the
        // status is that of the repository around the folder.
        reply = call("git.status", {{"path", "a/b"}});
        QCOMPARE(reply.value("path").toString(), m_project + "/a/b");
        QCOMPARE(reply.value("status").toObject().value("branch").toString(), QStringLiteral("main"));

        reply = call("git.status", {});
        QCOMPARE(reply.value("path").toString(), m_project);

        // This is the very worktree that was accepted by its absolute path above; written with
        // "..", it is refused.
        QCOMPARE(call("git.status", {{"path", "../proj-elsewhere"}}).value("error").toString(),
                 QStringLiteral("path escapes the project: ../proj-elsewhere"));
        QCOMPARE(call("git.status", {{"path", "away"}}).value("error").toString(),
                 QStringLiteral("path escapes the project: ") + m_project + "/away");
        QCOMPARE(call("git.status", {{"path", "gone"}}).value("error").toString(),
                 QStringLiteral("no such file or directory: ") + m_project + "/gone");

        // A folder without a repository can be opened as a project too. Asking for its status or
        // worktrees gives a regular "not a repository" reply and no error.
        const QString plain = TestHome::makeDir(QStringLiteral("files/plain"));
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(plain, false)));
        reply = call("git.status", {{"project", plain}});
        QCOMPARE(reply.value("status").toObject(), GitStatusSummary::notARepo().wire());
        reply = call("worktrees.list", {{"project", plain}});
        QCOMPARE(reply, (QJsonObject{{"is_repo", false}, {"worktrees", QJsonArray{}}}));
        QVERIFY(!m_runtime->closeProject(plain));
        // worktreesList() expects a single tree, so this one has to go. Git refuses to remove a
        // worktree with untracked files, here new.txt, unless --force is given.
        QCOMPARE(GitRepoFixture::git(m_project, {"worktree", "remove", "--force", outside}).exitCode, 0);
    }

    // The open project's sessions are placed in their worktrees.
    void worktreesList()
    {
        SessionManager *manager = m_runtime->project(m_project)->sessionManager();
        // The session's folder is the project root, which is what should place it in the main
        // worktree.
        auto *session = new Session(QStringLiteral("tab"), m_project, std::make_shared<FakeAgentProvider>());
        session->setManager(manager);
        manager->registerSession(session, false, false);
        const QJsonObject reply = call("worktrees.list", {});
        QCOMPARE(reply.value("is_repo"), QJsonValue(true));
        const QJsonArray trees = reply.value("worktrees").toArray();
        QCOMPARE(trees.size(), 1);
        QCOMPARE(trees.at(0).toObject().value("path").toString(), m_project);
        QCOMPARE(trees.at(0).toObject().value("main"), QJsonValue(true));
        // The whole array is compared, so the tree must list this session, by its id in text form,
        // and no other.
        QCOMPARE(trees.at(0).toObject().value("sessions"), QJsonValue(QJsonArray{HostRuntime::idText(session->id())}));
    }
};

QRVN_TEST(HostFileServiceTest)
} // namespace TestFile_HostFileServiceTest

#include "HostFileServiceTest.moc"
