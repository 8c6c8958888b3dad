/*
 * Drives a running host server over its socket to check how uploads are created, fed in chunks,
 * finished, cancelled and cleaned up, and calls HostUploads directly for file names, moves and git
 * excludes. One runtime, one server and one greeted client are built at the start and shared by
 * the tests. A row of uploads() is a list of steps whose placeholders are filled from earlier
 * replies, so a step leans on the ones before it. Tests that swap folders or age files open a
 * project of their own and close it again. Order matters: Qt Test runs the slots as declared, and
 * excludedOnce() reads what the rows of uploads() left in the shared repository.
 */
#include "GitRepoFixture.h"
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostBase64.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"
#include "Host/HostUploads.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace TestFile_HostUploadsTest {
using GitRepoFixture::readFile;
using GitRepoFixture::writeFile;

namespace {
// One request of a row and what it must answer. In requests "$id" stands for the upload
// the row last heard of, "fill" for that many bytes of data and "text" for these bytes;
// a "day" step only sets the uploads' day. The answer is the failure text, or the result
// without "upload" and "path", as compact JSON, with "$day" and "$id" put back.
struct Step
{
    QJsonObject request;
    // Failure text and result JSON share this one string, so a step that fails where a result was
    // expected shows the host's message in the mismatch. A "day" step leaves it empty, as it is
    // never compared.
    QString expected;
};
using Steps = QList<Step>;

// Gives the inner braces of a row a fixed type, so that a whole list of steps can be written as
// nested braces.
QJsonObject req(std::initializer_list<QPair<QString, QJsonValue>> pairs)
{
    return QJsonObject(pairs);
}
} // namespace


// "fs.upload" and "fs.upload.cancel" through a running host server, into a real git
// project; a second open project that is no repository, and one whose ".quorvane" links
// out of it.
class HostUploadsTest : public QObject
{
    Q_OBJECT

    QString m_base;
    QString m_project;
    // Lies beside m_project, not inside it, so git finds no repository of this test in it.
    QString m_plain;
    QString m_socket;
    // Given to both the runtime and the server; connect() reads the greeting token from it.
    QString m_configDir;
    // The server keeps a raw pointer to this runtime, so the runtime must outlive it. Declared in
    // this order, the members are also destroyed client first and runtime last.
    std::unique_ptr<HostRuntime> m_runtime;
    std::unique_ptr<HostServer> m_server;
    std::unique_ptr<RawHostClient> m_client;
    // Raised before each use, so the first request carries 11. The clients share the counter,
    // which keeps ids apart even when two of them talk in one test.
    int m_nextID = 10;

    // A new client that has already greeted the server with the token, or null when the socket or
    // the greeting fails, so callers must check it. Within this class the name hides
    // QObject::connect, which would have to be written out in full.
    std::unique_ptr<RawHostClient> connect()
    {
        auto client = std::make_unique<RawHostClient>(m_socket);
        if (!client->isConnected() || !client->greet(*HostToken::read(m_configDir)))
            return nullptr;
        return client;
    }

    // The reply of one request as the table writes it.
    QString send(RawHostClient &client, QJsonObject request, const QString &op = QStringLiteral("fs.upload"))
    {
        // The request was taken by value, so the id and op land in a copy and the caller's object
        // can be used again.
        request.insert("id", ++m_nextID);
        request.insert("op", op);
        const std::optional<QJsonObject> reply = client.call(request);
        if (!reply)
            return QStringLiteral("no reply");
        // A reply without "ok" counts as a failure too, since a missing value reads as false.
        if (!reply->value("ok").toBool())
            return reply->value("error").toString();
        QJsonObject result = reply->value("result").toObject();
        // The upload id differs from run to run and the path depends on where the test home lies,
        // so neither can stand in a fixed expected text.
        result.remove("upload");
        result.remove("path");
        return QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact));
    }

    // The whole reply, for tests that need the id, the path or the error. No reply becomes an
    // empty object: the chained value() and toObject() calls then give empty values and the
    // comparison fails, with no null to check first.
    QJsonObject call(RawHostClient &client, QJsonObject request)
    {
        request.insert("id", ++m_nextID);
        request.insert("op", "fs.upload");
        return client.call(request).value_or(QJsonObject());
    }

    // A staging folder that does not exist also gives an empty list, so "no partial files" holds
    // for a project that never took an upload.
    QStringList partials(const QString &project) const
    {
        return QDir(project + "/.quorvane/uploads/.partial").entryList(QDir::Files | QDir::Hidden);
    }

private Q_SLOTS:
    // Runs once before the other slots. The projects are opened before the server starts, and the
    // server must listen before connect() can reach it.
    void initTestCase()
    {
        m_project = GitRepoFixture::makeRepo(QStringLiteral("uploads/proj"));
        QVERIFY(!m_project.isEmpty());
        // The parent of the repository, so the plain project, the config folder and the socket end
        // up as its siblings and never show in its git status.
        m_base = QFileInfo(m_project).path();
        m_plain = m_base + "/plain";
        QVERIFY(QDir().mkpath(m_plain));
        m_configDir = m_base + "/config";
        m_socket = m_base + "/run/host.sock";
        m_runtime = std::make_unique<HostRuntime>(m_configDir);
        // openProject answers with a variant; holding a project pointer is the success case.
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(m_project, false)));
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(m_plain, false)));
        m_server = std::make_unique<HostServer>(m_configDir, m_runtime.get(), m_socket);
        const std::optional<HostServer::BindError> error = m_server->start();
        // An empty optional means the server started. The conditional keeps error->message from
        // being read in that case.
        QVERIFY2(!error, error ? qPrintable(error->message) : "");
        m_client = connect();
        QVERIFY(m_client);
    }

    // Takes things down in the reverse order of their making: the client leaves while the server
    // still runs, and the server goes before the runtime it points to.
    void cleanupTestCase()
    {
        m_client.reset();
        m_server.reset();
        m_runtime.reset();
    }

    void uploads_data()
    {
        QTest::addColumn<Steps>("steps");
        // Latin-1 maps each byte to one character, and uploads() turns it back with toLatin1()
        // before encoding, so the bytes arrive unchanged.
        const auto text = [](const char *bytes) { return QJsonValue(QString::fromLatin1(bytes)); };
        const QString day = QStringLiteral(".quorvane/uploads/$day/");
        // The result of a finished upload. done("hello.txt", 5) gives
        // {"received":5,"rel":".quorvane/uploads/$day/hello.txt","size":5}. The keys must stay in
        // alphabetical order, because QJsonObject writes them so and the comparison is by text.
        // The second arg() fills both "%2", so a name must not hold a "%" followed by a digit.
        const auto done = [&day](const QString &name, qint64 size) {
            return QStringLiteral(R"({"received":%2,"rel":"%1","size":%2})").arg(day + name).arg(size);
        };

        // Needs neither "data" nor "offset": nothing received already equals the declared size, so
        // "done" is accepted at once.
        QTest::newRow("0 bytes in one request without data")
            << Steps{{req({{"name", "empty.txt"}, {"size", 0}, {"done", true}}), done("empty.txt", 0)}};
        QTest::newRow("a small file in one request")
            << Steps{{req({{"name", "hello.txt"}, {"size", 5}, {"text", text("hello")}, {"done", true}}),
                      done("hello.txt", 5)}};
        // An unknown key with a senseless value must change nothing in the answer.
        QTest::newRow("a session key is not read")
            << Steps{{req({{"session", "not a session"}, {"name", "s.txt"}, {"size", 1}, {"text", text("s")},
                           {"done", true}}),
                      done("s.txt", 1)}};
        // 2097152 is 2 * 1024 * 1024, the largest chunk taken. The file is one byte larger, so the
        // limit is shown to bind a single request and not the upload.
        QTest::newRow("a 2097152-byte chunk, then one byte more")
            << Steps{{req({{"name", "big.bin"}, {"size", 2097153}, {"fill", 2097152}}), R"({"received":2097152})"},
                     {req({{"upload", "$id"}, {"offset", 2097152}, {"fill", 1}, {"done", true}}),
                      done("big.bin", 2097153)}};
        // The declared 3000000 leaves room for the data, so only the chunk limit can be what
        // refuses it.
        QTest::newRow("a 2097153-byte chunk")
            << Steps{{req({{"name", "big.bin"}, {"size", 3000000}, {"fill", 2097153}}),
                      "bad arguments: chunk too large (2097153 bytes, max 2097152)"}};
        // 52428800 is 50 * 1024 * 1024, exactly the limit, and is accepted without sending that
        // much. The second step has neither offset nor data: the offset counts as 0 and an empty
        // chunk moves nothing. The upload stays open until the cancel at the end of uploads().
        QTest::newRow("52428800 declared")
            << Steps{{req({{"name", "huge.bin"}, {"size", 52428800}}), R"({"received":0})"},
                     {req({{"upload", "$id"}}), R"({"received":0})"}};
        // One byte over is 50.000001 MB, which rounds to the same "50.0 MB" as the limit; the
        // message looks odd but is the expected one.
        QTest::newRow("52428801 declared")
            << Steps{{req({{"name", "huge.bin"}, {"size", 52428801}}),
                      "file too large: 50.0 MB (the host takes up to 50.0 MB)"}};
        // 60000000 / 1048576 is 57.22, shown with one decimal.
        QTest::newRow("60000000 declared")
            << Steps{{req({{"name", "huge.bin"}, {"size", 60000000}}),
                      "file too large: 57.2 MB (the host takes up to 50.0 MB)"}};
        // Four bytes would fit into the declared nine, so the starting offset alone is the reason
        // for the refusal.
        QTest::newRow("a new upload at offset 5")
            << Steps{{req({{"name", "a.txt"}, {"size", 9}, {"offset", 5}, {"text", text("abcd")}}),
                      "bad arguments: a new upload starts at offset 0"}};
        // The repeated chunk carries no offset, which counts as 0 while 3 bytes are in. The
        // mismatch ends the upload: the third step, with the right offset 3, finds it gone.
        QTest::newRow("a chunk sent twice")
            << Steps{{req({{"name", "twice.txt"}, {"size", 6}, {"text", text("abc")}}), R"({"received":3})"},
                     {req({{"upload", "$id"}, {"text", text("abc")}}),
                      "bad arguments: offset 0 does not follow the 3 bytes received"},
                     {req({{"upload", "$id"}, {"offset", 3}, {"text", text("def")}}),
                      "bad arguments: no such upload: $id"}};
        QTest::newRow("more than declared")
            << Steps{{req({{"name", "over.txt"}, {"size", 2}, {"text", text("abc")}}),
                      "bad arguments: more data than the declared size (2 bytes)"}};
        // Ending at 3 of 6 bytes is an error that also drops the upload, so the missing half
        // cannot be sent afterwards.
        QTest::newRow("done early")
            << Steps{{req({{"name", "early.txt"}, {"size", 6}, {"text", text("abc")}, {"done", true}}),
                      "bad arguments: upload ended at 3 of 6 bytes"},
                     {req({{"upload", "$id"}, {"offset", 3}, {"text", text("def")}}),
                      "bad arguments: no such upload: $id"}};
        // Reaching the declared size does not finish an upload; only "done" does, here in a
        // request without data whose offset is the full 3 bytes.
        QTest::newRow("the declared size reached, finished by a later done")
            << Steps{{req({{"name", "later.txt"}, {"size", 3}, {"text", text("abc")}}), R"({"received":3})"},
                     {req({{"upload", "$id"}, {"offset", 3}, {"done", true}}), done("later.txt", 3)}};
        // Suffixes start at 2 and go before the extension, or at the end where there is none.
        // "dir/notes.txt" loses its folder and so competes for the same name. The five uploads
        // must share one row, since another row has another day folder.
        QTest::newRow("three notes.txt and two Makefile")
            << Steps{{req({{"name", "notes.txt"}, {"size", 1}, {"text", text("1")}, {"done", true}}),
                      done("notes.txt", 1)},
                     {req({{"name", "notes.txt"}, {"size", 1}, {"text", text("2")}, {"done", true}}),
                      done("notes-2.txt", 1)},
                     {req({{"name", "dir/notes.txt"}, {"size", 1}, {"text", text("3")}, {"done", true}}),
                      done("notes-3.txt", 1)},
                     {req({{"name", "Makefile"}, {"size", 1}, {"text", text("4")}, {"done", true}}),
                      done("Makefile", 1)},
                     {req({{"name", "Makefile"}, {"size", 1}, {"text", text("5")}, {"done", true}}),
                      done("Makefile-2", 1)}};
        // The file system counts bytes, the safe name characters: a name at the limit that
        // needs a suffix, and one of 120 long characters, each lose what does not fit of
        // their stem, never their extension or suffix.
        const QString han(84, QChar(0x65E5)); // 252 bytes
        // 84 * 3 + 3 is exactly 255 bytes. The second name would need 257 with "-2", so one
        // character goes: 83 * 3 + 5 is 254.
        QTest::newRow("a 255-byte name, twice")
            << Steps{{req({{"name", QString(han + ".md")}, {"size", 1}, {"text", text("1")}, {"done", true}}),
                      done(han + ".md", 1)},
                     {req({{"name", QString(han + ".md")}, {"size", 1}, {"text", text("2")}, {"done", true}}),
                      done(han.left(83) + "-2.md", 1)}};
        const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7"); // 8 bytes
        // The limit of 120 characters alone would leave 116 flags, 928 bytes. The byte limit then
        // cuts to 31: 31 * 8 + 4 is 252, while 32 would make 260. With "-2" it is 254, so the
        // second name keeps the same 31 flags.
        QTest::newRow("121 flags")
            << Steps{{req({{"name", QString(flag.repeated(121) + ".png")}, {"size", 1}, {"text", text("1")}, {"done", true}}),
                      done(flag.repeated(31) + ".png", 1)},
                     {req({{"name", QString(flag.repeated(121) + ".png")}, {"size", 1}, {"text", text("2")}, {"done", true}}),
                      done(flag.repeated(31) + "-2.png", 1)}};
        const QString longExtension(100, QChar(0x8A9E)); // 300 bytes
        // The one case where the extension itself is cut, as it alone exceeds the limit: "x." and
        // 84 characters are 254 bytes, 85 would be 257.
        QTest::newRow("an extension longer than the limit")
            << Steps{{req({{"name", QString("x." + longExtension)}, {"size", 1}, {"text", text("1")}, {"done", true}}),
                      done("x." + longExtension.left(84), 1)}};
        const QString marked = QStringLiteral("a") + QString(200, QChar(0x0327)); // one character, 401 bytes
        // A letter with its combining marks is cut whole or not at all, so nothing is left of the
        // stem and "file" takes its place. The second upload is then numbered from that
        // replacement name.
        QTest::newRow("a stem of one character longer than the limit, twice")
            << Steps{{req({{"name", QString(marked + ".png")}, {"size", 1}, {"text", text("1")}, {"done", true}}),
                      done("file.png", 1)},
                     {req({{"name", QString(marked + ".png")}, {"size", 1}, {"text", text("2")}, {"done", true}}),
                      done("file-2.png", 1)}};
        // The day is asked for when the upload finishes, not when it starts, so the file lands in
        // the folder of 2027. The date is written out here because it is the point of the row.
        QTest::newRow("started before midnight, finished after")
            << Steps{{req({{"day", "2026-12-31"}}), QString()},
                     {req({{"name", "late.txt"}, {"size", 2}, {"text", text("a")}}), R"({"received":1})"},
                     {req({{"day", "2027-01-01"}}), QString()},
                     {req({{"upload", "$id"}, {"offset", 1}, {"text", text("b")}, {"done", true}}),
                      R"({"received":2,"rel":".quorvane/uploads/2027-01-01/late.txt","size":2})"}};
        // The id is known only together with its project. Unlike a wrong offset, the foreign
        // request leaves the upload alive, and the last step goes on at offset 1.
        QTest::newRow("an upload of another project")
            << Steps{{req({{"name", "mine.txt"}, {"size", 2}, {"text", text("a")}}), R"({"received":1})"},
                     {req({{"project", "$plain"}, {"upload", "$id"}, {"offset", 1}, {"text", text("b")}}),
                      "bad arguments: no such upload: $id"},
                     {req({{"upload", "$id"}, {"offset", 1}, {"text", text("b")}, {"done", true}}),
                      done("mine.txt", 2)}};
        // These steps set "data" directly instead of "text", which would be encoded properly. A
        // trailing line feed is enough to be refused, and so is a value that is no string.
        QTest::newRow("data not base64")
            << Steps{{req({{"name", "a.txt"}, {"size", 3}, {"data", "YWJj\n"}}), "bad arguments: 'data' must be base64"},
                     {req({{"name", "a.txt"}, {"size", 3}, {"data", 12}}), "bad arguments: 'data' must be base64"}};
        // A negative or fractional size is reported like a missing one. The null project makes
        // uploads() leave the key out. "/nowhere/" comes back without its last slash, so the path
        // is tidied before it is looked up.
        QTest::newRow("arguments missing")
            << Steps{{req({{"size", 3}}), "bad arguments: 'name' is required"},
                     {req({{"name", "a"}, {"size", -1}}), "bad arguments: 'size' is required"},
                     {req({{"name", "a"}, {"size", 1.5}}), "bad arguments: 'size' is required"},
                     {req({{"project", QJsonValue()}, {"name", "a"}, {"size", 1}}), "bad arguments: 'project' is required"},
                     {req({{"project", "/nowhere/"}, {"name", "a"}, {"size", 1}}),
                      "project not open on the host: /nowhere"}};
        // Cancelling twice is no error, the second answer just says false. The number 5 passes
        // through the placeholders untouched and is refused as if "upload" were missing.
        QTest::newRow("cancel")
            << Steps{{req({{"name", "gone.txt"}, {"size", 3}, {"text", text("a")}}), R"({"received":1})"},
                     {req({{"cancel", "$id"}}), R"({"cancelled":true})"},
                     {req({{"cancel", "$id"}}), R"({"cancelled":false})"},
                     {req({{"cancel", 5}}), "bad arguments: 'upload' is required"},
                     {req({{"upload", "$id"}, {"offset", 1}, {"text", text("b")}}),
                      "bad arguments: no such upload: $id"}};
    }

    // Plays the steps of a row in order over the shared client. For each one it fills the
    // placeholders, turns the table's own keys into real arguments, sends the request and compares
    // the answer as text.
    void uploads()
    {
        QFETCH(Steps, steps);
        // Each row gets a day folder named after its tag, so an "a.txt" or "big.bin" of another
        // row cannot force a "-2" onto this one. Tags must therefore differ and be usable as
        // folder names.
        QString day = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        // The function refers to the local variable, so later "day" steps take effect at once. It
        // is valid only while this row runs; plainFolder() sets its own before it uploads.
        m_runtime->uploads().day = [&day] { return day; };
        QString id;
        for (const Step &step : steps) {
            QJsonObject request = step.request;
            if (request.contains("day")) {
                day = request.value("day").toString();
                continue;
            }
            // Works with the id and day as they are at the moment of the call: the request is
            // filled before sending, the expected text after the reply, when a new id is already
            // known.
            const auto put = [&](const QString &textIn) {
                return QString(textIn).replace("$id", id).replace("$day", day).replace("$plain", m_plain);
            };
            // Only strings at the top level are filled in; numbers, booleans and null keep their
            // type, which the rows on bad arguments rely on.
            for (auto it = request.begin(); it != request.end(); ++it) {
                if (it.value().isString())
                    it.value() = put(it.value().toString());
            }
            // A row names its project only when that is what it tests. contains() is also true for
            // a null value, which here means "send no project at all".
            if (!request.contains("project"))
                request.insert("project", m_project);
            else if (request.value("project").isNull())
                request.remove("project");
            // take() removes the key as it reads it, so the host never sees "fill" or "text".
            if (request.contains("fill"))
                request.insert("data", HostBase64::encode(QByteArray(request.take("fill").toInt(), 'x')));
            if (request.contains("text"))
                request.insert("data", HostBase64::encode(request.take("text").toString().toLatin1()));
            QString op = QStringLiteral("fs.upload");
            // The request is rebuilt from the one value, so the project added above does not go
            // along: a cancel names the upload alone.
            if (request.contains("cancel")) {
                op = QStringLiteral("fs.upload.cancel");
                request = QJsonObject{{"upload", request.value("cancel")}};
            }
            request.insert("id", ++m_nextID);
            request.insert("op", op);
            const std::optional<QJsonObject> reply = m_client->call(request);
            QVERIFY(reply);
            const QJsonObject result = reply->value("result").toObject();
            // Replies without an id leave the last one in place, so a step after a failure can
            // still name the upload that failed.
            if (result.value("upload").isString())
                id = result.value("upload").toString();
            QString got;
            if (!reply->value("ok").toBool()) {
                got = reply->value("error").toString();
            } else {
                QJsonObject shown = result;
                shown.remove("upload");
                if (shown.contains("path")) {
                    // The file is where "path" says, under "rel", with every byte.
                    QCOMPARE(shown.value("path").toString(), m_project + "/" + shown.value("rel").toString());
                    // Compares the file on disk with the size the host reports, which the expected
                    // text in turn ties to the declared one.
                    QCOMPARE(QFileInfo(shown.value("path").toString()).size(), qint64(shown.value("size").toInt()));
                    shown.remove("path");
                }
                got = QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
            }
            QCOMPARE(got, put(step.expected));
        }
        // What the row left open is cancelled; no other partial file stays behind.
        if (!id.isEmpty())
            send(*m_client, {{"upload", id}}, QStringLiteral("fs.upload.cancel"));
        // Both projects are looked at, since a request with a foreign id must not have started a
        // file in the plain one.
        QCOMPARE(partials(m_project), QStringList());
        QCOMPARE(partials(m_plain), QStringList());
    }

    // Every finished upload asked git to ignore the folder; the line is there once.
    void excludedOnce()
    {
        const QString exclude = readFile(m_project + "/.git/info/exclude");
        // Counted with its line feed, so the whole end of the line must match. The many uploads
        // before this shared one exclude file, so a second line would show here.
        QCOMPARE(exclude.count("/.quorvane/uploads/\n"), 1);
        // Without "all" git would fold a new folder into one entry; either way an empty answer
        // means that no finished upload shows as a new file.
        QCOMPARE(GitRepoFixture::gitOut(m_project, {"status", "--porcelain", "--untracked-files=all"}), QString());
    }

    // A project that is no repository still gets its file, and no exclude file appears.
    void plainFolder()
    {
        // Replaces the function left by uploads(), which refers to a variable that no longer
        // exists.
        m_runtime->uploads().day = [] { return QStringLiteral("2026-05-05"); };
        const QJsonObject reply = call(*m_client, {{"project", m_plain}, {"name", "a.txt"}, {"size", 1},
                                                   {"data", HostBase64::encode("a")}, {"done", true}});
        QCOMPARE(reply.value("result").toObject().value("rel").toString(), ".quorvane/uploads/2026-05-05/a.txt");
        QVERIFY(QFile::exists(m_plain + "/.quorvane/uploads/2026-05-05/a.txt"));
        QVERIFY(!QFileInfo::exists(m_plain + "/.git"));
    }

    // ".quorvane", or the day folder, linked out of the project: refused before any byte
    // lands outside.
    void linkedOut_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow(".quorvane") << ".quorvane";
        // The last part must be the day that linkedOut() sets, or the upload would go to another
        // folder and never meet the link.
        QTest::newRow("the day folder") << ".quorvane/uploads/linked-day";
    }

    void linkedOut()
    {
        QFETCH(QString, link);
        // Only the last part of the link goes into the folder names:
        // ".quorvane/uploads/linked-day" gives "linked-linked-day". Each row so has its own
        // project and its own outside folder.
        const QString project = TestHome::makeDir("uploads/linked-" + link.section('/', -1));
        const QString outside = TestHome::makeDir("uploads/outside-" + link.section('/', -1));
        // Makes the folders above the link, but not the link's own name, which must be free: for
        // ".quorvane" that is the project itself, for the day folder ".quorvane/uploads".
        QVERIFY(QDir().mkpath(QFileInfo(project + "/" + link).path()));
        QVERIFY(QFile::link(outside, project + "/" + link));
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(project, false)));
        m_runtime->uploads().day = [] { return QStringLiteral("linked-day"); };
        const QJsonObject reply = call(*m_client, {{"project", project}, {"name", "x.txt"}, {"size", 1},
                                                   {"data", HostBase64::encode("x")}, {"done", true}});
        // Only the beginning is compared, because the path after it depends on the test home.
        QVERIFY2(reply.value("error").toString().startsWith("path escapes the project: "),
                 qPrintable(reply.value("error").toString()));
        // Folders and hidden entries are listed too, so an "uploads" or ".partial" folder made
        // through the link would be caught even without a file in it.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        QCOMPARE(partials(project), QStringList());
        QVERIFY(!m_runtime->closeProject(project));
    }

    // The staging folder swapped for a link out of the project between two chunks: the
    // next chunk is refused and writes nothing through the link, since every write goes
    // through folders opened below the project, not through their paths.
    void stagingSwappedForALink()
    {
        const QString project = TestHome::makeDir("uploads/swapped");
        const QString outside = TestHome::makeDir("uploads/swapped-outside");
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(project, false)));
        // Sends 2 of 4 bytes, so the partial file exists and the upload waits for more when the
        // folder is swapped.
        const QJsonObject created = call(*m_client, {{"project", project}, {"name", "a.txt"}, {"size", 4},
                                                     {"data", HostBase64::encode("ab")}});
        const QString id = created.value("result").toObject().value("upload").toString();
        // A UUID with its dashes and without braces has 36 characters. The check also stops the
        // test here if no upload was created, before an empty id is used in a path.
        QCOMPARE(id.size(), 36);
        const QString staging = project + "/.quorvane/uploads/.partial";
        QVERIFY(QDir().rename(staging, project + "/.quorvane/uploads/moved"));
        // Puts a file of the same id where the link leads. Anything that followed the path would
        // find it and change it, so an untouched "OUTSIDE" means something.
        GitRepoFixture::writeFile(outside + "/" + id, "OUTSIDE");
        QVERIFY(QFile::link(outside, staging));
        const QJsonObject next = call(*m_client, {{"project", project}, {"upload", id}, {"offset", 2},
                                                  {"data", HostBase64::encode("cd")}, {"done", true}});
        QCOMPARE(next.value("error").toString(), QString("the upload's partial file is gone"));
        QCOMPARE(GitRepoFixture::readFile(outside + "/" + id), QByteArray("OUTSIDE"));
        // No second file either: the finished upload must not have been moved or written there.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{id});
        QVERIFY(!m_runtime->closeProject(project));
    }

    // One client creates an upload, another sends its chunks; once the first goes, so does
    // the partial file.
    void creatorDisconnects()
    {
        // Clients of its own, because the shared one must stay connected for the tests that
        // follow.
        std::unique_ptr<RawHostClient> first = connect();
        std::unique_ptr<RawHostClient> second = connect();
        QVERIFY(first && second);
        const QJsonObject created = call(*first, {{"project", m_project}, {"name", "two.txt"}, {"size", 4}});
        const QString id = created.value("result").toObject().value("upload").toString();
        QCOMPARE(id.size(), 36);
        QCOMPARE(id, id.toLower());
        // No offset is sent, which counts as 0 and fits, as the first client created the upload
        // without data.
        const QJsonObject more = call(*second, {{"project", m_project}, {"upload", id}, {"data", HostBase64::encode("ab")}});
        QCOMPARE(more.value("result").toObject().value("received").toInt(), 2);
        // Shows that the partial file is there, so its absence below is due to the disconnect.
        QCOMPARE(partials(m_project), QStringList{id});
        first.reset();
        // The server learns of the closed connection in its own time, so the check is repeated
        // until it holds or times out.
        QTRY_COMPARE(partials(m_project), QStringList());
        const QJsonObject after =
            call(*second, {{"project", m_project}, {"upload", id}, {"offset", 2}, {"data", HostBase64::encode("cd")}});
        // Offset 2 would have been the right one: the upload itself is forgotten, not just its
        // file.
        QCOMPARE(after.value("error").toString(), "bad arguments: no such upload: " + id);
    }

    // A first upload into a repository, under way: its partial file showed in git status
    // until the upload finished (for good when it never did), where a crown's "git add -A"
    // took it into a commit. The folder is excluded from the first byte.
    void partialHiddenFromGit()
    {
        // Needs a new repository, since m_project already has its exclude line from the finished
        // uploads of earlier tests.
        const QString repo = GitRepoFixture::makeRepo("uploads/first-partial");
        QVERIFY(!repo.isEmpty());
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(repo, false)));
        const QJsonObject begun = call(*m_client, {{"project", repo}, {"name", "big.bin"}, {"size", 4},
                                                   {"data", HostBase64::encode("ab")}});
        const QString id = begun.value("result").toObject().value("upload").toString();
        // Must come before the status check: without a partial file in place, an empty status
        // would prove nothing.
        QCOMPARE(partials(repo), QStringList{id});
        QCOMPARE(GitRepoFixture::gitOut(repo, {"status", "--porcelain", "--untracked-files=all"}), QString());
        send(*m_client, {{"upload", id}}, QStringLiteral("fs.upload.cancel"));
        QVERIFY(!m_runtime->closeProject(repo));
    }

    // A host killed mid-upload (or whose machine went down) leaves its partial file in the
    // staging folder, and the next host knows nothing of it: nothing deleted it, ever, up
    // to 50 MiB each. The next new upload clears what has not been written to for the
    // stale time and bears an upload id; an upload of this host, a file written a moment
    // ago and a name that is no upload id stay.
    void leftoversOfAnEndedHostGo()
    {
        const QString project = TestHome::makeDir("uploads/leftovers");
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(project, false)));
        // Its file is made old below like the killed one, so only belonging to this host can save
        // it.
        const QJsonObject running = call(*m_client, {{"project", project}, {"name", "running.txt"}, {"size", 4},
                                                     {"data", HostBase64::encode("ab")}});
        const QString runningID = running.value("result").toObject().value("upload").toString();
        QCOMPARE(runningID.size(), 36);
        const QString staging = project + "/.quorvane/uploads/.partial";
        const QString killed = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        // Names a symbolic link instead of a file: it must be removed itself, while the file it
        // points to stays.
        const QString killedLink = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        // Has a proper id but is left with its present time, so age alone is what saves it.
        const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        QVERIFY(writeFile(staging + "/" + killed, QByteArray(1024 * 1024, 'k')));
        QVERIFY(writeFile(staging + "/" + fresh, "now"));
        QVERIFY(writeFile(staging + "/notes.txt", "the owner's"));
        QVERIFY(QFile::link(project + "/kept", staging + "/" + killedLink));
        QVERIFY(writeFile(project + "/kept", "kept"));
        // 100 seconds beyond the limit, so that rounding or a slow test cannot bring the time back
        // inside it.
        const QDateTime longAgo = QDateTime::currentDateTimeUtc().addSecs(-(HostUploads::staleSeconds + 100));
        // The link is not in this list, because opening it would follow it and set the time of
        // "kept" instead.
        for (const QString &name : {killed, QStringLiteral("notes.txt"), runningID}) {
            QFile file(staging + "/" + name);
            // setFileTime() works only on an open file.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
        }
        // Access time first, modification time second, as utimensat() takes them.
        const timespec times[2] = {{longAgo.toSecsSinceEpoch(), 0}, {longAgo.toSecsSinceEpoch(), 0}};
        // AT_SYMLINK_NOFOLLOW sets the time of the link itself and not of its target.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(staging + "/" + killedLink).constData(), times,
                             AT_SYMLINK_NOFOLLOW),
                 0);

        // Creating this upload is what sets off the clearing; a further chunk for the running one
        // would not show it.
        const QJsonObject next = call(*m_client, {{"project", project}, {"name", "next.txt"}, {"size", 2}});
        const QString nextID = next.value("result").toObject().value("upload").toString();
        QCOMPARE(nextID.size(), 36);
        QStringList expected{runningID, fresh, QStringLiteral("notes.txt"), nextID};
        // Both lists are sorted the same way, as the ids are random and entryList() has an order
        // of its own.
        expected.sort();
        // QDir::System is needed to list a link whose target is missing; without it such a
        // leftover could go unnoticed.
        QStringList left = QDir(staging).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden);
        left.sort();
        QCOMPARE(left, expected);
        QCOMPARE(readFile(project + "/kept"), QByteArray("kept"));
        // The upload under way goes on to its end.
        const QJsonObject finished = call(*m_client, {{"project", project}, {"upload", runningID}, {"offset", 2},
                                                      {"data", HostBase64::encode("cd")}, {"done", true}});
        QCOMPARE(readFile(finished.value("result").toObject().value("path").toString()), QByteArray("abcd"));
        send(*m_client, {{"upload", nextID}}, QStringLiteral("fs.upload.cancel"));
        QVERIFY(!m_runtime->closeProject(project));
    }

    // A name taken since the check is never overwritten: the move refuses it.
    void moveNeverReplaces()
    {
        const QString dir = TestHome::makeDir("uploads/move");
        QVERIFY(writeFile(dir + "/from", "new"));
        QVERIFY(writeFile(dir + "/to", "old"));
        QVERIFY(!HostUploads::moveNoReplace(dir + "/from", dir + "/to"));
        // Must follow the refused move directly, before another call can change errno.
        QCOMPARE(errno, EEXIST);
        QCOMPARE(readFile(dir + "/to"), QByteArray("old"));
        // The refused move also leaves its source, so the caller can try again under another name.
        QCOMPARE(readFile(dir + "/from"), QByteArray("new"));
        // The same source moves to a free name, so the refusal before was due to the taken one.
        QVERIFY(HostUploads::moveNoReplace(dir + "/from", dir + "/free"));
        QCOMPARE(readFile(dir + "/free"), QByteArray("new"));
        QVERIFY(!QFile::exists(dir + "/from"));
    }

    void excludeFile_data()
    {
        QTest::addColumn<QString>("sub");
        // No value means there is no exclude file at all, which is not the same as an empty one.
        QTest::addColumn<std::optional<QByteArray>>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("ignored"); // git leaves the uploads out afterwards
        QTest::newRow("missing") << QString() << std::optional<QByteArray>() << QByteArray("/.quorvane/uploads/\n")
                                 << true;
        // The missing line feed must be added first, or the two patterns would run together as
        // "*.o/.quorvane/uploads/".
        QTest::newRow("without final newline")
            << QString() << std::optional<QByteArray>("*.o") << QByteArray("*.o\n/.quorvane/uploads/\n") << true;
        // git drops a pattern's trailing spaces, nothing else: a line that begins with a
        // blank, or ends with a tab, names another path, and the uploads showed as new
        // files while the line counted as there.
        QTest::newRow("already listed with spaces")
            << QString() << std::optional<QByteArray>(" \t/.quorvane/uploads/  \n*.o\n")
            << QByteArray(" \t/.quorvane/uploads/  \n*.o\n/.quorvane/uploads/\n") << true;
        QTest::newRow("already listed with a trailing tab")
            << QString() << std::optional<QByteArray>("/.quorvane/uploads/\t\n")
            << QByteArray("/.quorvane/uploads/\t\n/.quorvane/uploads/\n") << true;
        // These spaces do not count for git, so the line is as good as there and the file must
        // stay as it is.
        QTest::newRow("already listed with trailing spaces")
            << QString() << std::optional<QByteArray>("/.quorvane/uploads/   \n*.o\n")
            << QByteArray("/.quorvane/uploads/   \n*.o\n") << true;
        // The carriage return belongs to the line ending, so it is set aside before the trailing
        // spaces are judged; no second line is added.
        QTest::newRow("already listed, with carriage returns")
            << QString() << std::optional<QByteArray>("*.o\r\n/.quorvane/uploads/  \r\n")
            << QByteArray("*.o\r\n/.quorvane/uploads/  \r\n") << true;
        // git skips a byte-order mark at the start of the file, so the first line still counts.
        QTest::newRow("already listed, after a byte-order mark")
            << QString() << std::optional<QByteArray>("\xEF\xBB\xBF/.quorvane/uploads/\n")
            << QByteArray("\xEF\xBB\xBF/.quorvane/uploads/\n") << true;
        // Content that cannot be read as UTF-8 is left byte for byte, at the price that git goes
        // on showing the uploads.
        QTest::newRow("not UTF-8") << QString() << std::optional<QByteArray>("\xff\xfe\n") << QByteArray("\xff\xfe\n")
                                   << false;
        // A leading slash ties a pattern to the top of the repository, so the line must carry the
        // way down to the project.
        QTest::newRow("project in a sub-folder")
            << QStringLiteral("app") << std::optional<QByteArray>("# x\n") << QByteArray("# x\n/app/.quorvane/uploads/\n")
            << true;
        // git prints paths as they are: a line feed in a name is not the end of an answer.
        QTest::newRow("repository folder with a line feed")
            << QString() << std::optional<QByteArray>("# x\n") << QByteArray("# x\n/.quorvane/uploads/\n") << true;
        // A pattern ends at its line feed, so half a name would exclude some other path; the file
        // stays unchanged instead.
        QTest::newRow("sub-folder with a line feed: no line can name it")
            << QStringLiteral("a\nb") << std::optional<QByteArray>("# x\n") << QByteArray("# x\n") << false;
    }

    void excludeFile()
    {
        QFETCH(QString, sub);
        QFETCH(std::optional<QByteArray>, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, ignored);
        // The tag becomes part of a folder name, hence no spaces and no colon.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(':');
        // Chosen by the row's tag, so renaming that row would silently turn this case into an
        // ordinary one.
        const bool lineFeed = tag.startsWith("repository-folder-with-a-line-feed");
        // A file of the owner's where the name would be cut at its line feed.
        const QString cut = TestHome::makeDir("uploads") + "/exclude-" + tag;
        if (lineFeed)
            QVERIFY(writeFile(cut, "the owner's\n"));
        const QString repo = GitRepoFixture::makeRepo("uploads/exclude-" + tag + (lineFeed ? "\nrest" : ""));
        QVERIFY(!repo.isEmpty());
        const QString exclude = repo + "/.git/info/exclude";
        // A new repository may already have an exclude file from git's template; it must go, or
        // the "missing" row would not start without one.
        QFile::remove(exclude);
        if (before)
            QVERIFY(writeFile(exclude, *before));
        const QString project = sub.isEmpty() ? repo : repo + "/" + sub;
        QVERIFY(QDir().mkpath(project));
        HostUploads::ensureExcluded(project);
        QCOMPARE(readFile(exclude), after);
        // The second call must change nothing, since it runs for one upload after another.
        HostUploads::ensureExcluded(project);
        QCOMPARE(readFile(exclude), after);
        QVERIFY(writeFile(project + "/.quorvane/uploads/2026-01-01/a.txt", "a"));
        // check-ignore exits with 0 when the path is ignored, so git itself judges the written
        // line and not just the text comparison.
        QCOMPARE(GitRepoFixture::git(project, {"check-ignore", "-q", ".quorvane/uploads/2026-01-01/a.txt"}).exitCode == 0,
                 ignored);
        if (lineFeed)
            QCOMPARE(readFile(cut), QByteArray("the owner's\n"));
    }

    void safeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // With ".pdf" it makes 130 characters; the extension is kept whole and the stem gets the
        // other 116 of the 120.
        const QString longStem(126, QChar('a'));
        const QString longExtension = "x." + QString(130, QChar('e'));
        QTest::newRow("../../etc/passwd") << "../../etc/passwd" << "passwd";
        QTest::newRow("trailing slash") << "dir/name/" << "name";
        QTest::newRow("a:b") << "a:b" << "a_b";
        // A backslash is replaced, not taken as a folder separator, or only "b" would remain.
        QTest::newRow("backslash") << "a\\b" << "a_b";
        // The tab, the zero-width space and the bell each become one underscore.
        QTest::newRow("control and format characters") << QString("a\tb\u200Bc\u0007") << "a_b_c_";
        QTest::newRow("..hidden") << "..hidden" << "hidden";
        // Together with the next row this fixes the order: leading dots go first, then blanks. The
        // space shields the dot here, while a plain ".env" loses it.
        QTest::newRow("space .env") << " .env" << ".env";
        QTest::newRow(".env") << ".env" << "env";
        QTest::newRow("...") << "..." << "file";
        QTest::newRow("three spaces") << "   " << "file";
        QTest::newRow("empty") << "" << "file";
        QTest::newRow("decomposed becomes composed") << QString("e\u0301.txt") << QString("\u00e9.txt");
        QTest::newRow("130 characters ending .pdf") << longStem + ".pdf" << longStem.left(116) + ".pdf";
        QTest::newRow("130 characters without extension") << QString(130, QChar('b')) << QString(120, QChar('b'));
        // "x." and 130 letters: the extension alone passes the limit, so the name is simply cut
        // after 120 characters.
        QTest::newRow("an extension longer than 120") << longExtension << longExtension.left(120);
        // A flag is four UTF-16 units but counts as one character. The result is 960 bytes long:
        // the byte limit is not applied here but when the file gets its name, as the "121 flags"
        // row of uploads_data() shows.
        QTest::newRow("121 flags count as characters")
            << QString(QString("\U0001F1EB\U0001F1F7").repeated(121)) << QString("\U0001F1EB\U0001F1F7").repeated(120);
    }

    void safeName()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(HostUploads::safeName(name), safe);
    }
};

QRVN_TEST(HostUploadsTest)
} // namespace TestFile_HostUploadsTest

#include "HostUploadsTest.moc"
