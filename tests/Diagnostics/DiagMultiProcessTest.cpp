#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Several real processes share one day file, as the app, host mode, the bridge and the
// relay do. Children are this test executable running the `child` function with a role.

namespace TestFile_DiagMultiProcessTest {
namespace {

const char *const kRole = "QRVN_DIAG_CHILD_ROLE";
const char *const kDir = "QRVN_DIAG_CHILD_DIR";
const char *const kId = "QRVN_DIAG_CHILD_ID";
const char *const kCount = "QRVN_DIAG_CHILD_COUNT";
const char *const kCap = "QRVN_DIAG_CHILD_CAP";

QDateTime fixedStamp()
{
    // Every process writes into the same day, whatever the wall clock says.
    return QDateTime(QDate(2030, 1, 15), QTime(12, 0), Qt::UTC);
}

DiagEvent childLine(int id, int seq)
{
    return DiagEvent(fixedStamp(), DiagLevel::error, "child_line", "Tests", "",
                     {{"child", QString::number(id)}, {"seq", QString::number(seq)}});
}

DiagEvent fillerLine(const QString &who)
{
    return DiagEvent(fixedStamp(), DiagLevel::info, "filler", "Tests", QString(1000, 'f'),
                     {{"who", who}, {"pad", QString(400, 'p')}});
}

ino_t inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

struct Child
{
    std::unique_ptr<QProcess> process;
    QByteArray out;
};

} // namespace

class DiagMultiProcessTest : public QObject
{
    Q_OBJECT
private:
    std::vector<Child> m_children;

    void start(const QString &role, const QString &dir, int id, int count, qint64 cap,
               const QProcessEnvironment &extra = {})
    {
        Child child;
        child.process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kRole, role);
        env.insert(kDir, dir);
        env.insert(kId, QString::number(id));
        env.insert(kCount, QString::number(count));
        env.insert(kCap, QString::number(cap));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        child.process->setProcessEnvironment(env);
        child.process->start(QCoreApplication::applicationFilePath(),
                             {"--class", "DiagMultiProcessTest", "child"});
        m_children.push_back(std::move(child));
    }

    bool allSaid(const QByteArray &word)
    {
        for (Child &c : m_children) {
            c.out += c.process->readAllStandardOutput();
            if (!c.out.contains(word))
                return false;
        }
        return true;
    }

private Q_SLOTS:
    void cleanup()
    {
        for (Child &c : m_children) {
            if (c.process->state() != QProcess::NotRunning) {
                c.process->kill();
                c.process->waitForFinished(5000);
            }
        }
        m_children.clear();
    }

    // The child side: appends half its lines, waits for the parent's word (by then the
    // file it holds open has been compacted and replaced), appends the rest.
    void child()
    {
        const QString role = qEnvironmentVariable(kRole);
        if (role.isEmpty())
            QSKIP("runs only as a child process of the other tests of this class");
        const int id = qEnvironmentVariableIntValue(kId);
        if (role == QLatin1String("mirror")) {
            Diag::setProcess(Diag::Process::host);
            Diag::log(DiagLevel::warning, "mirror_check", "Tests", "hello", {{"reason", "x"}});
            Diag::store().flush();
            return;
        }
        const int count = qEnvironmentVariableIntValue(kCount);
        const bool maintainer = role == QLatin1String("maintainer");
        DiagStore store(qEnvironmentVariable(kDir), qEnvironmentVariable(kCap).toLongLong(), maintainer);
        auto appendOne = [&](int seq) {
            store.append(maintainer ? fillerLine(QString::number(id)) : childLine(id, seq));
        };
        for (int i = 0; i < count / 2; ++i)
            appendOne(i);
        store.flush();
        std::printf("DIAG-CHILD-HALF\n");
        std::fflush(stdout);
        std::string go;
        std::getline(std::cin, go);
        for (int i = count / 2; i < count; ++i)
            appendOne(i);
        store.flush();
        std::printf("DIAG-CHILD-DONE\n");
        std::fflush(stdout);
    }

    // Four appenders and two maintaining children write while this process compacts.
    // Every appended error line must be in the file exactly once: none left behind in a
    // replaced file, none lost to two compactions racing, none torn.
    void compactionLosesNoLineOfOtherProcesses()
    {
        const QString dir = TestHome::makeDir("multi");
        const qint64 cap = 1024 * 1024;
        const int appenders = 4;
        const int linesEach = 1000;
        for (int id = 0; id < appenders; ++id)
            start("appender", dir, id, linesEach, cap);
        for (int id = 0; id < 2; ++id)
            start("maintainer", dir, 100 + id, 1600, cap);
        QTRY_VERIFY_WITH_TIMEOUT(allSaid("DIAG-CHILD-HALF"), 120000);

        // Compact at least once while every child holds the old file open.
        const QString path = dir + "/events-" + DiagStore::dayString(fixedStamp()) + ".jsonl";
        DiagStore store(dir, cap, true);
        const ino_t before = inodeOf(path);
        QVERIFY(before != 0);
        for (int i = 0; i < 20000 && inodeOf(path) == before; ++i) {
            store.append(fillerLine("parent"));
            if (i % 50 == 49)
                store.flush();
        }
        store.flush();
        QVERIFY(inodeOf(path) != before);

        for (Child &c : m_children)
            c.process->write("go\n");
        // Keep compacting while they write their second halves.
        QElapsedTimer timer;
        timer.start();
        auto running = [this] {
            for (Child &c : m_children) {
                if (c.process->state() != QProcess::NotRunning)
                    return true;
            }
            return false;
        };
        while (running() && timer.elapsed() < 180000) {
            for (int i = 0; i < 20; ++i)
                store.append(fillerLine("parent"));
            store.flush();
            QCoreApplication::processEvents();
            for (Child &c : m_children)
                c.process->waitForFinished(1);
        }
        QVERIFY(!running());
        for (Child &c : m_children) {
            QCOMPARE(c.process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(c.process->exitCode(), 0);
        }
        QVERIFY(allSaid("DIAG-CHILD-DONE"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QMap<QString, int> seen;
        int markers = 0;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const std::optional<DiagEvent> e = DiagEvent::fromJsonLine(line);
            QVERIFY2(e, line.left(200).constData());
            if (e->kind() == QLatin1String("diag_log_capped")) {
                ++markers;
                QVERIFY(!e->details().contains("dropped_error"));
            } else if (e->kind() == QLatin1String("child_line")) {
                ++seen[e->details().value("child") + ":" + e->details().value("seq")];
            }
        }
        QVERIFY(markers >= 2);
        QCOMPARE(seen.size(), appenders * linesEach);
        for (auto it = seen.cbegin(); it != seen.cend(); ++it)
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        QVERIFY(QFileInfo(path).size() <= cap + 64 * 1024);
    }

    // An append that meets a compaction in progress waits for it and lands in the new
    // file. Here the test process plays the compactor: it holds the exclusive lock, lets
    // the child try to append, then renames its snapshot of the file over the day file.
    void appendWaitsForACompactionInProgress()
    {
        const QString dir = TestHome::makeDir("locked");
        const QString path = dir + "/events-" + DiagStore::dayString(fixedStamp()) + ".jsonl";
        start("appender", dir, 7, 2, 1024 * 1024);
        QTRY_VERIFY_WITH_TIMEOUT(allSaid("DIAG-CHILD-HALF"), 60000);
        QFile snapshot(path);
        QVERIFY(snapshot.open(QIODevice::ReadOnly));
        const QByteArray before = snapshot.readAll();
        snapshot.close();
        QCOMPARE(before.count('\n'), 1);

        const int lockFd = ::open(QFile::encodeName(dir + "/events.lock").constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(lockFd >= 0);
        QCOMPARE(::flock(lockFd, LOCK_EX), 0);
        m_children.back().process->write("go\n");
        // However long we hold the lock, the child's line must not reach the old file.
        QTest::qWait(1500);
        QVERIFY(snapshot.open(QIODevice::ReadOnly));
        QCOMPARE(snapshot.readAll(), before);
        snapshot.close();
        QFile replacement(path + ".test.tmp");
        QVERIFY(replacement.open(QIODevice::WriteOnly));
        replacement.write(before);
        replacement.close();
        QCOMPARE(::rename(QFile::encodeName(replacement.fileName()).constData(), QFile::encodeName(path).constData()), 0);
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);

        QVERIFY(m_children.back().process->waitForFinished(60000));
        QCOMPARE(m_children.back().process->exitCode(), 0);
        QFile after(path);
        QVERIFY(after.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = after.readAll().split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[1].contains("\"seq\":\"1\""));
    }

    void mirrorReachesTheSystemLog()
    {
        QProcessEnvironment extra;
        extra.insert("QRVN_LOG_STDERR", "1");
        start("mirror", QString(), 0, 0, 0, extra);
        QProcess &p = *m_children.back().process;
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("[Tests] [mirror_check] hello \u2014 reason=x")), qPrintable(err));
    }
};

QRVN_TEST(DiagMultiProcessTest)
} // namespace TestFile_DiagMultiProcessTest

#include "DiagMultiProcessTest.moc"
