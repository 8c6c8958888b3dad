/*
 * Crashes a separate helper program on purpose and checks the report it leaves, so the test
 * process itself survives. The crashing tests go through crash(), which starts the helper with a
 * reports folder and a mode, waits for it to end and takes the report's path from its standard
 * output. They then look at what is on disk: permissions, the lines of the report, a link in the
 * report's place, or which older files were cleared. The report's name format is checked directly,
 * without a child process.
 */
#include "Platform/ElfImage.h"
#include "Platform/FatalSignalReport.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

namespace TestFile_FatalSignalReportTest {
namespace {
struct CrashedRun
{
    // Holds 1 when the child ended in a crash and 0 when it exited normally, not a signal number,
    // so tests compare it with 1.
    int signal = 0;
    QString reportPath;
};

// Passes victim as a third argument only when it is given, so the other modes see exactly two
// arguments. The child has to print the report's path before it dies, because its output is the
// sole source of reportPath.
CrashedRun crash(const QString &reportsDir, const QString &mode, const QString &victim = {})
{
    QProcess run;
    QStringList args {reportsDir, mode};
    if (!victim.isEmpty())
        args << victim;
    run.start(QStringLiteral(QRVN_CRASHING_RUN), args);
    run.waitForFinished(30000);
    CrashedRun result;
    result.reportPath = QString::fromLocal8Bit(run.readAllStandardOutput()).trimmed();
    // QProcess reports only "crashed"; the signal itself is read back from the report.
    result.signal = run.exitStatus() == QProcess::CrashExit ? 1 : 0;
    return result;
}

// A file that can't be opened gives an empty list, and a final newline gives one extra empty
// string at the end.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// Sets both access and modification time to the given number of seconds before now. A failed check
// here leaves only this helper; the calling test runs on but is marked as failed.
void setAge(const QString &path, qint64 seconds)
{
    const timespec when {time(nullptr) - seconds, 0};
    const timespec times[2] {when, when};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}
}

class FatalSignalReportTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reportNameCarriesAppLaunchAndPid()
    {
        // Single digits are padded in the name: 5:06:07 on 4 March becomes 2026-03-04-050607,
        // followed by the pid.
        const QDateTime launched(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
        QCOMPARE(FatalSignalReport::fileName(QStringLiteral("Quorvane 1"), launched, 4242),
                 QStringLiteral("Quorvane 1-2026-03-04-050607-4242.ips"));
    }

    void crashLeavesAPrivateReport_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("signalLine");
        QTest::newRow("null dereference") << QStringLiteral("segv") << QStringLiteral("Signal: SIGSEGV (11)");
        QTest::newRow("abort") << QStringLiteral("abort") << QStringLiteral("Signal: SIGABRT (6)");
        // Only an alternate stack of the thread's own leaves room for the handler.
        QTest::newRow("stack overflow on a queue's thread") << QStringLiteral("overflow") << QStringLiteral("Signal: SIGSEGV (11)");
    }

    void crashLeavesAPrivateReport()
    {
        QFETCH(QString, mode);
        QFETCH(QString, signalLine);
        // Only the outer folder is asked of TestHome; diag/reports is left for the child to
        // create, which is why its mode can be checked below.
        const QString dir = TestHome::makeDir(QStringLiteral("reports-") + mode) + QStringLiteral("/diag/reports");
        const CrashedRun run = crash(dir, mode);
        QCOMPARE(run.signal, 1);
        QVERIFY(run.reportPath.startsWith(dir + QStringLiteral("/Quorvane-")));
        QVERIFY(run.reportPath.endsWith(QStringLiteral(".ips")));

        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(dir).constData(), &st) == 0);
        // The mask drops the file type bits that st_mode also carries.
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        QVERIFY(::stat(QFile::encodeName(run.reportPath).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));

        const QStringList lines = readLines(run.reportPath);
        QVERIFY2(lines.size() > 10, qPrintable(lines.join(QLatin1Char('\n'))));
        // The pid is what stands between the last dash and the next dot: "...-050607-4242.ips"
        // gives "4242.ips", then "4242". The Process and PID lines must agree with it.
        const QString pid = run.reportPath.section(QLatin1Char('-'), -1).section(QLatin1Char('.'), 0, 0);
        QCOMPARE(lines.at(0), QStringLiteral("Process: Quorvane [%1]").arg(pid));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("Path: /")));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("/qrvn_crashing_run")));
        QCOMPARE(lines.at(2), QStringLiteral("Version: 9.8.7"));
        QCOMPARE(lines.at(3), QStringLiteral("Build: 4321"));
        // The build id of the executable that ran, for the next launch to check it against.
        QVERIFY2(QRegularExpression(QStringLiteral("^Build ID: [0-9a-f]{16,}$")).match(lines.at(4)).hasMatch(), qPrintable(lines.at(4)));
        // "Build ID: " is ten characters long, so mid(10) leaves the bare hex digits.
        QCOMPARE(lines.at(4).mid(10).toLatin1(), ElfImage::buildId(QStringLiteral(QRVN_CRASHING_RUN)));
        QCOMPARE(lines.at(5), QStringLiteral("PID: ") + pid);
        QVERIFY(lines.at(6).startsWith(QStringLiteral("Launched: 20")));
        QCOMPARE(lines.at(7), signalLine);
        QVERIFY(lines.at(8).startsWith(QStringLiteral("Address: 0x")));
        if (mode == QLatin1String("segv"))
            QCOMPARE(lines.at(8), QStringLiteral("Address: 0x0"));
        QVERIFY2(QRegularExpression(QStringLiteral("^PC: 0x[0-9a-f]+$")).match(lines.at(9)).hasMatch(), qPrintable(lines.at(9)));
        QCOMPARE(lines.at(11), QStringLiteral("Backtrace:"));
        // One "<n>  0x<address>  <object> +0x<offset in its file>" line per frame, with no
        // name looked up in the handler; the fixture's own frame among them.
        const QRegularExpression frame(QStringLiteral("^\\d+  0x[0-9a-f]+  (/\\S+) \\+0x[0-9a-f]+$"));
        QStringList objects;
        // Frames start right after the heading and end at the first empty line. A line ending in "
        // ?" is accepted too; it adds an empty string to objects, which matches neither check
        // below.
        for (qsizetype i = 12; i < lines.size() && !lines.at(i).isEmpty(); ++i) {
            const QRegularExpressionMatch match = frame.match(lines.at(i));
            QVERIFY2(match.hasMatch() || lines.at(i).endsWith(QStringLiteral("  ?")), qPrintable(lines.at(i)));
            objects << match.captured(1);
        }
        // The list is searched for the exact string, so the fixture's path is first resolved to
        // its canonical form.
        QVERIFY2(objects.contains(QFileInfo(QStringLiteral(QRVN_CRASHING_RUN)).canonicalFilePath()), qPrintable(objects.join(' ')));
        // filter() matches substrings, so a version suffix after ".so" does no harm.
        QVERIFY2(objects.filter(QStringLiteral("libquorvane.so")).size() >= 1, qPrintable(objects.join(' ')));
    }

    void takenNameIsNeverWrittenThrough()
    {
        const QString base = TestHome::makeDir(QStringLiteral("taken"));
        const QString victim = base + QStringLiteral("/victim.txt");
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
        file.close();
        const CrashedRun run = crash(base + QStringLiteral("/reports"), QStringLiteral("taken"), victim);
        QCOMPARE(run.signal, 1);
        // The report's name must still be a link after the crash; together with the unchanged text
        // of the victim this shows that the report neither replaced the link nor went through it.
        QVERIFY(QFileInfo(run.reportPath).isSymLink());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }

    void oldReportsGoAtInstall()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("stale")) + QStringLiteral("/reports");
        QVERIFY(QDir().mkpath(dir));
        const auto make = [&](const QString &name, qint64 age) {
            QFile f(dir + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            setAge(f.fileName(), age);
        };
        const qint64 day = 24 * 60 * 60;
        // The ages put the limit between 13 and 15 days. Both .ips and .hang files beyond it must
        // go, while notes.txt stays at 30 days because age alone is not enough.
        make(QStringLiteral("Quorvane-old.ips"), 15 * day);
        make(QStringLiteral("Quorvane-old.hang"), 15 * day);
        make(QStringLiteral("Quorvane-recent.ips"), 13 * day);
        make(QStringLiteral("notes.txt"), 30 * day);
        const CrashedRun run = crash(dir, QStringLiteral("segv"));
        QCOMPARE(run.signal, 1);
        QStringList left = QDir(dir).entryList(QDir::Files);
        // The run leaves a new report of its own, which is taken out before the comparison.
        // Sorting goes by character code, so the capital Q comes before the small n.
        left.removeAll(QFileInfo(run.reportPath).fileName());
        left.sort();
        QCOMPARE(left, (QStringList {QStringLiteral("Quorvane-recent.ips"), QStringLiteral("notes.txt")}));
    }
};

QRVN_TEST(FatalSignalReportTest)
} // namespace TestFile_FatalSignalReportTest

#include "FatalSignalReportTest.moc"
