/*
 * Checks how a saved host turns into ssh arguments and how the list of hosts survives on disk.
 * Small tables cover the target, the validation, the options and the app path; the rest drives
 * RemoteHostStore in folders of its own and reads the file back, both through the store and as raw
 * bytes. Saving, upserting and removing return an error text, and an empty one means success. The
 * last tests put something in the way of the list, such as a folder, a FIFO or used-up
 * descriptors, and check that load and save still return with the right result.
 */
#include "FifoWait.h"
#include "NoFreeDescriptor.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/NotificationCenter.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostStore.h"
#include "ProductIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_RemoteHostTest {
namespace {
// Fixed ids full of letters, because the file writes ids in upper case and must also read them in
// lower case; an id of digits alone could not show the difference.
const QUuid kA = QUuid::fromString(QStringLiteral("{AAAAAAAA-1111-4111-8111-111111111111}"));
const QUuid kB = QUuid::fromString(QStringLiteral("{BBBBBBBB-2222-4222-8222-222222222222}"));

// Builds a host with just the fields most tests need. User, key and app path keep their defaults,
// so a test sets the one it is about. Two entries made from the same arguments compare equal,
// which the list comparisons rely on.
RemoteHost entry(const QUuid &id, const QString &host, qint64 port = 22)
{
    RemoteHost h;
    h.id = id;
    h.name = QStringLiteral("box");
    h.host = host;
    h.port = port;
    return h;
}

// A file that cannot be opened reads as empty bytes, so comparing two reads says something just
// when the file is known to have content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY in a helper leaves the helper and not the test: the failure is recorded, but the caller
// goes on. The file is closed when the function returns, so the store sees all the bytes.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
}

// A saved host's own pieces of an ssh line, its validation, and the file that keeps the
// hosts: what survives a damaged file, and what a failed save reports.
class RemoteHostTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void target_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("target");
        // A user of nothing but blanks counts as no user, so no "@" is put in front of the host.
        QTest::newRow("blank user, host with spaces around") << "   " << " mini.local\t" << "mini.local";
        QTest::newRow("user and host trimmed") << " dev " << " mini " << "dev@mini";
        QTest::newRow("no user") << "" << "10.0.0.2" << "10.0.0.2";
    }
    void target()
    {
        QFETCH(QString, user);
        QFETCH(QString, host);
        QFETCH(QString, target);
        RemoteHost h = entry(kA, host);
        h.user = user;
        QCOMPARE(h.sshTarget(), target);
    }

    // An empty error column means the host is valid. Where several things are wrong, the row shows
    // which one is reported first.
    void validation_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        // The rows write qint64(...) because a value's type has to match its column; a plain 22
        // would be an int and stop the test.
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("error");
        QTest::newRow("fine") << "mini" << "dev" << qint64(22) << "";
        // sshTarget() would trim this blank, but validation looks at the host as typed and refuses
        // it.
        QTest::newRow("leading space is a space, not empty") << " mini" << "" << qint64(22)
                                                              << "Host must not contain spaces";
        // Both the host and the port are wrong here, and the host is named first.
        QTest::newRow("empty host beats port 0") << "" << "" << qint64(0) << "Host is empty";
        // A host of blanks alone is empty; the message about spaces is for blanks next to other
        // characters.
        QTest::newRow("blank host") << " \t " << "" << qint64(22) << "Host is empty";
        QTest::newRow("line break inside") << "mini\nx" << "" << qint64(22) << "Host must not contain spaces";
        // The no-break space looks like a blank but is another character, so a test for " " alone
        // would let it through.
        QTest::newRow("no-break space") << QString::fromUtf8("mi\u00A0ni") << "" << qint64(22)
                                        << "Host must not contain spaces";
        // ssh reads an argument that starts with "-" as an option, and ProxyCommand would make it
        // run a command.
        QTest::newRow("option as host") << "-oProxyCommand=touch_x" << "" << qint64(22)
                                        << "Host and user must not start with '-'";
        QTest::newRow("option as user") << "mini" << "-x" << qint64(22) << "Host and user must not start with '-'";
        // Validated as used: sshTarget() trims the user, so a blank before "-o" hides nothing.
        QTest::newRow("option as user after a blank") << "mini" << " -oProxyCommand=touch_x" << qint64(22)
                                                      << "Host and user must not start with '-'";
        QTest::newRow("option as user after a tab") << "mini" << "\t-x" << qint64(22)
                                                    << "Host and user must not start with '-'";
        // Blanks around a user are fine, unlike around a host, since the trimmed name is what gets
        // used.
        QTest::newRow("user with blanks around it") << "mini" << "  bob " << qint64(22) << "";
        QTest::newRow("port 0") << "mini" << "" << qint64(0) << QString::fromUtf8("Port must be 1\u201365535");
        // The first value above the range. The field is wide enough to hold it, so it is refused
        // and does not wrap round to 0.
        QTest::newRow("port 65536") << "mini" << "" << qint64(65536) << QString::fromUtf8("Port must be 1\u201365535");
        QTest::newRow("port 1") << "mini" << "" << qint64(1) << "";
        QTest::newRow("port 65535") << "mini" << "" << qint64(65535) << "";
    }
    void validation()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(qint64, port);
        QFETCH(QString, error);
        RemoteHost h = entry(kA, host, port);
        h.user = user;
        // No error comes back as an empty optional, which value_or turns into the empty string the
        // rows expect.
        QCOMPARE(h.validationError().value_or(QString()), error);
    }

    // The key file options close the list, so each row gives just that tail and options() puts it
    // behind the different fronts.
    void options_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("tail"); // after the port
        QTest::newRow("no key") << "" << QStringList();
        // A key of blanks counts as none, so neither -i nor IdentitiesOnly is passed.
        QTest::newRow("blank key") << "   " << QStringList();
        // A leading tilde is replaced by the home folder handed in, here /home/me.
        // IdentitiesOnly=yes comes with a key so that ssh offers the chosen key and not the others
        // an agent holds.
        QTest::newRow("tilde") << "~" << QStringList{"-i", "/home/me", "-o", "IdentitiesOnly=yes"};
        // The slash goes as well: the result is /home/me and not /home/me/.
        QTest::newRow("tilde slash") << "~/" << QStringList{"-i", "/home/me", "-o", "IdentitiesOnly=yes"};
        QTest::newRow("under .ssh") << "~/.ssh/id_x" << QStringList{"-i", "/home/me/.ssh/id_x", "-o", "IdentitiesOnly=yes"};
        QTest::newRow("relative stays relative") << "keys/k" << QStringList{"-i", "keys/k", "-o", "IdentitiesOnly=yes"};
        // Whether the file exists is not checked here; the path goes to ssh as it is.
        QTest::newRow("missing file still passed") << "/nowhere/k" << QStringList{"-i", "/nowhere/k", "-o", "IdentitiesOnly=yes"};
    }
    void options()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, tail);
        RemoteHost h = entry(kA, QStringLiteral("mini"), 2222);
        h.identityFile = key;
        // Options on the command line take precedence over the user's ssh configuration. The fixed
        // ones refuse hosts whose key is not known and switch off a remote or local command
        // configured there. The whole list is compared, so order counts: fixed options, port, key.
        QCOMPARE(h.sshConnectionOptions(QStringLiteral("/home/me")),
                 QStringList({"-o", "StrictHostKeyChecking=yes", "-o", "RemoteCommand=none", "-o",
                              "PermitLocalCommand=no", "-p", "2222"})
                     + tail);
        // A port the owner left empty is ssh's own business (an alias's Port, else 22).
        RemoteHost unset = h;
        // The port is optional, and resetting it drops just the -p pair; the rest of the list
        // stays as it was.
        unset.port.reset();
        QCOMPARE(unset.sshConnectionOptions(QStringLiteral("/home/me")),
                 QStringList({"-o", "StrictHostKeyChecking=yes", "-o", "RemoteCommand=none", "-o",
                              "PermitLocalCommand=no"})
                     + tail);
        // Connection sharing only with a runtime folder to keep the sockets in.
        QCOMPARE(h.sshConnectionOptions(QStringLiteral("/home/me"), QStringLiteral("/run/q")),
                 QStringList({"-o", "StrictHostKeyChecking=yes", "-o", "RemoteCommand=none", "-o",
                              "PermitLocalCommand=no", "-o", "ControlMaster=auto", "-o", "ControlPath=/run/q/ssh-%C",
                              "-o", "ControlPersist=60", "-o", "ServerAliveInterval=30", "-o",
                              "ServerAliveCountMax=3", "-p", "2222"})
                     + tail);
    }

    // The column is a QVariant because a row has to tell "not set" from "set to blanks". Both lead
    // to the default folder, but they take different routes to it.
    void appPath_data()
    {
        QTest::addColumn<QVariant>("configured");
        QTest::addColumn<QString>("effective");
        // Built from the product's own folder name, so the expected path follows when that name
        // changes.
        const QString fallback = QStringLiteral("~/.local/share/") + ProductIdentity::current().appSupportDirName;
        QTest::newRow("absent") << QVariant() << fallback;
        QTest::newRow("blank") << QVariant(QStringLiteral(" \t")) << fallback;
        QTest::newRow("trimmed") << QVariant(QStringLiteral("  /opt/q ")) << "/opt/q";
    }
    void appPath()
    {
        QFETCH(QVariant, configured);
        QFETCH(QString, effective);
        RemoteHost h = entry(kA, QStringLiteral("mini"));
        // An invalid QVariant leaves hostAppPath unset, which is the "absent" row.
        if (configured.isValid())
            h.hostAppPath = configured.toString();
        QCOMPARE(h.effectiveHostAppPath(), effective);
    }

    // What a damaged file costs: only its bad entries; the file itself is kept aside
    // before the first write replaces it.
    void damagedFile_data()
    {
        // loaded lists the ids in file order. keptAside says whether the next write has to leave a
        // copy of the old file behind.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<QUuid>>("loaded");
        QTest::addColumn<bool>("keptAside");
        // The good entries come from toJson(), so they stay valid when the format gains a field;
        // the damaged ones are spelled out by hand.
        const QByteArray a = QJsonDocument(entry(kA, "a").toJson()).toJson(QJsonDocument::Compact);
        const QByteArray b = QJsonDocument(entry(kB, "b").toJson()).toJson(QJsonDocument::Compact);
        // A higher version number is not damage: both hosts load and no copy is kept.
        QTest::newRow("well formed, version 7")
            << QByteArray("{\"version\":7,\"hosts\":[" + a + "," + b + "]}") << QList<QUuid>{kA, kB} << false;
        // A missing port makes the entry bad, although a port may be left open: that case is
        // written as 0 and not by leaving the field out.
        QTest::newRow("one entry without port")
            << QByteArray("{\"version\":1,\"hosts\":[" + a + ",{\"id\":\"" + kB.toString(QUuid::WithoutBraces).toUtf8()
                          + "\",\"name\":\"\",\"host\":\"b\",\"user\":\"\",\"identityFile\":\"\"}]}")
            << QList<QUuid>{kA} << true;
        // The number 3 where an object belongs costs that element alone; the host after it still
        // loads.
        QTest::newRow("an entry of the wrong type") << QByteArray("{\"version\":1,\"hosts\":[3," + a + "]}")
                                                    << QList<QUuid>{kA} << true;
        QTest::newRow("not JSON") << QByteArray("{\"hosts\": [") << QList<QUuid>{} << true;
        // The list has to sit under "hosts" in an object. A bare array yields nothing, even with a
        // valid entry in it, and counts as damage.
        QTest::newRow("a bare list") << QByteArray("[" + a + "]") << QList<QUuid>{} << true;
        // A null app path reads like a missing one, and the id is matched without regard to case,
        // so nothing here counts as damaged.
        QTest::newRow("lower-case id, null app path")
            << QByteArray("{\"version\":1,\"hosts\":[{\"id\":\"" + kA.toString(QUuid::WithoutBraces).toLower().toUtf8()
                          + "\",\"name\":\"\",\"host\":\"a\",\"port\":22,\"user\":\"\",\"identityFile\":\"\","
                            "\"hostAppPath\":null}]}")
            << QList<QUuid>{kA} << false;
    }
    void damagedFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<QUuid>, loaded);
        QFETCH(bool, keptAside);
        // The last row expects no .bad file although rows before it create one, so the folder has
        // to start out empty for each row.
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("damaged")));
        writeFile(store.filePath(), content);
        QList<QUuid> ids;
        // Loading comes first and by itself, so the ids show what was read before any write
        // touches the file.
        for (const RemoteHost &h : store.load())
            ids << h.id;
        QCOMPARE(ids, loaded);

        // This first write is what sets the old file aside. In the first row kB is already in the
        // list, in last place, and is replaced there; in the other rows it is appended. So the
        // last host is "again" each time.
        QCOMPARE(store.upsert(entry(kB, QStringLiteral("again"))), QString());
        QCOMPARE(QFile::exists(store.filePath() + QStringLiteral(".bad")), keptAside);
        // The copy has to match byte for byte, so that the entries that were dropped can still be
        // recovered by hand.
        if (keptAside)
            QCOMPARE(readAll(store.filePath() + QStringLiteral(".bad")), content);
        const QJsonObject written = QJsonDocument::fromJson(readAll(store.filePath())).object();
        // A write puts the current version 1 into the file, even where version 7 was read.
        QCOMPARE(written.value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(store.load().last().host, QStringLiteral("again"));
    }

    // Fixes the written form, which other builds have to read, along with the round trip through
    // save and load.
    void fileFormat()
    {
        // The folder "deeper" does not exist yet: loading from it gives an empty list, and the
        // save has to create it.
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("format")) + QStringLiteral("/deeper"));
        QVERIFY(store.load().isEmpty());
        RemoteHost a = entry(kA, QStringLiteral("a"));
        a.identityFile = QStringLiteral("~/.ssh/id_a");
        RemoteHost b = entry(kB, QStringLiteral("b"));
        b.hostAppPath = QStringLiteral("/opt/app");
        b.port.reset();
        QCOMPARE(store.save({a, b}), QString());
        // b has no port, so the comparison also shows that the 0 in the file is read back as an
        // open port and not as port 0.
        QCOMPARE(store.load(), (QList<RemoteHost>{a, b}));
        // A port left to ssh is written as 0, which earlier builds still read.
        const QJsonArray hosts = QJsonDocument::fromJson(readAll(store.filePath())).object().value(QStringLiteral("hosts")).toArray();
        QCOMPARE(hosts.at(0).toObject().value(QStringLiteral("port")).toInteger(), 22);
        // Compared as a JSON value, because a missing field converted to a number would be 0 as
        // well.
        QCOMPARE(hosts.at(1).toObject().value(QStringLiteral("port")), QJsonValue(0));
        const QByteArray bytes = readAll(store.filePath());
        QVERIFY(bytes.contains("\"~/.ssh/id_a\""));    // "/" not escaped
        QVERIFY(bytes.contains("\n    \"hosts\": [")); // pretty-printed
        // QUuid prints lower case by itself, so the upper case has to come from the writer.
        QVERIFY(bytes.contains(kA.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
        // An app path that is not set leaves the field out altogether; it is not written as null.
        QCOMPARE(QJsonDocument::fromJson(bytes).object().value(QStringLiteral("hosts")).toArray().first().toObject().contains(
                     QStringLiteral("hostAppPath")),
                 false);
        // Qt's user and group/other bits: read and write for the owner, nothing for others.
        QCOMPARE(int(QFileInfo(store.filePath()).permissions() & 0x0777), 0x0600);
    }

    void upsertAndRemove()
    {
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("upsert")));
        int posts = 0;
        // Counts the change notifications. The count is read straight after the calls with no
        // event loop in between, so they have to be delivered during the call that posts them.
        const auto observer = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(RemoteHostStore::didChangeNotification), &store, nullptr,
            [&posts](const auto &) { ++posts; });
        QCOMPARE(store.upsert(entry(kA, QStringLiteral("a"))), QString());
        QCOMPARE(store.upsert(entry(kB, QStringLiteral("b"))), QString());
        QCOMPARE(store.upsert(entry(kA, QStringLiteral("a2"))), QString());
        QCOMPARE(store.load(), (QList<RemoteHost>{entry(kA, "a2"), entry(kB, "b")})); // kept its place
        const QByteArray before = readAll(store.filePath());
        // Removing an id that is not in the list succeeds and leaves the bytes as they were.
        QCOMPARE(store.remove(QUuid::createUuid()), QString());
        QCOMPARE(readAll(store.filePath()), before);
        // Three upserts and one remove make 4, so the remove that matched nothing posts as well.
        QCOMPARE(posts, 4);
        QCOMPARE(store.remove(kA), QString());
        QCOMPARE(store.load(), QList<RemoteHost>{entry(kB, "b")});
        // The observer writes to a local of this test, so it has to go before the function ends.
        NotificationCenter::defaultCenter().removeObserver(observer);

        QVERIFY(!store.host(QUuid::createUuid()));
        QCOMPARE(store.host(kB)->host, QStringLiteral("b"));
    }

    // The local host is available without being saved, with localhost and port 22 filled in.
    // Asking for it must not create the configuration folder either.
    void localHostWithoutFile()
    {
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("local")) + QStringLiteral("/none"));
        const std::optional<RemoteHost> local = store.host(RemoteHost::localHostID());
        QVERIFY(local);
        QCOMPARE(local->host, QStringLiteral("localhost"));
        QCOMPARE(local->port, std::optional<qint64>(22));
        QVERIFY(!QFile::exists(store.configDir()));
    }

    // A list that cannot be opened just now (every descriptor in use) is not replaced by
    // the one host being saved, nor put aside: the save says why, and the list is whole.
    void unopenedListIsNotReplaced()
    {
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("unopened")));
        // Two hosts are stored first, so a list overwritten by the single new one would show at
        // once.
        QCOMPARE(store.save({entry(kA, QStringLiteral("a")), entry(kB, QStringLiteral("b"))}), QString());
        const QByteArray before = readAll(store.filePath());
        QString error;
        {
            // Descriptors stay used up just within this block. The reads below need one, and
            // readAll would otherwise return empty bytes.
            const NoFreeDescriptor exhausted;
            // Confirms that the shortage took effect; without it the upsert would succeed and the
            // test would show nothing.
            QVERIFY(exhausted.set);
            error = store.upsert(entry(QUuid::createUuid(), QStringLiteral("c")));
        }
        // The start of the message is fixed down to the path; the reason behind it is printed when
        // the check fails.
        QVERIFY2(error.startsWith(QStringLiteral("cannot read ") + store.filePath()), qPrintable(error));
        QCOMPARE(readAll(store.filePath()), before);
        QVERIFY(!QFile::exists(store.filePath() + QStringLiteral(".bad")));
        QCOMPARE(store.load().size(), 2);
    }

    // A folder where the list should be holds no hosts: it is put aside and the list saved,
    // whatever errno an earlier call left behind.
    void folderInItsPlaceIsPutAside()
    {
        const RemoteHostStore store(TestHome::makeDir(QStringLiteral("folder-in-place")));
        QVERIFY(QDir().mkdir(store.filePath()));
        QVERIFY(!QDir().mkdir(store.filePath())); // EEXIST in errno
        QCOMPARE(store.upsert(entry(kA, QStringLiteral("a"))), QString());
        // The new host reads back, so a regular file now stands where the folder was.
        QCOMPARE(store.load().size(), 1);
    }

    // A FIFO where the list should be (or a link to one) held the reading thread, the main
    // one, until something wrote into it. It holds no hosts: it is put aside and the list
    // saved in its place.
    void fifoInItsPlaceIsPutAside_data()
    {
        QTest::addColumn<bool>("linked");
        QTest::newRow("a FIFO") << false;
        QTest::newRow("a link to a FIFO") << true;
    }
    void fifoInItsPlaceIsPutAside()
    {
        QFETCH(bool, linked);
        // Each variant has a folder of its own, so what one leaves behind cannot get in the way of
        // the other.
        const QString dir = TestHome::makeDir(linked ? QStringLiteral("fifo-linked") : QStringLiteral("fifo-in-place"));
        const RemoteHostStore store(dir);
        // In the linked case the FIFO lies next to the list under another name and the list's path
        // is a link to it. A check of the path alone, without following the link, would not see a
        // FIFO there.
        const QString fifo = linked ? dir + QStringLiteral("/elsewhere") : store.filePath();
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (linked)
            QVERIFY(QFile::link(fifo, store.filePath()));
        // Starts with a host in it, so that an empty list afterwards proves load ran and returned
        // nothing.
        QList<RemoteHost> loaded{entry(kB, QStringLiteral("not read"))};
        QVERIFY2(FifoWait::returnsWithin([&] { loaded = store.load(); }, {fifo}), "the list was read from the FIFO");
        QVERIFY(loaded.isEmpty());
        // Starts as an error text for the same reason: it becomes empty just when upsert has
        // returned success.
        QString error = QStringLiteral("not saved");
        QVERIFY(FifoWait::returnsWithin([&] { error = store.upsert(entry(kA, QStringLiteral("a"))); }, {fifo}));
        QCOMPARE(error, QString());
        QCOMPARE(store.load().size(), 1);
        // isFile() follows links, so this holds just when the path no longer leads to the FIFO.
        QVERIFY(QFileInfo(store.filePath()).isFile());
    }

    // A save that cannot write says why, and the file it could not replace is untouched.
    void failedSaveSaysWhy()
    {
        // A regular file stands where a parent folder would be needed, so the save fails whatever
        // rights the user running the tests has; a folder without write permission would not stop
        // root.
        const QString dir = TestHome::makeDir(QStringLiteral("blocked"));
        writeFile(dir + QStringLiteral("/file"), "x");
        const RemoteHostStore store(dir + QStringLiteral("/file/config"));
        const QString error = store.save({entry(kA, QStringLiteral("a"))});
        // The message has to name the folder that could not be used, so the user can tell where
        // the problem lies.
        QVERIFY2(error.contains(dir + QStringLiteral("/file/config")), qPrintable(error));
        QVERIFY(store.load().isEmpty());
    }
};

QRVN_TEST(RemoteHostTest)
} // namespace TestFile_RemoteHostTest

#include "RemoteHostTest.moc"
