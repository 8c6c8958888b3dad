/*
 * Checks the trace that records a terminal session's traffic and state changes as stamped lines in
 * one log file per session. Incoming bytes are split into control and text pieces, escaped, and
 * shortened to a text budget before they are written; the first tests check those steps alone, the
 * later ones read back what reached the file. The file tests cover access modes, rotation,
 * closing, pruning and writes from several threads. All logs share one diag folder, so tests that
 * write through PTYTrace use fresh UUIDs to keep their lines apart.
 */
#include "Diagnostics/TerminalTrace.h"
#include "OpenFiles.h"
#include "ProductIdentity.h"
#include "TestRegistry.h"

#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace TestFile_TerminalTraceTest {
// Tracing is decided once per process; this test process traces.
static const bool g_traceOn = [] {
    // Runs during static initialisation, before any test slot can call PTYTrace. Setting the
    // variable inside a slot could come after the one decision and have no effect.
    qputenv("QRVN_PTY_TRACE", "");
    return true;
}();


namespace {
using Piece = PTYTraceChunk::Piece;
Piece ctl(const QByteArray &b) { return {Piece::Kind::control, b}; }
Piece txt(const QByteArray &b) { return {Piece::Kind::text, b}; }

// Gives an empty list when the file cannot be opened. Skipping empty parts drops the piece after
// the last newline, and would also hide blank lines.
QStringList linesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The lines without their uptime stamps, after checking the stamp's form.
QStringList eventsOf(const QString &path)
{
    // The form is digits, a point, exactly four decimals and one space: "12.3456 RESIZE cols=80
    // rows=24" becomes "RESIZE cols=80 rows=24".
    static const QRegularExpression stamp("^\\d+\\.\\d{4} ");
    QStringList out;
    for (const QString &line : linesOf(path)) {
        const auto m = stamp.match(line);
        // A line with a bad stamp is kept and marked rather than dropped, so the comparison in the
        // calling test fails and shows it.
        out << (m.hasMatch() ? line.mid(m.capturedLength()) : "BAD STAMP: " + line);
    }
    return out;
}

int modeOf(const QString &path)
{
    // Zeroed first, so a failed stat gives mode 0, which matches none of the modes the tests
    // expect.
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the permission and special bits: 0100600 for a
    // regular file becomes 0600.
    return int(st.st_mode & 07777);
}
}

class TerminalTraceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this slot first and skips the others if it fails, so no test looks for log
    // lines while tracing is off.
    void initTestCase() { QVERIFY(PTYTrace::isEnabled()); }

    // Takes both inputs as arguments, so the rule that either one is enough can be checked apart
    // from the decision already made for this process.
    void enabledFor()
    {
        QCOMPARE(PTYTrace::enabledFor(true, false), true);
        QCOMPARE(PTYTrace::enabledFor(false, true), true);
        QCOMPARE(PTYTrace::enabledFor(false, false), false);
    }

    // Joined together, the pieces of each row give back the input bytes; split only decides where
    // control ends and text begins.
    void split_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<Piece>>("pieces");
        QTest::newRow("empty") << QByteArray() << QList<Piece>{};
        QTest::newRow("colour around text")
            << QByteArray("\x1b[31mhello\x1b[0m") << QList<Piece>{ctl("\x1b[31m"), txt("hello"), ctl("\x1b[0m")};
        // Only ESC and the byte after it are taken as control, so the B that completes the
        // sequence counts as text.
        QTest::newRow("charset designation is two bytes")
            << QByteArray("\x1b(B") << QList<Piece>{ctl("\x1b("), txt("B")};
        QTest::newRow("lone escape at the end") << QByteArray("ab\x1b") << QList<Piece>{txt("ab"), ctl("\x1b")};
        // With no terminator in the chunk, everything after the OSC start stays control, so an
        // unfinished title does not appear as text.
        QTest::newRow("OSC without terminator runs to the end")
            << QByteArray("x\x1b]0;title") << QList<Piece>{txt("x"), ctl("\x1b]0;title")};
        // The two-byte terminator belongs to the control piece. The ESC inside it must not start a
        // new piece.
        QTest::newRow("OSC ended by ESC backslash")
            << QByteArray("\x1b]0;t\x1b\\rest") << QList<Piece>{ctl("\x1b]0;t\x1b\\"), txt("rest")};
        QTest::newRow("OSC ended by bell") << QByteArray("\x1b]2;t\x07z") << QList<Piece>{ctl("\x1b]2;t\x07"), txt("z")};
        QTest::newRow("CSI with intermediates") << QByteArray("\x1b[?2004h") << QList<Piece>{ctl("\x1b[?2004h")};
        // A CSI sequence without its final byte is still a control piece, not text.
        QTest::newRow("CSI cut at chunk end") << QByteArray("\x1b[3") << QList<Piece>{ctl("\x1b[3")};
        QTest::newRow("other C1 escape") << QByteArray("\x1bMq") << QList<Piece>{ctl("\x1bM"), txt("q")};
    }
    void split()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<Piece>, pieces);
        QCOMPARE(PTYTraceChunk::split(bytes), pieces);
    }

    void escape_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The tab gets its short name, the backslash is doubled, BEL becomes a hex escape, and the
        // invalid byte 0xff becomes the replacement character.
        QTest::newRow("controls and bad UTF-8")
            << QByteArray("a\tb\\\x07\xff") << QString("a\\tb\\\\\\x07\uFFFD");
        QTest::newRow("named controls") << QByteArray("\r\n\x1b") << QString("\\r\\n\\x1b");
        // The explicit length is needed because a QByteArray built from a plain C string would
        // stop at the NUL.
        QTest::newRow("DEL and NUL") << QByteArray("\x7f\0x", 3) << QString("\\x7f\\x00x");
        QTest::newRow("valid UTF-8 kept") << QByteArray("caf\xc3\xa9 \xe2\x9c\x93") << QString("caf\u00e9 \u2713");
        // C3 A9 together are one accented letter. The newline between them splits the text before
        // decoding, so each half is invalid by itself and gives its own replacement character.
        QTest::newRow("UTF-8 split by a control") << QByteArray("\xc3\n\xa9") << QString("\uFFFD\\n\uFFFD");
    }
    void escape()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(PTYTraceCodec::escape(bytes), text);
    }

    void formatIncoming_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("colour") << QByteArray("\x1b[31mhello\x1b[0m") << "\\x1b[31m hello \\x1b[0m";
        // The budget is 80 bytes of text for the whole chunk: 200 - 80 leaves 120 to report as
        // left out.
        QTest::newRow("200 bytes of text") << QByteArray(200, 'a') << QString(80, 'a') + " …(+120B text)";
        QTest::newRow("exactly 80") << QByteArray(80, 'b') << QString(80, 'b');
        // The 70 c's leave 10 of the budget, so 10 of the 20 d's are shown. The other 10 and the
        // three e's make the 13 left out. Control pieces cost nothing and appear even after the
        // budget is spent.
        QTest::newRow("budget spans pieces, controls always shown")
            << QByteArray(70, 'c') + "\x1b[1m" + QByteArray(20, 'd') + "\x1b[0m" + "eee"
            << QString(70, 'c') + " \\x1b[1m " + QString(10, 'd') + " \\x1b[0m …(+13B text)";
    }
    void formatIncoming()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(PTYTraceChunk::formatIncoming(bytes), text);
    }

    // Every kind of line, as written to the session's file.
    void linesOfEveryKind()
    {
        const QUuid id = QUuid::createUuid();
        const QString path = PTYTrace::logPath(id);
        // QUuid::toString gives lower case, while the file name uses upper case, so a search by
        // the plain string would miss it on a case-sensitive file system.
        QCOMPARE(QFileInfo(path).fileName(), "pty-" + id.toString(QUuid::WithoutBraces).toUpper() + ".log");
        QCOMPARE(QFileInfo(path).path(), ProductIdentity::current().configDirPath() + "/diag");

        PTYTrace::incoming(id, QByteArray("\x1b[31mhello\x1b[0m"));
        // An empty chunk still writes a line, which ends in the space that would precede its
        // content.
        PTYTrace::incoming(id, QByteArray());
        PTYTrace::out(id, QByteArray("ls\r"), false);
        PTYTrace::resize(id, 120, 40);
        PTYTrace::statusFile(id, QString("claude-opus"), 12.5, 3.0);
        // Absent values are written as nil, so the line keeps all three fields.
        PTYTrace::statusFile(id, std::nullopt, std::nullopt, std::nullopt);
        PTYTrace::model(id, "", "sonnet");
        PTYTrace::state(id, "idle", "generating");
        // The newline is escaped, which keeps the entry on one line, but the inner quotes are
        // written as they are. A reader of the log cannot find the end of the text by looking for
        // the next quote.
        PTYTrace::queueWrite(id, 3, "fix \"it\"\n");
        PTYTrace::queueHeld(id, 4, "later");
        PTYTrace::queueRelease(id, "idle", {3, 4});
        PTYTrace::queueDrain(id, {});
        PTYTrace::screen(id, 2.0, "> prompt\n");
        PTYTrace::screenAt(id, "userInput", "done\n> ");
        PTYTrace::send(id, "typed", 3, "");
        PTYTrace::send(id, "echo", 3, "matched=yes");

        // The lines must come in the order of the calls. The first count is of raw bytes, not of
        // the escaped form: 5 + 5 + 4 = 14.
        QCOMPARE(eventsOf(path), (QStringList{
                                     "IN bytes=14 \\x1b[31m hello \\x1b[0m",
                                     "IN bytes=0 ",
                                     "OUT bytes=3 ls\\r",
                                     "RESIZE cols=120 rows=40",
                                     "STATUSFILE model=claude-opus ctx%=12.5 cost=3.0",
                                     "STATUSFILE model=nil ctx%=nil cost=nil",
                                     "MODEL (none) -> sonnet",
                                     "STATE idle -> generating",
                                     "QUEUE write ticket=3 text=\"fix \"it\"\\n\"",
                                     "QUEUE held ticket=4 text=\"later\"",
                                     "QUEUE release reason=idle tickets=[3, 4]",
                                     "QUEUE drain tickets=[]",
                                     "SCREEN +2.0s \"> prompt\\n\"",
                                     "SCREEN at=userInput \"done\\n> \"",
                                     "SEND typed ticket=3",
                                     "SEND echo ticket=3 matched=yes",
                                 }));
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(QFileInfo(path).path()), 0700);
    }

    // A real program turns the pty's echo off (as a password prompt does): what is typed
    // then is recorded by its size only. With echo on it is recorded as typed.
    void echoOffHidesTypedInput_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("hidden");
        // Echo is switched off before "ready" is printed, so once the test has read that word the
        // terminal mode is settled.
        QTest::newRow("password prompt") << "stty -echo; echo ready; read secret; echo got" << true;
        QTest::newRow("ordinary prompt") << "echo ready; read line; echo got" << false;
    }
    void echoOffHidesTypedInput()
    {
        QFETCH(QString, script);
        QFETCH(bool, hidden);
        int master = -1;
        // Converted before the fork, so the child has nothing left to do but call execl.
        const QByteArray scriptBytes = script.toUtf8();
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        QVERIFY(pid >= 0);
        // The child must never return into the test code. If execl fails, _exit ends it without
        // running the exit handlers copied from the parent.
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", scriptBytes.constData(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Collects output until the word appears, 30 seconds pass or the terminal ends. It returns
        // what it saw in each case, so callers check for the word again.
        auto readUntil = [master](const QByteArray &word) {
            QByteArray seen;
            QElapsedTimer clock;
            clock.start();
            while (!seen.contains(word) && clock.elapsed() < 30000) {
                // Waits in slices of 200 ms, so the clock is checked even while the child prints
                // nothing; a bare read could block for good.
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 200) > 0) {
                    char buf[512];
                    const ssize_t n = ::read(master, buf, sizeof buf);
                    // On Linux, reading the master fails once the child's side is closed, so a
                    // child that died early ends the loop.
                    if (n <= 0)
                        break;
                    seen.append(buf, n);
                }
            }
            return seen;
        };
        QVERIFY(readUntil("ready").contains("ready"));
        // Both ends of a pty share one set of terminal modes, so the master shows what stty
        // changed on the child's side.
        termios mode{};
        QCOMPARE(::tcgetattr(master, &mode), 0);
        const bool echoOff = !(mode.c_lflag & ECHO);
        QCOMPARE(echoOff, hidden);

        const QUuid id = QUuid::createUuid();
        const QByteArray typed("hunter2\r");
        // This call only records the input; the write below is what sends it to the shell. The
        // carriage return ends the line for the shell's read.
        PTYTrace::out(id, typed, echoOff);
        QCOMPARE(::write(master, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
        QVERIFY(readUntil("got").contains("got"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);

        // value(0) gives an empty string if nothing was logged, so the next check fails instead of
        // reading past the list.
        const QString line = eventsOf(PTYTrace::logPath(id)).value(0);
        // Seven letters and digits plus the carriage return make 8. The size is recorded whether
        // or not the content is hidden.
        QVERIFY2(line.startsWith("OUT bytes=8 "), qPrintable(line));
        QCOMPARE(line.contains("hunter2"), !hidden);
    }

    void folderAndFileArePrivate()
    {
        const QString dir = ProductIdentity::current().configDirPath() + "/diag";
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        const QUuid id = QUuid::createUuid();
        const QString path = PTYTrace::logPath(id);
        QFile loose(path);
        QVERIFY(loose.open(QIODevice::WriteOnly));
        loose.write("old line\n");
        loose.close();
        ::chmod(QFile::encodeName(path).constData(), 0644);

        // The folder and the file already exist with looser modes, so the trace has to tighten
        // them, not just create new ones correctly.
        PTYTrace::resize(id, 80, 24);
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(linesOf(path).value(0), QString("old line")); // appended, not replaced
        QCOMPARE(linesOf(path).size(), 2);
    }

    void rotation_data()
    {
        QTest::addColumn<bool>("exact");
        QTest::newRow("a line brings the file to exactly 16 MiB") << true;
        QTest::newRow("file already holds 20 MiB") << false;
    }
    void rotation()
    {
        QFETCH(bool, exact);
        const qint64 cap = 16 * 1024 * 1024;
        const QString detail(200, 'z');
        // Measure the line this call writes, on a scratch session.
        const QUuid probe = QUuid::createUuid();
        // Uses the same tag, ticket and detail as the line under test, so its length can be
        // subtracted from the cap. With a seven-byte stamp such as "1.2345 " the line is 7 + 216 +
        // 1 = 224 bytes, and the file would start at 16777216 - 224 = 16776992.
        PTYTrace::send(probe, "e", 1, detail);
        const qint64 lineLength = QFileInfo(PTYTrace::logPath(probe)).size();

        const QUuid id = QUuid::createUuid();
        const QString path = PTYTrace::logPath(id);
        QFile old(path + ".1");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older rotation\n");
        old.close();
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Sets the length without writing megabytes of data.
        QVERIFY(f.resize(exact ? cap - lineLength : 20 * 1024 * 1024));
        f.close();

        PTYTrace::send(id, "e", 1, detail);
        // The line is appended first and the size checked afterwards, so the file moves away
        // within the same call. Reaching the cap exactly is enough.
        QVERIFY(!QFile::exists(path));
        // The size includes the new line and nothing of the older rotation, so a single rotated
        // file is kept and overwritten.
        QCOMPARE(QFileInfo(path + ".1").size(), exact ? cap : 20 * 1024 * 1024 + lineLength);
        PTYTrace::send(id, "after", 2, "");
        // The next line starts a new file under the original name.
        QCOMPARE(eventsOf(path), QStringList{"SEND after ticket=2"});
    }

    // Every session that wrote a line held its file open until the process ended; closed
    // sessions of a long run used up the descriptors. A closed trace takes its next line
    // in the same file, after the earlier ones.
    void closeLetsGoOfTheFile_data()
    {
        QTest::addColumn<int>("sessions");
        QTest::newRow("one session") << 1;
        QTest::newRow("three hundred sessions") << 300;
    }
    void closeLetsGoOfTheFile()
    {
        QFETCH(int, sessions);
        QList<QUuid> ids;
        // Every session writes before any is closed, so all the files are held open at once.
        for (int i = 0; i < sessions; ++i) {
            ids << QUuid::createUuid();
            PTYTrace::send(ids.last(), "before", 1, "");
        }
        for (const QUuid &id : std::as_const(ids)) {
            QCOMPARE(descriptorsOn(PTYTrace::logPath(id)), 1);
            PTYTrace::close(id);
            QCOMPARE(descriptorsOn(PTYTrace::logPath(id)), 0);
        }
        PTYTrace::close(ids.first()); // a second close is nothing
        // The trace opens the file again by itself; the earlier line below shows that it appends.
        PTYTrace::send(ids.first(), "after", 2, "");
        QCOMPARE(eventsOf(PTYTrace::logPath(ids.first())),
                 (QStringList{"SEND before ticket=1", "SEND after ticket=2"}));
        QCOMPARE(descriptorsOn(PTYTrace::logPath(ids.first())), 1);
        PTYTrace::close(ids.first());
    }

    void pruneOldLogs()
    {
        const QString dir = ProductIdentity::current().configDirPath() + "/diag";
        QDir().mkpath(dir);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        auto make = [&](const QString &name, int daysOld) {
            QFile f(dir + "/" + name);
            f.open(QIODevice::WriteOnly);
            f.write("x\n");
            // The bytes must be written out before the time is set. If they were left in the
            // buffer, closing the file would write them and set the time back to now.
            f.flush();
            f.setFileTime(now.addDays(-daysOld), QFileDevice::FileModificationTime);
        };
        make("pty-OLD.log.1", 4);
        make("pty-OLD.log", 5);
        make("pty-RECENT.log", 2);
        make("events-2020-01-01.jsonl", 30);
        make("pty-nolog.txt", 30);
        make("not-pty-A.log", 30);
        // 259200 seconds are 3 days, so the files of 4 and 5 days go and the one of 2 days stays.
        // The three files of 30 days stay because their names do not fit the pty log pattern. Logs
        // of other tests in this folder are too new to show up in the result.
        const QStringList removed = PTYTrace::pruneOldLogs(now, 259200);
        QCOMPARE(removed, (QStringList{"pty-OLD.log", "pty-OLD.log.1"}));
        QVERIFY(QFile::exists(dir + "/pty-RECENT.log"));
        QVERIFY(QFile::exists(dir + "/events-2020-01-01.jsonl"));
        QVERIFY(QFile::exists(dir + "/pty-nolog.txt"));
        QVERIFY(QFile::exists(dir + "/not-pty-A.log"));
    }

    // Lines from many threads arrive whole.
    void concurrentWritersKeepLinesWhole()
    {
        const QUuid id = QUuid::createUuid();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([id, t] {
                // Each writer repeats its own letter 100 times, so a mix of two writers' text
                // shows up as a change of letter.
                for (int i = 0; i < 300; ++i)
                    PTYTrace::send(id, QString("w%1").arg(t), i, QString(100, QChar('a' + t)));
            });
        for (auto &w : writers)
            w.join();
        const QStringList events = eventsOf(PTYTrace::logPath(id));
        // 4 writers with 300 lines each make 1200. Their order is not checked, since the threads
        // may interleave freely.
        QCOMPARE(events.size(), 1200);
        // One letter and 99 repeats of it make the full 100, and the anchors leave no room for a
        // piece of another line.
        static const QRegularExpression whole("^SEND w(\\d) ticket=\\d+ ([a-d])\\2{99}$");
        for (const QString &e : events)
            QVERIFY2(whole.match(e).hasMatch(), qPrintable(e));
    }
};

QRVN_TEST(TerminalTraceTest)
} // namespace TestFile_TerminalTraceTest

#include "TerminalTraceTest.moc"
