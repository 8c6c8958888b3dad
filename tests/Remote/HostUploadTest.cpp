/*
 * Drives real uploads from a project link to a live host process and checks the requests sent, the
 * files that land and the errors that come back. One shared fixture starts the host, opens a fresh
 * repository on it and puts a recording client between the link and the real client, so a test can
 * read what was sent or disturb the host just before a request leaves. Table tests for texts,
 * pasteboard sources and composer parameters need no request at all. The live tests share the
 * host, the repository and the recorder, so a hook set by one must be cleared before the next, and
 * the test that kills the host has to stay last.
 */
#include "GitRepoFixture.h"
#include "RealHost.h"
#include "ScriptedHostClient.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/WakeMonitor.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostUploadBadge.h"
#include "Remote/HostUploadPasteboard.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SystemBeep.h"
#include "Theme.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QImage>
#include <QMimeData>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>

namespace TestFile_HostUploadTest {
namespace {
using Failure = HostUpload::Failure;
using Progress = HostUpload::Progress;

// Passes every request on to the real client and records it first; `before` may act
// on the host before the request leaves (stop it, shrink a file).
class RecordingClient : public HostClient
{
public:
    // A QPointer turns null by itself when the client object is destroyed, so this class does not
    // own the client it forwards to.
    QPointer<HostClient> real;
    // Grows with each request. LiveProject::upload empties it first, so after that call it holds
    // the requests of that upload alone; tests that call the link directly clear it themselves or
    // look at the last entry.
    QList<ScriptedHostClient::Sent> sent;
    std::function<void(const QString &method, const QJsonObject &params)> before;

    void request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                 Completion completion) override
    {
        // Recorded before the hook and the forwarding, so a request still counts as sent when the
        // hook kills the host under it.
        sent << ScriptedHostClient::Sent{method, params};
        if (before)
            before(method, params);
        // The caller's completion moves straight on to the real client, so replies reach the link
        // untouched and are not recorded here.
        real->request(method, params, timeout, std::move(completion));
    }
    QList<QJsonObject> uploads() const
    {
        QList<QJsonObject> list;
        for (const auto &s : sent) {
            // An exact match: a "fs.upload.cancel" request is not counted as a chunk.
            if (s.method == QLatin1String("fs.upload"))
                list << s.params;
        }
        return list;
    }
};

// Creates or truncates the file and returns its path, or an empty string if it cannot be opened.
// Size 0 skips the write loop and leaves an empty file.
QString writeBytes(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // A pattern, so a chunk landing at the wrong offset shows in the hash.
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + i / 251);
    // Writes the same 64 KiB block again and again, the last time only the part still needed. For
    // 2621440 bytes that is 40 full blocks; for 10 bytes it is one write of 10, after which left
    // is negative and the loop ends.
    for (qint64 left = size; left > 0; left -= block.size())
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    return path;
}

// Hex SHA-256 of the file, read through the device so that a 50 MiB file need not be loaded whole.
// A file that cannot be opened or read gives an empty array.
QByteArray hashOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

HostUploadSource fileSource(const QString &path)
{
    return HostUploadSource::fromFile(QUrl::fromLocalFile(path));
}

// Rebuilds the path where the host is expected to put today's uploads, for example
// "<project>/.quorvane/uploads/2026-12-15". The date is the local one at the moment of the call.
QString dayFolder(const QString &project)
{
    return project + QStringLiteral("/.quorvane/uploads/") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

// One real host for the class, a project on it that a link with a recording client reaches.
struct LiveProject
{
    // Member order matters here: the pool is given the address of wake and the link that of
    // recorder. Members are destroyed in reverse, so the link goes before the recorder, the pool
    // before wake, and the host process object last.
    RealHost host;
    WakeMonitor wake{QDBusConnection(QStringLiteral("no-bus"))};
    HostClientPool pool{&HostClientPool::makeTransport, QList<double>{0.3}, 0, 10, &wake, 3000};
    HostClient *client = nullptr;
    RecordingClient recorder;
    HostProjectLink link;
    QString repo;

    // Each step needs the one before: a running host, a connected client, then the project opened
    // on the host, and only then a link pointed at it. False means one of them failed or timed
    // out, and the link must not be used.
    bool open()
    {
        if (!host.start()) {
            qWarning().noquote() << host.log();
            return false;
        }
        repo = GitRepoFixture::makeRepo(QStringLiteral("uploads"));
        // Acquired before the repository is checked, so that client is set on each later failure
        // path and the destructor gives it back to the pool.
        client = pool.acquire(RemoteHost::localHostID());
        if (repo.isEmpty() || !QTest::qWaitFor([this] { return client->state() == HostClient::State::connected; }, 15000))
            return false;
        std::optional<HostClient::Reply> reply;
        // Goes to the real client and not through the recorder, which has no target until the
        // lines below set one.
        client->request(QStringLiteral("project.open"), QJsonObject{{QStringLiteral("path"), repo}}, std::nullopt,
                        [&reply](const HostClient::Reply &r) { reply = r; });
        if (!QTest::qWaitFor([&reply] { return reply.has_value(); }, 15000) || reply->error)
            return false;
        recorder.real = client;
        // The link talks to the recorder as if it were the host's client; this is what makes its
        // requests visible to the tests.
        link.setClient(&recorder);
        link.setRemote(RemoteProject{RemoteHost::localHostID(), repo});
        link.setHostPath(repo);
        return true;
    }
    ~LiveProject()
    {
        // Balances the acquire in open(). The destructor body runs before the members are
        // destroyed, so the pool is still there; client stays null when the host never started.
        if (client)
            pool.release(RemoteHost::localHostID());
    }

    // What the callbacks of one upload leave behind: an unset outcome means the wait ran out, and
    // completions shows whether the link reported the end more than once.
    struct Run
    {
        std::optional<HostUpload::Outcome> outcome;
        QList<Progress> progress;
        int completions = 0;
    };
    // Sends the sources and waits for the one completion.
    std::shared_ptr<Run> upload(const QList<HostUploadSource> &sources)
    {
        recorder.sent.clear();
        // Shared with both callbacks, so one that arrives after the wait has timed out still
        // writes to live memory and not to a dead stack frame.
        auto run = std::make_shared<Run>();
        link.upload(
            sources, [run](const Progress &p) { run->progress << p; },
            [run](const HostUpload::Outcome &outcome) {
                run->outcome = outcome;
                ++run->completions;
            });
        (void)QTest::qWaitFor([run] { return run->outcome.has_value(); }, 60000);
        // The result of the wait is dropped on purpose: after a timeout outcome is empty, so
        // callers check it before reading the variant inside.
        return run;
    }
};

// A pointer, so the host, the pool and the link are built in initTestCase and not during static
// initialisation, before main has run.
LiveProject *live = nullptr;
}


// Uploads through a link into a real `quorvane host`: the chunks on the wire, the
// refusals before any request, a file that shrinks or a host that goes away mid-file, the
// badge of a terminal; the texts and the pasteboard's sources as tables; the composer's
// parameters and its two requests answered by the host.
class HostUploadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A failure here makes Qt Test skip the test methods, so they can use the live project without
    // checking it again.
    void initTestCase()
    {
        live = new LiveProject;
        QVERIFY(live->open());
    }
    void cleanupTestCase()
    {
        delete live;
        live = nullptr;
    }

    // The values are file name, zero-based index, number of files, bytes sent and bytes in total.
    // Index 1 of 3 therefore reads "(2/3)", and a single file shows no counter.
    void progressText_data()
    {
        QTest::addColumn<Progress>("progress");
        QTest::addColumn<QString>("text");
        QTest::newRow("one file") << Progress{"a.txt", 0, 1, 1, 4} << "Uploading a.txt to the host\u2026 25%";
        QTest::newRow("second of three at 45%") << Progress{"a.txt", 1, 3, 45, 100}
                                               << "Uploading a.txt (2/3) to the host\u2026 45%";
        // The bytes count over all files together: 1 MiB of the first file plus the first 1 MiB of
        // the second is 2097152 of 4194304, so 50%, although the second file itself is only a
        // third done.
        QTest::newRow("second of two 1 MiB + 3 MiB after its first chunk")
            << Progress{"b.bin", 1, 2, 2097152, 4194304} << "Uploading b.bin (2/2) to the host\u2026 50%";
        // 1 of 8 is 12.5%, which must read 13%; cutting off or rounding half to even would give
        // 12%.
        QTest::newRow("a half rounds away from zero") << Progress{"a", 0, 1, 1, 8} << "Uploading a to the host\u2026 13%";
        // A total of 0 cannot be divided by, so it needs its own answer, and an empty file counts
        // as finished.
        QTest::newRow("nothing to send reads 100") << Progress{"empty", 0, 1, 0, 0} << "Uploading empty to the host\u2026 100%";
    }
    void progressText()
    {
        QFETCH(Progress, progress);
        QFETCH(QString, text);
        QCOMPARE(HostUploadFormat::progressText(progress), text);
    }

    // Pins which characters may stay unquoted when paths are typed into a shell. Quoting is
    // decided for each path alone, and a single space joins them.
    void pathsText_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("typed");
        QTest::newRow("plain paths stay bare") << QStringList{"/h/p/a.txt", "/h/p/b-c_d@e%f+g=h:i,j.txt"}
                                               << "/h/p/a.txt /h/p/b-c_d@e%f+g=h:i,j.txt";
        QTest::newRow("only the first holds a space") << QStringList{"/h/p/a b.txt", "/h/p/c.txt"}
                                                      << "'/h/p/a b.txt' /h/p/c.txt";
        // Inside single quotes a shell has no escape, so each apostrophe becomes four characters:
        // close the quote, backslash, apostrophe, open again. The doubled backslash is only C++
        // spelling for one.
        QTest::newRow("an apostrophe is closed, escaped and reopened")
            << QStringList{"/h/p/it's.txt"} << "'/h/p/it'\\''s.txt'";
        QTest::newRow("shell syntax never runs (mend)") << QStringList{"/h/p/$(touch x);`id`|&.txt"}
                                                        << "'/h/p/$(touch x);`id`|&.txt'";
        QTest::newRow("a non-ASCII letter is quoted") << QStringList{"/h/p/caf\u00e9.png"} << "'/h/p/caf\u00e9.png'";
    }
    void pathsText()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, typed);
        QList<HostUploadedFile> files;
        // The second field is filled with the last path segment; the expected texts hold full
        // paths, so it must not show up in them.
        for (const QString &path : paths)
            files << HostUploadedFile{path, path.section(QLatin1Char('/'), -1)};
        QCOMPARE(HostUploadFormat::pathsText(files), typed);
    }

    void failureText_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("text");
        // Sizes are in units of 1048576 bytes with one decimal: 66270003 / 1048576 is 63.2.
        QTest::newRow("too large") << Failure{Failure::Kind::tooLarge, "movie.mov", 66270003, {}}
                                   << "movie.mov is 63.2 MB \u2014 the host takes up to 50.0 MB";
        // 52428801 is 50 * 1048576 + 1, which still rounds to 50.0, so the text shows the same
        // figure twice although the file is over the limit.
        QTest::newRow("one byte over") << Failure{Failure::Kind::tooLarge, "big", 52428801, {}}
                                       << "big is 50.0 MB \u2014 the host takes up to 50.0 MB";
        QTest::newRow("folder") << Failure{Failure::Kind::notAFile, "src", 0, {}}
                                << "src is a folder \u2014 only files can be uploaded";
        QTest::newRow("unreadable") << Failure{Failure::Kind::unreadable, "a.txt", 0, {}} << "cannot read a.txt";
        // The host's own words are passed on as they are, with no file name or prefix added.
        QTest::newRow("host") << Failure{Failure::Kind::host, {}, 0, "no such upload: x"} << "no such upload: x";
        QTest::newRow("cancelled") << Failure{Failure::Kind::cancelled, {}, 0, {}} << "cancelled";
    }
    void failureText()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, text);
        QCOMPARE(failure.description(), text);
    }

    // Pins the order of preference: files win even when text goes first, text beats an image only
    // when textFirst is set, and text alone gives no sources, which leaves it to the caller.
    void pasteboardSources_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("textFirst");
        QTest::addColumn<QString>("expected"); // "none", "files" or the data source's name
        const QString shot = QStringLiteral("pasted-image-20261215-063005.png");
        QTest::newRow("file and text, text first: the file") << QStringList{"/d/a.txt", "/d/b c"} << "x" << false
                                                             << true << "files";
        QTest::newRow("text and image, text first: none") << QStringList{} << "x" << true << true << "none";
        QTest::newRow("text and image, a drop: the image") << QStringList{} << "x" << true << false << shot;
        QTest::newRow("only an image (mend: pasted-image-)") << QStringList{} << QString() << true << true << shot;
        QTest::newRow("only text, a drop: none") << QStringList{} << "x" << false << false << "none";
    }
    void pasteboardSources()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, text);
        QFETCH(bool, image);
        QFETCH(bool, textFirst);
        QFETCH(QString, expected);
        QMimeData data;
        QList<QUrl> urls;
        for (const QString &file : files)
            urls << QUrl::fromLocalFile(file);
        // Each format is set only when the row names it, so an empty list or string means the
        // format is absent and not present but empty.
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        if (image) {
            QImage picture(3, 2, QImage::Format_RGB32);
            picture.fill(Qt::blue);
            data.setImageData(picture);
        }
        // A fixed time makes the generated name predictable: 15 December 2026, 06:30:05 becomes
        // "20261215-063005".
        const QDateTime now(QDate(2026, 12, 15), QTime(6, 30, 5));
        const std::optional<QList<HostUploadSource>> sources = HostUploadPasteboard::sources(&data, textFirst, now);
        if (expected == QLatin1String("none")) {
            QVERIFY(!sources);
            // Returns before the checks below, which read through the optional and need it to hold
            // a list.
            return;
        }
        QVERIFY(sources);
        if (expected == QLatin1String("files")) {
            QCOMPARE(sources->size(), files.size());
            for (qsizetype i = 0; i < files.size(); ++i) {
                QCOMPARE(sources->at(i).kind, HostUploadSource::Kind::file);
                QCOMPARE(sources->at(i).url.toLocalFile(), files.at(i));
            }
            return;
        }
        QCOMPARE(sources->size(), 1);
        QCOMPARE(sources->at(0).kind, HostUploadSource::Kind::data);
        QCOMPARE(sources->at(0).name, expected);
        // The first four bytes of the PNG signature show that the picture was encoded as PNG and
        // not just named so.
        QVERIFY(sources->at(0).data.startsWith("\x89PNG"));
    }

    // A session is named to the host only if it is bound to the very link that is asked. One bound
    // to another link, or to none, gives the same parameters as no session.
    void composerParams_data()
    {
        QTest::addColumn<QString>("whose"); // "none", "this link", "other link", "unbound"
        QTest::addColumn<bool>("withSession");
        QTest::newRow("no session") << "none" << false;
        QTest::newRow("a session of this link") << "this link" << true;
        QTest::newRow("a session of another link") << "other link" << false;
        QTest::newRow("a local session") << "unbound" << false;
    }
    void composerParams()
    {
        QFETCH(QString, whose);
        QFETCH(bool, withSession);
        HostProjectLink link, other;
        link.setRemote(RemoteProject{RemoteHost::localHostID(), QStringLiteral("~/app")});
        const QUuid id = QUuid::fromString(QStringLiteral("5a1b2c3d-0000-4000-8000-00000000000a"));
        // Declared after both links, so it is destroyed first, while the link its binding points
        // to still exists.
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")), id);
        if (whose == QLatin1String("this link"))
            session.setHostBinding(HostSessionBinding{&link, id});
        else if (whose == QLatin1String("other link"))
            session.setHostBinding(HostSessionBinding{&other, id});
        Session *given = whose == QLatin1String("none") ? nullptr : &session;
        QJsonObject expected{{QStringLiteral("project"), QStringLiteral("~/app")}};
        // The expected id is in upper case although QUuid prints lower case, so the link has to
        // convert it.
        if (withSession)
            expected.insert(QStringLiteral("session"), QStringLiteral("5A1B2C3D-0000-4000-8000-00000000000A"));
        QCOMPARE(link.composerParams(given), expected);
        // The host's path, once known, replaces the remote one.
        link.setHostPath(QStringLiteral("/h/app"));
        QCOMPARE(link.composerParams(given).value(QStringLiteral("project")).toString(), QStringLiteral("/h/app"));
    }

    // 0 bytes, 2.5 MiB and exactly 50 MiB reach the day's upload folder whole, in the
    // chunks the host expects.
    void filesLandWhole()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("upload-sources"));
        const QString empty = writeBytes(dir + QStringLiteral("/empty.txt"), 0);
        const QString middle = writeBytes(dir + QStringLiteral("/middle.bin"), 2621440);
        const QString largest = writeBytes(dir + QStringLiteral("/largest.bin"), HostUpload::maxFileBytes);

        auto run = live->upload({fileSource(empty)});
        QVERIFY(run->outcome);
        QVERIFY(std::holds_alternative<QList<HostUploadedFile>>(*run->outcome));
        QList<QJsonObject> chunks = live->recorder.uploads();
        // An empty file still takes one request, which opens and finishes the upload at once:
        // offset 0, no data, done set.
        QCOMPARE(chunks.size(), 1);
        QCOMPARE(chunks[0].value("offset").toInteger(), 0);
        QCOMPARE(chunks[0].value("data").toString(), QString());
        QCOMPARE(chunks[0].value("done").toBool(), true);
        QCOMPARE(chunks[0].value("size").toInteger(), 0);
        const QList<HostUploadedFile> emptyFiles = std::get<QList<HostUploadedFile>>(*run->outcome);
        QCOMPARE(emptyFiles.size(), 1);
        QCOMPARE(QFileInfo(emptyFiles[0].path).absolutePath(), dayFolder(live->repo));
        // rel is the path below the project, so the project's length plus one for the slash is cut
        // off the front.
        QCOMPARE(emptyFiles[0].rel, emptyFiles[0].path.mid(live->repo.size() + 1));
        QCOMPARE(QFileInfo(emptyFiles[0].path).size(), 0);

        run = live->upload({fileSource(middle)});
        QVERIFY(run->outcome && std::holds_alternative<QList<HostUploadedFile>>(*run->outcome));
        chunks = live->recorder.uploads();
        QCOMPARE(chunks.size(), 3);
        QList<qint64> offsets;
        for (const QJsonObject &chunk : chunks)
            offsets << chunk.value("offset").toInteger();
        // 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB, each offset being the sum of the chunks
        // before it.
        QCOMPARE(offsets, (QList<qint64>{0, 1048576, 2097152}));
        QCOMPARE(chunks[0].value("name").toString(), QStringLiteral("middle.bin"));
        QCOMPARE(chunks[0].value("size").toInteger(), 2621440);
        // The first chunk introduces the file by name and size and has no upload id yet. Later
        // chunks carry only the id, which comes from the host, so the second cannot leave before
        // the first is answered.
        QVERIFY(!chunks[0].contains("upload"));
        const QString id = chunks[1].value("upload").toString();
        QVERIFY(!id.isEmpty());
        for (int i : {1, 2}) {
            QVERIFY(!chunks[i].contains("name"));
            QVERIFY(!chunks[i].contains("size"));
            QCOMPARE(chunks[i].value("upload").toString(), id);
        }
        // toBool reads a missing field as false, so these two lines accept a chunk that leaves
        // "done" out.
        QCOMPARE(chunks[0].value("done").toBool(), false);
        QCOMPARE(chunks[1].value("done").toBool(), false);
        QCOMPARE(chunks[2].value("done").toBool(), true);
        QCOMPARE(run->progress.size(), 3);
        QCOMPARE(run->progress.last(), (Progress{"middle.bin", 0, 1, 2621440, 2621440}));
        const QString landed = std::get<QList<HostUploadedFile>>(*run->outcome).at(0).path;
        QCOMPARE(hashOf(landed), hashOf(middle));

        run = live->upload({fileSource(largest)});
        QVERIFY(run->outcome && std::holds_alternative<QList<HostUploadedFile>>(*run->outcome));
        // Exactly 50 chunks of 1 MiB: a file that ends on a chunk boundary must not be followed by
        // an extra empty one.
        QCOMPARE(live->recorder.uploads().size(), 50);
        QCOMPARE(hashOf(std::get<QList<HostUploadedFile>>(*run->outcome).at(0).path), hashOf(largest));
        QCOMPARE(run->completions, 1);
    }

    // What the host cannot take is refused before any request, naming the first such source.
    void refusedBeforeSending_data()
    {
        QTest::addColumn<QString>("kind"); // of the second of three sources
        QTest::addColumn<QString>("description");
        QTest::newRow("50 MiB + 1") << "over" << "over.bin is 50.0 MB \u2014 the host takes up to 50.0 MB";
        QTest::newRow("a folder") << "folder" << "folder is a folder \u2014 only files can be uploaded";
        QTest::newRow("a missing file") << "missing" << "cannot read missing";
    }
    void refusedBeforeSending()
    {
        QFETCH(QString, kind);
        QFETCH(QString, description);
        const QString dir = TestHome::makeDir(QStringLiteral("refused-") + kind);
        const QString first = writeBytes(dir + QStringLiteral("/first.txt"), 10);
        // For "missing" this path is never created; for "folder" a directory is made there; "over"
        // replaces it with a file one byte above the limit.
        QString second = dir + QLatin1Char('/') + kind;
        if (kind == QLatin1String("over"))
            second = writeBytes(dir + QStringLiteral("/over.bin"), HostUpload::maxFileBytes + 1);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(second));
        const QString third = writeBytes(dir + QStringLiteral("/third.txt"), 10);
        const auto run = live->upload({fileSource(first), fileSource(second), fileSource(third)});
        QVERIFY(run->outcome);
        QCOMPARE(std::get<Failure>(*run->outcome).description(), description);
        // The first source is valid, so zero requests proves that the whole list is checked before
        // the first file starts.
        QCOMPARE(live->recorder.sent.size(), 0);
        QVERIFY(run->progress.isEmpty());
    }

    // A file cut short after its first chunk fails as unreadable and the host drops what
    // it had of it.
    void shrinkingFileIsCancelledOnTheHost()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("shrinking"));
        const QString path = writeBytes(dir + QStringLiteral("/shrinks.bin"), 2621440);
        // By the time the hook runs, the first chunk's bytes are already in its parameters, so
        // that chunk goes out whole. The cut leaves 100 bytes past it, where the next read expects
        // a full 1048576.
        live->recorder.before = [path](const QString &method, const QJsonObject &params) {
            if (method == QLatin1String("fs.upload") && params.value("offset").toInteger() == 0)
                QFile::resize(path, 1048576 + 100);
        };
        const auto run = live->upload({fileSource(path)});
        // Cleared ahead of the checks, because a failing QVERIFY returns at once and would leave
        // the hook active for the tests that follow.
        live->recorder.before = nullptr;
        QVERIFY(run->outcome);
        QCOMPARE(std::get<Failure>(*run->outcome), (Failure{Failure::Kind::unreadable, "shrinks.bin", 0, {}}));
        // One chunk and one cancel: the short second chunk must not be sent.
        QCOMPARE(live->recorder.sent.size(), 2);
        QCOMPARE(live->recorder.sent.at(1).method, QStringLiteral("fs.upload.cancel"));
        const QString id = live->recorder.sent.at(1).params.value("upload").toString();
        QVERIFY(!id.isEmpty());
        // The host forgot the upload: going on with it is refused, and no partial file stays.
        std::optional<HostClient::Reply> reply;
        // Polled, since the cancel may still be on its way to the host when the link reports the
        // failure.
        QTRY_VERIFY(QDir(live->repo + QStringLiteral("/.quorvane/uploads/.partial"))
                        .entryList(QDir::Files | QDir::Hidden).isEmpty());
        // Sent past the recorder with the offset that would have come next, so a wrong offset
        // cannot be the reason for the refusal.
        live->client->request(QStringLiteral("fs.upload"),
                              QJsonObject{{"project", live->repo}, {"upload", id}, {"offset", 1048576},
                                          {"data", QString::fromLatin1(QByteArray(10, 'x').toBase64())}, {"done", true}},
                              std::nullopt, [&reply](const HostClient::Reply &r) { reply = r; });
        QTRY_VERIFY(reply);
        QVERIFY(reply->error);
        // Only the end is compared, which allows for text in front of the host's message.
        QVERIFY2(reply->error->hostText.endsWith(QStringLiteral("no such upload: ") + id), qPrintable(reply->error->hostText));
        QVERIFY(!QFileInfo::exists(dayFolder(live->repo) + QStringLiteral("/shrinks.bin")));
    }

    // The composer's lists come from the host: its slash commands of the project and the
    // project's files matching a query, as completion items.
    void composerListsFromTheHost()
    {
        QVERIFY(GitRepoFixture::writeFile(live->repo + QStringLiteral("/.claude/commands/deploy.md"),
                                          "---\ndescription: Ship it\n---\nDeploy.\n"));
        QVERIFY(GitRepoFixture::writeFile(live->repo + QStringLiteral("/src/uploader.cpp"), "int x;\n"));
        QVERIFY(GitRepoFixture::commitAll(live->repo, QStringLiteral("files")));
        std::optional<HostProjectLink::Result<QList<ChatCompletionItem>>> commands, files;
        // Both requests are issued before either is awaited, so each answer has to find its own
        // callback.
        live->link.listCommands(nullptr, [&](const auto &answer) { commands = answer; });
        live->link.searchFiles(QStringLiteral("uploader"), nullptr, 50, [&](const auto &answer) { files = answer; });
        QTRY_VERIFY_WITH_TIMEOUT(commands && files, 15000);
        QVERIFY(commands->value);
        const auto deploy = std::find_if(commands->value->cbegin(), commands->value->cend(),
                                         [](const ChatCompletionItem &item) { return item.title == "/deploy"; });
        QVERIFY(deploy != commands->value->cend());
        QCOMPARE(deploy->kind, ChatCompletionItem::Kind::userCommand);
        QCOMPARE(deploy->insertText, QStringLiteral("/deploy "));
        for (const ChatCompletionItem &item : *commands->value)
            QVERIFY(item.title.startsWith(QLatin1Char('/')));
        QVERIFY(files->value);
        QCOMPARE(*files->value, (QList<ChatCompletionItem>{{ChatCompletionItem::Kind::file, "src/uploader.cpp", QString(),
                                                            "@src/uploader.cpp "}}));
        // The search was issued after the command list, so it is the last entry recorded; its
        // limit of 50 must arrive unchanged.
        QCOMPARE(live->recorder.sent.last().params.value("limit").toInt(), 50);

        // A project the host has not opened: the host's refusal is passed on unchanged.
        HostProjectLink stranger;
        // Uses the real client directly, so this request does not reach the recorder. The folder
        // exists on disk but no project.open was sent for it.
        stranger.setClient(live->client);
        stranger.setHostPath(TestHome::makeDir(QStringLiteral("not-opened")));
        std::optional<HostProjectLink::Result<QList<ChatCompletionItem>>> refused;
        stranger.searchFiles(QStringLiteral("x"), nullptr, 50, [&](const auto &answer) { refused = answer; });
        QTRY_VERIFY(refused);
        QVERIFY(refused->error);
        QCOMPARE(refused->error->kind, HostClient::RequestError::Kind::host);
    }

    // A project whose command files carry descriptions of most of a MiB each: the host's
    // list is one line on the wire, and a line past the client's limit ended the whole
    // link (every mirrored session with it) each time the owner typed "/". The list
    // comes back within the limit, the link stays, and the small commands are all there.
    void hostileCommandListKeepsTheLink()
    {
        const QString commands = live->repo + QStringLiteral("/.claude/commands");
        QVERIFY(QDir().mkpath(commands));
        // Runs on an early return too. It removes the whole commands folder, with the file an
        // earlier test put there, so no later test meets these huge descriptions.
        const auto removeCommands = qScopeGuard([commands] { QDir(commands).removeRecursively(); });
        const QByteArray longLine(900 * 1024, 'x');
        // Twelve files, big00 to big11, of 921600 bytes of description each: about 10.5 MiB
        // together if nothing were shortened.
        for (int i = 0; i < 12; ++i)
            QVERIFY(GitRepoFixture::writeFile(commands + QStringLiteral("/big%1.md").arg(i, 2, 10, QChar('0')),
                                              "---\ndescription: " + longLine + "\n---\n"));
        QVERIFY(GitRepoFixture::writeFile(commands + QStringLiteral("/zz-small.md"), "---\ndescription: Small\n---\n"));
        int stateChanges = 0;
        // Counting changes catches a link that drops and comes back before the check; the state at
        // the end would read connected all the same.
        const QMetaObject::Connection watch =
            connect(live->client, &HostClient::stateChanged, this, [&stateChanges] { ++stateChanges; });
        // The slot writes to a local by reference, so it must be disconnected before that local
        // goes. Guards run in reverse order, which puts this one ahead of the folder's removal.
        const auto unwatch = qScopeGuard([watch] { disconnect(watch); });

        std::optional<HostProjectLink::Result<QList<ChatCompletionItem>>> listed;
        live->link.listCommands(nullptr, [&](const auto &answer) { listed = answer; });
        QTRY_VERIFY_WITH_TIMEOUT(listed, 30000);
        QVERIFY2(listed->value, listed->error ? qPrintable(listed->error->localizedDescription()) : "no list");
        QCOMPARE(stateChanges, 0);
        QCOMPARE(live->client->state(), HostClient::State::connected);
        QStringList titles;
        qsizetype bytes = 0;
        for (const ChatCompletionItem &item : *listed->value) {
            titles << item.title;
            // Adds up titles and subtitles only, in UTF-16 units, which equal bytes for the plain
            // x runs that fill the big descriptions.
            bytes += item.title.size() + item.subtitle.size();
        }
        for (const char *title : {"/clear", "/compact", "/help", "/login", "/model", "/resume", "/usage", "/zz-small"})
            QVERIFY2(titles.contains(QLatin1String(title)), title);
        // A command with an oversized description must still be listed, not left out to save room.
        QVERIFY(titles.contains(QStringLiteral("/big00")));
        QVERIFY(bytes < HostClient::maxLineBytes);
    }

    // Into a terminal: progress on the badge, the paths typed without a newline, a second
    // upload only beeps; a host that goes away mid-file leaves its failure for 6 seconds.
    // Last: it stops the class's host.
    void terminalBadgeAndHostGoneMidFile()
    {
        int beeps = 0;
        // The replacement captures a local by reference, so it has to be taken out again at the
        // end of the test.
        SystemBeep::setForTesting([&beeps] { ++beeps; });
        AgentTerminalView view;
        QByteArray typed;
        view.setRemoteInput([&typed](const QByteArray &bytes) { typed += bytes; });
        QWidget window;
        auto *widget = new AgentTerminalWidget(&view, &window);
        window.resize(700, 400);
        widget->resize(700, 400);
        // The window has to be shown, because isVisible() is false for a child of a hidden window
        // whatever the badge does.
        window.show();
        HostUploadBadge *badge = widget->hostUploadBadge();
        QVERIFY(badge->isHidden());

        const QString dir = TestHome::makeDir(QStringLiteral("terminal uploads"));
        // 3000000 bytes make three chunks, 1048576 twice and then 902848, so there is a middle of
        // the file to interrupt. The space in the name makes the typed path need quotes.
        const QString a = writeBytes(dir + QStringLiteral("/a b.txt"), 3000000);
        // Cleared by hand, because uploadIntoTerminal does not go through the fixture's upload().
        live->recorder.sent.clear();
        live->link.uploadIntoTerminal(&view, {fileSource(a)});
        QVERIFY(badge->isVisible());
        QCOMPARE(badge->text(), QStringLiteral(" Uploading to the host\u2026 "));
        // No event loop has run since the first call, so that upload is surely still under way and
        // the view counts as busy.
        live->link.uploadIntoTerminal(&view, {fileSource(a)});
        QCOMPARE(beeps, 1);
        QTRY_VERIFY(badge->text().startsWith(QStringLiteral(" Uploading a b.txt to the host\u2026 ")));
        QTRY_VERIFY_WITH_TIMEOUT(!live->link.isUploadingInto(&view), 30000);
        QVERIFY(badge->isHidden());
        QCOMPARE(live->recorder.uploads().size(), 3); // one upload, not two
        // An exact comparison: the quoted path and nothing after it, so the shell does not run the
        // line by itself.
        QCOMPARE(typed, ("'" + dayFolder(live->repo) + "/a b.txt'").toUtf8());

        // The host dies as the second chunk leaves.
        typed.clear();
        const qint64 pid = live->host.pid();
        // Offset 0 passes, so the host has accepted the file before it is killed. The signal goes
        // out before the request is forwarded, so the second chunk meets a dying host.
        live->recorder.before = [pid](const QString &method, const QJsonObject &params) {
            if (method == QLatin1String("fs.upload") && params.value("offset").toInteger() > 0)
                ::kill(pid_t(pid), SIGKILL);
        };
        live->link.uploadIntoTerminal(&view, {fileSource(a)});
        QTRY_VERIFY_WITH_TIMEOUT(!live->link.isUploadingInto(&view), 30000);
        live->recorder.before = nullptr;
        QCOMPARE(badge->text(), QStringLiteral(" Upload failed: not connected to the host "));
        QVERIFY(badge->isError());
        QCOMPARE(badge->palette().color(QPalette::WindowText), Theme::red());
        QVERIFY(badge->isVisible());
        QTimer *hide = badge->findChild<QTimer *>();
        // The timer is looked up as a child of the badge, and its interval is read directly to pin
        // the delay; the wait below allows two seconds more than that.
        QVERIFY(hide && hide->isActive());
        QCOMPARE(hide->interval(), 6000);
        // A failed upload types nothing, not even a path for the part that had arrived.
        QVERIFY(typed.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(badge->isHidden(), 8000);
        SystemBeep::setForTesting(nullptr);
    }
};

QRVN_TEST(HostUploadTest)
} // namespace TestFile_HostUploadTest

#include "HostUploadTest.moc"
