/*
 * Logs events through Diag, reads them back from the store by kind, and compares them with the
 * cleaned, cut and stamped form. The throttle, the text counts and the mirror line are checked by
 * their return values instead. The tests share one store and one process setting, so those that
 * log use kinds of their own, and cleanup() puts the setting back after each test function or data
 * row.
 */
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "DiagProbe.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>
#include <thread>

namespace TestFile_DiagTest {
namespace {

using DiagProbe::eventsOfKind;

// Gives the permission bits alone, without the file type, or -1 when stat fails, a value no real
// mode can equal.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class DiagTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test and data row, even a failed one, so a bridge mode set in
    // one test can't stamp the events of the next.
    void cleanup()
    {
        Diag::setProcess(Diag::Process::app);
    }

    void logStoresOneCleanedLine()
    {
        // One call covers several rules: the kind is folded to facade_check, the token value and
        // home folder are masked, the line feed becomes a space, and the caller's own "proc" gives
        // way to the real process.
        Diag::log(DiagLevel::warning, "Facade Check!", "Tests",
                  "token=abc in " + QDir::homePath() + "/proj\nsecond line",
                  {{"proc", "fake"}, {"path", "/home/bob/y"}});
        const QList<DiagEvent> events = eventsOfKind("facade_check");
        QCOMPARE(events.size(), 1);
        const DiagEvent &e = events.first();
        QCOMPARE(e.level(), DiagLevel::warning);
        QCOMPARE(e.message(), QStringLiteral("token=<redacted> in ~/proj second line"));
        QCOMPARE(e.details().value("proc"), QStringLiteral("app"));
        QCOMPARE(e.details().value("path"), QStringLiteral("/home/\u2026/y"));

        // Under the test host the store keeps to a folder of this process.
        const QString dir = Diag::store().directory();
        QCOMPARE(dir, DiagStore::defaultDirectory());
        QVERIFY(dir.endsWith("/quorvane-diag-tests-" + QString::number(QCoreApplication::applicationPid())));
        QCOMPARE(modeOf(dir), 0700);
        // The file name is derived from the event's own time, not the current one, so the check
        // also holds when midnight passes after logging.
        QCOMPARE(modeOf(dir + "/events-" + DiagStore::dayString(e.ts()) + ".jsonl"), 0600);
    }

    // An event keeps at most 40 details, the first in key order. With 45 keys plus proc, a01 to
    // a40 stay and proc, sorting after them, is dropped; 39 keys plus proc make exactly 40.
    void procTakesPartInTheDetailCut_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("procSurvives");
        QTest::newRow("45 details push proc out") << 45 << false;
        QTest::newRow("39 details leave room for proc") << 39 << true;
    }
    void procTakesPartInTheDetailCut()
    {
        QFETCH(int, count);
        QFETCH(bool, procSurvives);
        Diag::Details details;
        // Zero padding to two digits makes text order match number order, and the letter a sorts
        // before proc.
        for (int i = 1; i <= count; ++i)
            details.insert(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), "v");
        // The count is part of the kind, so each row finds just its own event in the shared store.
        const QString kind = QStringLiteral("detail_cut_%1").arg(count);
        Diag::log(DiagLevel::info, kind, "Tests", "m", details);
        const QList<DiagEvent> events = eventsOfKind(kind);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().details().contains("proc"), procSurvives);
        QCOMPARE(events.first().details().size(), procSurvives ? count + 1 : 40);
        QVERIFY(events.first().details().contains("a01"));
    }

    void bridgeModesStampTheirEvents()
    {
        Diag::setProcess(Diag::Process::hostBridge);
        Diag::log(DiagLevel::info, "bridge_mode_check", "Orchestration", "m");
        QCOMPARE(eventsOfKind("bridge_mode_check").first().details().value("proc"), QStringLiteral("host-bridge"));
    }

    // The store is created once; a later mode switch does not change whether it maintains.
    void maintenanceIsFixedWhenTheStoreIsCreated()
    {
        DiagStore &store = Diag::store();
        QVERIFY(store.maintains());
        // The store must exist before this switch, since the test is about a mode change that
        // comes too late to matter.
        Diag::setProcess(Diag::Process::bridge);
        QCOMPARE(&Diag::store(), &store);
        QVERIFY(Diag::store().maintains());
    }

    // Eight threads log 250 events each. The total of 2000 and the 2000 distinct t:i pairs
    // together show that none is lost, doubled or mixed up.
    void logFromManyThreads()
    {
        constexpr int threads = 8;
        constexpr int perThread = 250;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run.
            pool.emplace_back([t] {
                for (int i = 0; i < perThread; ++i)
                    Diag::log(DiagLevel::info, "thread_check", "Tests", "from a thread",
                              {{"t", QString::number(t)}, {"i", QString::number(i)}});
            });
        }
        // Reading waits until all threads have ended, or the count could be taken too early.
        for (std::thread &th : pool)
            th.join();
        const QList<DiagEvent> events = eventsOfKind("thread_check");
        QCOMPARE(events.size(), threads * perThread);
        QSet<QString> seen;
        QMap<QString, int> lastPerThread;
        for (const DiagEvent &e : events)
            seen.insert(e.details().value("t") + ":" + e.details().value("i"));
        QCOMPARE(seen.size(), threads * perThread);

        // One thread's events reach the file in call order.
        QFile file(Diag::store().directory() + "/events-" + DiagStore::dayString(events.last().ts()) + ".jsonl");
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (const QByteArray &line : file.readAll().split('\n')) {
            // Skips the events of other tests and the empty piece after the last line feed.
            if (!line.contains("thread_check"))
                continue;
            const DiagEvent e = *DiagEvent::fromJsonLine(line);
            const int i = e.details().value("i").toInt();
            const QString t = e.details().value("t");
            // Lines of different threads may interleave, so order is tracked per thread. The
            // default of -1 lets a thread's first event, i = 0, pass.
            QVERIFY(i > lastPerThread.value(t, -1));
            lastPerThread[t] = i;
        }
    }

    // The line is the kind in brackets, the message, then a dash and key=value pairs. As proc is
    // left out, an event with no other detail gets no dash either.
    void mirrorLine_data()
    {
        QTest::addColumn<Diag::Details>("details");
        QTest::addColumn<QString>("expected");
        QTest::newRow("only proc: no dash") << Diag::Details{{"proc", "app"}} << "[host_link_offline] link to the host is down";
        QTest::newRow("proc never shown") << Diag::Details{{"proc", "host"}, {"reason", "timeout"}}
                                          << "[host_link_offline] link to the host is down \u2014 reason=timeout";
        QTest::newRow("keys in order") << Diag::Details{{"b", "2"}, {"a", "1"}}
                                       << "[host_link_offline] link to the host is down \u2014 a=1 b=2";
    }
    void mirrorLine()
    {
        QFETCH(Diag::Details, details);
        QFETCH(QString, expected);
        const DiagEvent e(QDateTime::currentDateTimeUtc(), DiagLevel::info, "host_link_offline", "Host",
                          "link to the host is down", details);
        QCOMPARE(Diag::mirrorLine(e), expected);
    }

    // A yes starts a new window and a no leaves it alone: after the yes at 600, 1199 is 599
    // seconds on and refused, 1200 is granted. A time before the last yes is due at once and
    // restarts the window there, so after -100 the next yes comes at 500.
    void shouldLog_data()
    {
        QTest::addColumn<double>("every");
        QTest::addColumn<QString>("steps"); // "seconds:answer" from a fixed start
        QTest::newRow("window runs from the last yes") << 600.0 << "0:1 599:0 600:1 1199:0 1200:1";
        QTest::newRow("hourly") << 3600.0 << "0:1 1:0 3599:0 3600:1";
        QTest::newRow("clock moved back is due") << 600.0 << "0:1 -100:1 -99:0 499:0 500:1";
        QTest::newRow("fractional interval") << 0.5 << "0:1 0:0 1:1";
    }
    void shouldLog()
    {
        QFETCH(double, every);
        QFETCH(QString, steps);
        // The throttle remembers keys between calls, so the row's tag keeps one row from meeting
        // the last yes of another.
        const QString key = QStringLiteral("throttle_check:") + QTest::currentDataTag();
        const QDateTime start = QDateTime(QDate(2025, 1, 31), QTime(12, 0), Qt::UTC);
        for (const QString &step : steps.split(' ')) {
            const QStringList parts = step.split(':');
            const bool answer = Diag::shouldLog(key, every, start.addSecs(parts[0].toInt()));
            QVERIFY2(answer == (parts[1] == "1"), qPrintable(step));
        }
        QVERIFY(Diag::shouldLog(key + ":other", every, start));
    }

    // Characters are grapheme clusters, and lines are one plus the line feeds that form a cluster
    // of their own. In "a\r\n\nb" the clusters are a, CR LF, LF and b: four characters, and only
    // the lone LF breaks, giving two lines.
    void textStats_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("chars");
        QTest::addColumn<QString>("lines");
        QTest::newRow("empty") << "" << "0" << "1";
        QTest::newRow("letter and line feed") << "a\n" << "2" << "2";
        QTest::newRow("CR LF is one character and no break") << "a\r\nb" << "3" << "1";
        QTest::newRow("line feed after CR LF breaks") << "a\r\n\nb" << "4" << "2";
        QTest::newRow("line feed before CR is a break") << "a\n\rb" << "4" << "2";
        QTest::newRow("empty lines count") << "\n\n" << "2" << "3";
        QTest::newRow("grapheme clusters") << "e\u0301\U0001F468\u200D\U0001F469" << "2" << "1";
    }
    void textStats()
    {
        QFETCH(QString, text);
        QFETCH(QString, chars);
        QFETCH(QString, lines);
        // The outer parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        QCOMPARE(Diag::textStats(text), (Diag::Details{{"chars", chars}, {"lines", lines}}));
    }
};

QRVN_TEST(DiagTest)
} // namespace TestFile_DiagTest

#include "DiagTest.moc"
