/*
 * Checks how WatchdogStore decodes, saves and loads rule files, without a manager or a session.
 * The decoding tests turn each rule into one line of text and compare it with the expected line,
 * or expect the whole file to be refused. The round trip writes rules to disk and reads them back,
 * looking at the written text as well. Paths that could block a reader or fill its memory are
 * loaded in a forked child with limits, so a failure there costs only the child.
 */
#include "TestHome.h"
#include "TestRegistry.h"
#include "WatchdogStore.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestFile_WatchdogStoreTest {
namespace {
// Gives a rule as one line, such as "r|on|periodic(30)|notify()". Seconds appear only for periodic
// rules, while the brackets after the response are always there, even around an empty text. The id
// is left out because it can differ on every read.
QString dump(const Watchdog &w)
{
    // Both tables are indexed by the enum's number, so their order must follow the declarations of
    // the two Kind enums.
    static const char *triggers[] = {"periodic", "needsAttention", "idleAfterWork"};
    static const char *responses[] = {"sendText", "runCommand", "notify", "autoAccept"};
    QString trigger = QLatin1String(triggers[int(w.trigger.kind)]);
    if (w.trigger.kind == WatchdogTrigger::Kind::periodic)
        trigger += QStringLiteral("(%1)").arg(w.trigger.seconds);
    // One arg call with all five values replaces the markers in a single pass, so a "%1" inside a
    // rule's name or text is not replaced again.
    return QStringLiteral("%1|%2|%3|%4(%5)")
        .arg(w.name, w.isEnabled ? "on" : "off", trigger, QLatin1String(responses[int(w.response.kind)]), w.response.text);
}

QByteArray file(const QByteArray &rules)
{
    return "{\"watchdogs\": [" + rules + "]}";
}

// A key and its value without a comma, so that rows can join further keys to it.
const QByteArray kId = "\"id\": \"3f2504e0-4f89-11d3-9a0c-0305e82c3301\"";

// How load answered in a child process that may not come back: 'a' absent, 'r' rules,
// or nothing when it blocked or ran out of memory. The child is bounded in time and
// memory, so a reader that hangs on the path cannot take this process or the machine.
char loadInChild(const QString &path)
{
    int report[2];
    if (::pipe(report) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Limits the address space to 1 GiB (1 << 30 bytes), both soft and hard. The alarm set
        // next ends a blocked child after 20 seconds, as SIGALRM kills by default.
        const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        ::alarm(20);
        // Tests whether there is a result, not whether it has rules, so an empty list also answers
        // 'r'. The child then leaves through _exit, which skips the exit handlers and destructors
        // copied from the test process.
        const char answer = WatchdogStore::load(path, WatchdogScope::project) ? 'r' : 'a';
        (void)!::write(report[1], &answer, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own writing end by now. If the child dies without an answer, no
    // writer is left and read returns 0 instead of waiting forever.
    char answer = 0;
    if (::read(report[0], &answer, 1) != 1)
        answer = 0;
    ::close(report[0]);
    // Collects the ended child so that it does not stay as a zombie. The status is not looked at,
    // as the missing answer already tells of the failure.
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}
}

class WatchdogStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // What the reader repairs, and what makes it reject the whole file.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("expected"); // "absent" when the file is rejected
        // A valid start that ends in a comma; rows add trigger, response and optional keys. Rows
        // about a bad id, name or isEnabled build the rule from kId instead.
        const QByteArray base = kId + ", \"name\": \"r\", \"isEnabled\": true, ";
        // An empty expected text means a list with no rules, which is a different result from
        // "absent".
        QTest::newRow("empty list is a list") << file("") << "";
        QTest::newRow("periodic without seconds gets 30")
            << file("{" + base + "\"trigger\": \"periodic\", \"response\": \"notify\"}") << "r|on|periodic(30)|notify()";
        QTest::newRow("periodic 0 stays 0")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": 0, \"response\": \"notify\"}")
            << "r|on|periodic(0)|notify()";
        QTest::newRow("null optional counts as absent")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": null, \"response\": \"sendText\", \"responseText\": null}")
            << "r|on|periodic(30)|sendText()";
        // Trigger names are compared with their case. An unknown name does not reject the file but
        // becomes needsAttention, just as an unknown response becomes notify.
        QTest::newRow("capital Periodic is needsAttention")
            << file("{" + base + "\"trigger\": \"Periodic\", \"response\": \"notify\"}") << "r|on|needsAttention|notify()";
        QTest::newRow("empty trigger is needsAttention")
            << file("{" + base + "\"trigger\": \"\", \"response\": \"notify\"}") << "r|on|needsAttention|notify()";
        // The text "x" is dropped along with the unknown response, since notify carries none.
        QTest::newRow("unknown response is notify")
            << file("{" + base + "\"trigger\": \"idleAfterWork\", \"response\": \"email\", \"responseText\": \"x\"}")
            << "r|on|idleAfterWork|notify()";
        QTest::newRow("sendText without text")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"sendText\"}") << "r|on|needsAttention|sendText()";
        QTest::newRow("runCommand keeps its text")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"runCommand\", \"responseText\": \"date\"}")
            << "r|on|needsAttention|runCommand(date)";
        QTest::newRow("extra keys ignored")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"autoAccept\", \"colour\": 3}")
            << "r|on|needsAttention|autoAccept()";
        QTest::newRow("missing name rejects the file")
            << file("{" + kId + ", \"isEnabled\": true, \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}") << "absent";
        QTest::newRow("string isEnabled rejects the file")
            << file("{" + kId + ", \"name\": \"r\", \"isEnabled\": \"true\", \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}")
            << "absent";
        QTest::newRow("null required key rejects the file")
            << file("{" + kId + ", \"name\": null, \"isEnabled\": true, \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}")
            << "absent";
        // 1.5 is neither rounded nor replaced by 30: an optional key with a wrong value rejects
        // the file, unlike one that is missing or null.
        QTest::newRow("fractional seconds reject the file")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": 1.5, \"response\": \"notify\"}") << "absent";
        QTest::newRow("not JSON") << QByteArray("{watchdogs") << "absent";
        QTest::newRow("no watchdogs key") << QByteArray("{\"rules\": []}") << "absent";
        QTest::newRow("watchdogs not an array") << QByteArray("{\"watchdogs\": {}}") << "absent";
    }
    void decode()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, expected);
        const auto rules = WatchdogStore::decode(document, WatchdogScope::project);
        if (expected == QLatin1String("absent")) {
            QVERIFY(!rules);
            return;
        }
        QVERIFY(rules);
        QStringList dumped;
        // The scope comes from the argument, not from the document, and a rule read from a file is
        // tied to no session.
        for (const Watchdog &w : *rules) {
            QCOMPARE(w.scope, WatchdogScope::project);
            QVERIFY(!w.sessionID);
            dumped << dump(w);
        }
        QCOMPARE(dumped.join(QLatin1Char('\n')), expected);
    }

    // Read, write, read again: everything kept, repairs written in repaired form, keys
    // sorted, ids upper-case, and the optional keys only where they belong.
    void roundTrip()
    {
        // The first rule has an unusable id and no period, and the second carries a period and a
        // text that its trigger and response do not use. One pass thus covers both what is filled
        // in and what is dropped.
        const QByteArray original = file(
            "{\"id\": \"not-a-uuid\", \"name\": \"tick\", \"isEnabled\": false, \"trigger\": \"periodic\", \"response\": \"runCommand\", \"responseText\": \"date\"},"
            "{" + kId + ", \"name\": \"ask\", \"isEnabled\": true, \"trigger\": \"needsAttention\", \"periodSeconds\": 5, \"response\": \"notify\", \"responseText\": \"dropped\"}");
        const auto first = WatchdogStore::decode(original, WatchdogScope::global);
        QVERIFY(first);
        const auto again = WatchdogStore::decode(original, WatchdogScope::global);
        QVERIFY(first->at(0).id != again->at(0).id); // a non-UUID id is new on every read
        QCOMPARE(first->at(1).id, QUuid::fromString(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301")));

        // The parent folders do not exist yet, so save has to create them.
        const QString path = TestHome::makeDir(QStringLiteral("store")) + QStringLiteral("/nested/.quorvane/watchdogs.json");
        QVERIFY(WatchdogStore::save(*first, path));
        const auto reread = WatchdogStore::load(path, WatchdogScope::global);
        // The new id made for the first rule was saved with it, so this read returns the same id
        // and the lists are equal.
        QCOMPARE(*reread, *first);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(text.contains(QStringLiteral("\"id\": \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"")));
        QVERIFY(text.contains(first->at(0).id.toString(QUuid::WithoutBraces).toUpper()));
        // Just the periodic rule keeps a period and just the runCommand rule a text; the 5 and
        // "dropped" of the second rule are gone.
        QCOMPARE(text.count(QStringLiteral("periodSeconds")), 1);
        QCOMPARE(text.count(QStringLiteral("responseText")), 1);
        QVERIFY(text.indexOf(QStringLiteral("\"id\"")) < text.indexOf(QStringLiteral("\"isEnabled\"")));
        QVERIFY(text.indexOf(QStringLiteral("\"response\"")) < text.indexOf(QStringLiteral("\"trigger\"")));
        QVERIFY(text.contains(QStringLiteral("\"periodSeconds\": 30")));
    }

    // What sits at a rule file's path may be no file at all: a FIFO, or a link that a
    // repository or a merged branch brought, pointing at a device that never ends. Such
    // a path cannot be read; it must not block the reader or fill its memory.
    void notAFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to a FIFO") << "link-fifo";
        QTest::newRow("link to an endless device") << "link-zero";
        QTest::newRow("folder") << "folder";
        QTest::newRow("huge sparse file") << "sparse";
    }
    void notAFile()
    {
        QFETCH(QString, kind);
        const QString dir = TestHome::makeDir(QStringLiteral("odd-") + kind) + QStringLiteral("/.quorvane");
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QStringLiteral("/watchdogs.json");
        const QString fifo = dir + QStringLiteral("/pipe");
        // The ending matches both "fifo" and "link-fifo". In the first the pipe is made at the
        // rule file's own path, in the second beside it, for the link to point at.
        if (kind.endsWith(QLatin1String("fifo")))
            QCOMPARE(::mkfifo(QFile::encodeName(kind == QLatin1String("fifo") ? path : fifo).constData(), 0600), 0);
        if (kind == QLatin1String("link-fifo"))
            QVERIFY(QFile::link(fifo, path));
        else if (kind == QLatin1String("link-zero"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else if (kind == QLatin1String("sparse")) {
            // Reads as 64 GiB of zeros and takes no room: a worker makes one with truncate.
            QFile sparse(path);
            // 64 << 30 bytes are 64 GiB, far above the child's 1 GiB limit, so reading it whole
            // would fail in the child.
            QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(qint64(64) << 30));
        }
        // Only 'a' passes, so the path must be refused in time; a child that hung or died gives 0
        // instead.
        QCOMPARE(loadInChild(path), 'a');
    }

    // A link to a real rule file (an owner's dotfiles) is still read.
    void linkToAFileIsRead()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("linked"));
        QFile target(dir + QStringLiteral("/dotfiles-watchdogs.json"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write(file("{" + kId + ", \"name\": \"r\", \"isEnabled\": true, \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}"));
        target.close();
        // On Unix QFile::link makes a symbolic link, so refusing odd paths must depend on what the
        // link leads to and not on its being a link.
        QVERIFY(QFile::link(target.fileName(), dir + QStringLiteral("/watchdogs.json")));
        const auto rules = WatchdogStore::load(dir + QStringLiteral("/watchdogs.json"), WatchdogScope::global);
        QVERIFY(rules);
        QCOMPARE(rules->size(), 1);
    }

    void defaults()
    {
        // The order matters here and in the manager's test, which expects "Notify on finish" at
        // index 1. Auto-accept comes switched off, so nothing is answered for the owner until it
        // is turned on.
        const QList<Watchdog> d = WatchdogStore::defaultGlobalWatchdogs();
        QCOMPARE(d.size(), 2);
        QCOMPARE(dump(d[0]), QStringLiteral("Auto-accept tools|off|needsAttention|autoAccept()"));
        QCOMPARE(dump(d[1]), QStringLiteral("Notify on finish|on|idleAfterWork|notify()"));
        QVERIFY(d[0].id != d[1].id);
        QVERIFY(WatchdogStore::globalPath().startsWith(TestHome::path() + QStringLiteral("/.config/quorvane")));
        // A missing file gives no result rather than an empty list, which lets a caller tell "no
        // file" from "no rules".
        QVERIFY(!WatchdogStore::load(TestHome::makeDir(QStringLiteral("none")) + QStringLiteral("/w.json"), WatchdogScope::global));
    }
};

QRVN_TEST(WatchdogStoreTest)
} // namespace TestFile_WatchdogStoreTest

#include "WatchdogStoreTest.moc"
