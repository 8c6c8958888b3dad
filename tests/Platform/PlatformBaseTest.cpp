/*
 * Exercises the basic platform services: serial and main queues, notifications, stored defaults,
 * the private runtime folder, the loopback URL rule and the URL opener. The tests work on real
 * threads, files, links and child processes. Several change state that the whole process shares,
 * such as environment variables, the current folder or the test-run flag, and put it back before
 * the checks that could end the test early, or through a scope guard.
 */
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RuntimeDir.h"
#include "Platform/SerialQueue.h"
#include "Platform/TestHost.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_PlatformBaseTest {
// Qt Test calls each private slot as a test, and a slot ending in _data fills the table of rows
// for the test of the same name.
class PlatformBaseTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serialQueueRunsInOrderOnItsOwnNamedThread()
    {
        SerialQueue queue(QStringLiteral("com.quorvane.test"));
        // Both containers are filled on the queue's thread without a lock. Reading them here is
        // sound only after the sync() below, which waits behind all 200 blocks.
        QList<int> order;
        QSet<QThread *> threads;
        for (int i = 0; i < 200; ++i)
            queue.async([&order, &threads, i] {
                order << i;
                threads << QThread::currentThread();
            });
        QString name;
        queue.sync([&name] { name = QThread::currentThread()->objectName(); });
        QCOMPARE(order.size(), 200);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(order.at(i), i);
        QCOMPARE(threads.size(), 1);
        QVERIFY(!threads.contains(QThread::currentThread()));
        QCOMPARE(name, QStringLiteral("com.quorvane.test"));
        bool nested = false;
        // The inner sync() is called on the queue's own thread. It has to run its block at once;
        // waiting for its turn would wait for itself and hang the test.
        queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); });
        QVERIFY(nested);
    }

    void serialQueueFinishesQueuedWorkOnDestruction()
    {
        // Declared outside the inner scope because the blocks write to it until the queue's
        // destructor has returned.
        int done = 0;
        {
            SerialQueue queue(QStringLiteral("com.quorvane.drain"));
            // The 50 blocks sleep for at least 5 ms in total, so work is normally still waiting
            // when the scope ends and the destructor has to finish it.
            for (int i = 0; i < 50; ++i)
                queue.async([&done] { QThread::usleep(100); ++done; });
        }
        QCOMPARE(done, 50);
    }

    void mainQueueHopsBackToTheMainThread()
    {
        SerialQueue queue(QStringLiteral("com.quorvane.hop"));
        QThread *ranOn = nullptr;
        queue.async([&ranOn] { MainQueue::async([&ranOn] { ranOn = QThread::currentThread(); }); });
        // The inner block needs the main thread's event loop, which this macro keeps running while
        // it waits; a plain sleep would never let it arrive.
        QTRY_VERIFY_WITH_TIMEOUT(ranOn != nullptr, 5000);
        QCOMPARE(ranOn, QThread::currentThread());
    }

    void delayedWorkIsDroppedWithItsContext()
    {
        bool ran = false;
        auto *context = new QObject;
        MainQueue::asyncAfter(10, [&ran] { ran = true; }, context);
        delete context; // before the hop to the main thread arrives
        // Waits ten times the delay with events running, so a block that had survived its context
        // would have run by now.
        QTest::qWait(100);
        QVERIFY(!ran);
        bool ranLater = false;
        // The counterpart with a living context shows that the first block was missing because of
        // the deletion, not because delayed work never runs.
        QObject kept;
        MainQueue::asyncAfter(10, [&ranLater] { ranLater = true; }, &kept);
        QTRY_VERIFY_WITH_TIMEOUT(ranLater, 5000);
    }

    void notificationObjectFilter()
    {
        NotificationCenter center;
        int a = 0, b = 0, any = 0;
        // Only the addresses matter: both hold 0, so a filter comparing values would confuse them.
        int managerA = 0, managerB = 0; // two distinct objects
        QObject context;
        center.addObserver("QRVNSessionsDidChange", &managerA, &context, [&](const Notification &) { ++a; });
        center.addObserver("QRVNSessionsDidChange", &managerB, &context, [&](const Notification &) { ++b; });
        center.addObserver("QRVNSessionsDidChange", nullptr, &context, [&](const Notification &) { ++any; });
        center.post("QRVNSessionsDidChange", &managerA);
        center.post("QRVNSessionsDidChange", &managerB);
        center.post("QRVNSessionsDidChange", nullptr);
        center.post("QRVNOtherName", &managerA);
        QCOMPARE(a, 1);
        QCOMPARE(b, 1);
        // The observer without an object hears the posts for managerA, managerB and no object,
        // which makes 3. The fourth post has another name and reaches none of them.
        QCOMPARE(any, 3);
    }

    void notificationUserInfoAndContextRemoval()
    {
        NotificationCenter center;
        QVariantMap seen;
        int calls = 0;
        auto *context = new QObject;
        center.addObserver("N", nullptr, context, [&](const Notification &n) {
            seen = n.userInfo;
            ++calls;
        });
        center.post("N", nullptr, {{"sessionID", "ABC"}, {"ticket", 7}});
        QCOMPARE(seen.value("sessionID").toString(), QStringLiteral("ABC"));
        QCOMPARE(seen.value("ticket").toInt(), 7);
        // Deleting the context has to end the observation, so the next post leaves calls at 1.
        delete context;
        center.post("N");
        QCOMPARE(calls, 1);
    }

    void notificationObserverRemovedDuringDeliveryIsNotCalled()
    {
        NotificationCenter center;
        NotificationCenter::ObserverId second = 0;
        int secondCalls = 0;
        // The lambda captures second by reference, since the id is known only after the next
        // addObserver() returns. The count stays 0 only if observers are called in the order they
        // were added and removal counts even for a post already under way.
        center.addObserver("N", nullptr, nullptr, [&](const Notification &) { center.removeObserver(second); });
        second = center.addObserver("N", nullptr, nullptr, [&](const Notification &) { ++secondCalls; });
        center.post("N");
        QCOMPARE(secondCalls, 0);
    }

    void defaultsKeepTheirTypes_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<int>("asBool");    // -1 missing, 0 false, 1 true
        QTest::addColumn<qint64>("asInt");  // -999 missing
        QTest::addColumn<QString>("asString"); // "<none>" missing
        // Each row expects an answer from at most the one getter that fits the stored type.
        // Nothing is converted: the string "10" is no integer and "no" is no false.
        QTest::newRow("bool false") << QJsonValue(false) << 0 << qint64(-999) << "<none>";
        QTest::newRow("bool true") << QJsonValue(true) << 1 << qint64(-999) << "<none>";
        QTest::newRow("string no") << QJsonValue("no") << -1 << qint64(-999) << "no";
        QTest::newRow("integer") << QJsonValue(10) << -1 << qint64(10) << "<none>";
        // 10.5 must not be cut to 10; the integer getter reports nothing at all.
        QTest::newRow("fraction is no integer") << QJsonValue(10.5) << -1 << qint64(-999) << "<none>";
        QTest::newRow("string number") << QJsonValue("10") << -1 << qint64(-999) << "10";
    }
    void defaultsKeepTheirTypes()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(int, asBool);
        QFETCH(qint64, asInt);
        QFETCH(QString, asString);
        const QString path = TestHome::makeDir("defaults") + "/d.json";
        {
            // The inner scope destroys the writer before the reader is created, so the value can
            // reach the reader only through the file.
            UserDefaults writer(path);
            QVERIFY(writer.setValue("k", stored));
        }
        UserDefaults reader(path); // a fresh reader sees what was stored on disk
        const auto b = reader.boolValue("k");
        // A missing value is mapped to the table's marker, so one comparison covers both the value
        // and its absence.
        QCOMPARE(b.has_value() ? int(*b) : -1, asBool);
        const auto i = reader.integerValue("k");
        QCOMPARE(i.value_or(-999), asInt);
        QCOMPARE(reader.stringValue("k").value_or("<none>"), asString);
        QVERIFY(!reader.boolValue("missing").has_value());
    }

    void defaultsFileIsPrivateAndRemoveWorks()
    {
        const QString path = TestHome::makeDir("defaults-mode") + "/d.json";
        UserDefaults d(path);
        QVERIFY(d.setValue("a", 1));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Neither group nor others may read the file, whatever the umask of the process allows.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QVERIFY(d.remove("a"));
        QVERIFY(!d.contains("a"));
    }

    void defaultsSeeAnotherProcesssWrite()
    {
        const QString path = TestHome::makeDir("defaults-xproc") + "/d.json";
        UserDefaults d(path);
        QVERIFY(d.setValue("mine", "kept"));
        // Reading the missing key first makes d look at the file before the other process changes
        // it, so an answer kept from here would show up below as stale.
        QCOMPARE(d.stringValue("other"), std::nullopt);
        // Another process (host mode, say) rewrites the file.
        const QString script = QStringLiteral(
            "import json,sys\n"
            "p=sys.argv[1]\n"
            "d=json.load(open(p))\n"
            "d['other']=True\n"
            "open(p+'.tmp','w').write(json.dumps(d))\n"
            "import os; os.replace(p+'.tmp',p)\n"
            "print(json.load(open(p))['mine'])\n");
        QProcess py;
        // The script puts a finished file in place of the old one instead of editing it, so d has
        // to notice a new file under the same path. It also prints "mine", which shows that the
        // store is plain JSON with the keys at the top level.
        py.start("python3", {"-c", script, path});
        QVERIFY(py.waitForFinished(20000));
        QCOMPARE(py.exitCode(), 0);
        QCOMPARE(py.readAllStandardOutput().trimmed(), QByteArray("kept"));
        QCOMPARE(d.boolValue("other"), std::optional<bool>(true));
        // Our next write merges with theirs instead of dropping it.
        QVERIFY(d.setValue("mine2", 2));
        // A new instance reads from disk, so this proves the merged file and not just what d holds
        // in memory.
        QCOMPARE(UserDefaults(path).boolValue("other"), std::optional<bool>(true));
    }

    void defaultsKeepADamagedFileAside()
    {
        const QString path = TestHome::makeDir("defaults-bad") + "/d.json";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{not json");
        f.close();
        UserDefaults d(path);
        // The first lookup meets text that doesn't parse. It has to answer "not there", keep the
        // damaged file under the added ending ".bad" and leave a store that can be written again.
        QVERIFY(!d.contains("x"));
        QVERIFY(QFile::exists(path + ".bad"));
        QVERIFY(d.setValue("x", true));
        QCOMPARE(d.boolValue("x"), std::optional<bool>(true));
    }

    void runtimeFolderIsPrivate()
    {
        const auto dir = RuntimeDir::path();
        QVERIFY(dir.has_value());
        QVERIFY(RuntimeDir::isPrivateFolder(*dir));
        const QString file = *dir + "/quorvane-test.txt";
        QVERIFY(RuntimeDir::createPrivateFile(file, "secret", 0600));
        struct stat st {};
        // lstat() doesn't follow links, so a link under this name would show its own mode and not
        // that of its target.
        QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }

    void runtimeFolderRefusesForeignOrOpenFolders_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("owned by someone else") << "chown";
        QTest::newRow("group bits") << "chmod";
        QTest::newRow("a link") << "symlink";
        QTest::newRow("a file") << "file";
    }
    void runtimeFolderRefusesForeignOrOpenFolders()
    {
        QFETCH(QString, how);
        const QString base = TestHome::makeDir("rt-" + how);
        const QString dir = base + "/quorvane";
        const QByteArray d = QFile::encodeName(dir);
        if (how == "symlink") {
            QDir().mkpath(base + "/elsewhere");
            // The link leads to a real folder, so it is refused for being a link and not for a
            // missing target.
            QVERIFY(::symlink(QFile::encodeName(base + "/elsewhere").constData(), d.constData()) == 0);
        } else if (how == "file") {
            QFile f(dir);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(::mkdir(d.constData(), 0700) == 0);
            if (how == "chown")
                QVERIFY(::chown(d.constData(), 12345, 12345) == 0 || ::geteuid() != 0);
            else
                ::chmod(d.constData(), 0750);
        }
        // Without root the chown above may fail, and the folder would still be the user's own and
        // private, so this row can't be tested.
        if (how == "chown" && ::geteuid() != 0)
            QSKIP("changing a folder's owner needs root");
        QVERIFY(!RuntimeDir::isPrivateFolder(dir));
        QVERIFY(!RuntimeDir::ensurePrivateFolder(dir));
        // The runtime folder lookup rejects it too and falls back.
        const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
        // With base as the runtime directory, the folder looked up there is dir itself. Base is
        // set to 0700 next, so that only the state of dir can be the reason for the refusal.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base));
        ::chmod(QFile::encodeName(base).constData(), 0700);
        const auto chosen = RuntimeDir::path();
        // Written back before the checks, because a failing QVERIFY returns at once and would
        // leave the later tests with this folder.
        qputenv("XDG_RUNTIME_DIR", old);
        QVERIFY(chosen.has_value());
        QVERIFY(*chosen != dir);
    }

    // A relative XDG_RUNTIME_DIR names a different folder for every process that starts
    // elsewhere (an agent in its worktree, a crown's bridge): it is no runtime
    // folder, even where a private folder of that name lies beside the application.
    void relativeRuntimeFolderIsIgnored()
    {
        const QString base = TestHome::makeDir("rt-relative");
        // Mode 0700 makes the folder acceptable in itself, so only the relative path is left as a
        // reason to ignore it.
        QVERIFY(::mkdir(QFile::encodeName(base + "/run").constData(), 0700) == 0);
        const QString oldCwd = QDir::currentPath();
        const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
        // The current folder is moved so that "run" really resolves to the folder made above. It
        // is moved back before the results are checked.
        QVERIFY(QDir::setCurrent(base));
        qputenv("XDG_RUNTIME_DIR", "run");
        const auto chosen = RuntimeDir::path();
        const auto existing = RuntimeDir::existingPath();
        qputenv("XDG_RUNTIME_DIR", old);
        QVERIFY(QDir::setCurrent(oldCwd));
        QVERIFY(chosen.has_value());
        QVERIFY2(chosen->startsWith('/'), qPrintable(*chosen));
        // existingPath() may answer nothing at all; only an answer that is relative would be
        // wrong.
        QVERIFY2(!existing || existing->startsWith('/'), qPrintable(*existing));
        QVERIFY(!QFileInfo::exists(base + "/run/quorvane"));
    }

    void privateFileIsNotWrittenThroughALink()
    {
        const QString base = TestHome::makeDir("rt-link");
        const QString target = base + "/target";
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("original");
        t.close();
        const QString link = base + "/scratch";
        QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0);
        // Without replace, a taken name is refused, even if it is only a link. With replace, the
        // link itself gives way to a regular file, and the file it pointed to keeps its text.
        QVERIFY(!RuntimeDir::createPrivateFile(link, "x", 0600, /*replace*/ false));
        QVERIFY(RuntimeDir::createPrivateFile(link, "new", 0600, /*replace*/ true));
        QFile check(target);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("original"));
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // The web services take a plain-http origin only on this machine and only in a test
    // run; a look-alike name or another scheme never passes.
    void testLoopbackURLs_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("inTestRun");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("IPv4 loopback") << "http://127.0.0.1:8080/x" << true << true;
        QTest::newRow("anywhere in 127/8") << "http://127.3.4.5/" << true << true;
        QTest::newRow("localhost, any case") << "http://LocalHost:9/" << true << true;
        QTest::newRow("IPv6 loopback") << "http://[::1]:9/" << true << true;
        QTest::newRow("outside a test run") << "http://127.0.0.1:8080/x" << false << false;
        QTest::newRow("https is not this rule's") << "https://127.0.0.1/" << true << false;
        QTest::newRow("another scheme") << "ftp://127.0.0.1/" << true << false;
        QTest::newRow("another host") << "http://example.com/" << true << false;
        // The name must match as a whole. This host merely begins with "localhost" and could
        // resolve to any machine.
        QTest::newRow("localhost as a prefix") << "http://localhost.example.com/" << true << false;
        QTest::newRow("loopback as a prefix") << "http://127.0.0.1.example.com/" << true << false;
        QTest::newRow("any address") << "http://0.0.0.0/" << true << false;
        QTest::newRow("no host") << "http:///x" << true << false;
    }
    void testLoopbackURLs()
    {
        QFETCH(QString, url);
        QFETCH(bool, inTestRun);
        QFETCH(bool, accepted);
        // The flag is shared by the whole process. It is set back to true before the comparison,
        // so a failing row can't leave later tests outside a test run.
        TestHost::setActive(inTestRun);
        const bool answer = TestHost::isTestLoopbackURL(QUrl(url));
        TestHost::setActive(true);
        QCOMPARE(answer, accepted);
    }
    // The desktop's launcher is run for its answer: a launcher that finds no browser is
    // reported, not taken for an opened page.
    void urlOpenerHearsTheLaunchersAnswer_data()
    {
        QTest::addColumn<QString>("launcher"); // the stub xdg-open's body; empty: none on PATH
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("failed");
        QTest::newRow("a browser opens") << QStringLiteral("exit 0") << true << false;
        QTest::newRow("no method available") << QStringLiteral("echo 'xdg-open: no method available' >&2; exit 3")
                                             << true << true;
        // The shell kills itself with $$, its own pid, so the launcher ends by a signal and gives
        // no exit code. That has to count as a failure too.
        QTest::newRow("killed") << QStringLiteral("kill -9 $$") << true << true;
        QTest::newRow("no launcher, no browser") << QString() << false << false;
    }
    void urlOpenerHearsTheLaunchersAnswer()
    {
        QFETCH(QString, launcher);
        QFETCH(bool, started);
        QFETCH(bool, failed);
        const QString bin = TestHome::makeDir(QStringLiteral("opener-bin"));
        const QString argsFile = bin + QStringLiteral("/args");
        // Rows use the same folder name, so the arguments and the stub of an earlier row are
        // removed first. Otherwise the row without a launcher could find the old one.
        QFile::remove(argsFile);
        QFile::remove(bin + QStringLiteral("/xdg-open"));
        if (!launcher.isEmpty()) {
            QFile script(bin + QStringLiteral("/xdg-open"));
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The stub ends each argument with "|", so a URL passed whole leaves exactly one at
            // the end, and one split in two would leave two. It uses only commands built into the
            // shell, since PATH will hold nothing but this folder.
            script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\n%2\n").arg(argsFile, launcher).toUtf8());
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray oldPath = qgetenv("PATH");
        const QByteArray oldBrowser = qgetenv("BROWSER");
        // PATH is narrowed to the stub's folder and BROWSER is unset, so no real launcher or
        // browser on the machine can answer.
        qputenv("PATH", bin.toUtf8());
        qunsetenv("BROWSER");
        // A guard is used because the test can leave early, at a failed check or at the return for
        // a launcher that didn't start.
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", oldPath);
            if (!oldBrowser.isEmpty())
                qputenv("BROWSER", oldBrowser);
        });

        UrlOpener opener;
        int failures = 0;
        // The query holds "&" and a space on purpose: the address must arrive as one argument,
        // with the space encoded as %20.
        const QUrl page(QStringLiteral("https://example.invalid/releases/?channel=stable&x=a b"));
        // The return value says only whether a launcher was started. Its failure comes later
        // through the callback, so the rows with exit 3 and with kill expect true here.
        QCOMPARE(opener.open(page, [&failures] { ++failures; }), started);
        if (!started)
            return;
        // The launcher runs on its own, so its arguments may not be written yet. Each try builds a
        // new QFileInfo, which avoids a remembered size.
        QTRY_VERIFY(QFileInfo(argsFile).size() > 0);
        QFile args(argsFile);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(args.readAll()), page.toString(QUrl::FullyEncoded) + QLatin1Char('|'));
        if (failed)
            QTRY_COMPARE(failures, 1);
        else {
            // Success is silent, so the test waits a little with events running to give a wrong
            // failure call time to arrive.
            QTest::qWait(300);
            QCOMPARE(failures, 0);
        }
    }
};

QRVN_TEST(PlatformBaseTest)
} // namespace TestFile_PlatformBaseTest

#include "PlatformBaseTest.moc"
