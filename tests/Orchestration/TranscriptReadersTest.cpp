/*
 * Checks how the last answer of an assistant is read back from the transcripts of claude, codex
 * and grok. Each agent has its own folder layout and its own form of JSON lines, so a test writes
 * a transcript where that agent's reader looks and then asks for the answer by working directory
 * and root. The result is optional: no value means that there was no matching transcript, no
 * usable text in it or a file that must not be read. The later tests cover transcripts still being
 * written and paths that are not regular files.
 */
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Providers/CodexProvider.h"
#include "Agent/Providers/GrokProvider.h"
#include "Agent/Providers/GrokSessionStore.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "FifoWait.h"
#include "Orchestration/ClaudeTranscriptReader.h"
#include "Orchestration/CodexTranscriptReader.h"
#include "Orchestration/GrokTranscriptReader.h"
#include "Orchestration/TranscriptText.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

namespace TestFile_TranscriptReadersTest {
namespace {
// Creates the parent folders and replaces what the file held. QVERIFY returns from this helper
// alone: a failed open marks the test as failed, but the caller goes on.
void write(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// Sets the time relative to now, so a larger number means an older file. It has to follow the last
// write, which would set the time anew.
void setModified(const QString &path, qint64 secondsAgo)
{
    struct utimbuf times {};
    times.actime = times.modtime = time_t(QDateTime::currentSecsSinceEpoch() - secondsAgo);
    ::utime(QFile::encodeName(path).constData(), &times);
}

// The content goes in as raw JSON, so the caller supplies a complete value. The line feed at the
// end makes it a finished line to which another can be appended.
QString claudeAssistant(const QString &contentJson)
{
    return QStringLiteral("{\"type\":\"assistant\",\"message\":{\"content\":%1}}\n").arg(contentJson);
}
}

class TranscriptReadersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeLastAnswer_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("expected"); // null: absent
        // The blanks around the word are there on purpose: the expected "first" shows that the
        // answer is trimmed.
        const QString first = claudeAssistant("[{\"type\":\"text\",\"text\":\" first \"}]");
        // The newest assistant line holds no text, so the reader has to go on to the one before
        // it.
        QTest::newRow("tool call only keeps the earlier answer")
            << first + claudeAssistant("[{\"type\":\"tool_use\",\"name\":\"x\"}]") << "first";
        QTest::newRow("whitespace only does not count")
            << first + claudeAssistant("[{\"type\":\"text\",\"text\":\"  \\n \"}]") << "first";
        // The line breaks off inside a key and has no line feed, as when it is read in the middle
        // of a write. It must be passed over without losing the earlier answer.
        QTest::newRow("partly written last line")
            << first + "{\"type\":\"assistant\",\"message\":{\"con" << "first";
        // Text parts of one message are joined by a line feed, in their order.
        QTest::newRow("two parts")
            << claudeAssistant("[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"text\",\"text\":\"b\"}]")
            << "a\nb";
        // A null string, which the test turns into no value; an empty but non-null string would
        // instead expect an empty answer.
        QTest::newRow("user lines ignored") << QString("{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"q\"}]}}\n")
                                            << QString();
    }
    void claudeLastAnswer()
    {
        QFETCH(QString, transcript);
        QFETCH(QString, expected);
        const QString root = TestHome::makeDir("reader-claude");
        // The folder name comes from the locator's own function, so the test does not repeat the
        // rule that turns a working directory into a name.
        write(root + "/" + ClaudeTranscriptLocator::folderName("/w/app") + "/t.jsonl", transcript);
        const std::optional<QString> answer = ClaudeProvider().lastAssistantText("/w/app", root);
        QCOMPARE(answer, expected.isNull() ? std::nullopt : std::optional(expected));
    }

    void claudeNewestTranscriptWins()
    {
        const QString root = TestHome::makeDir("reader-claude-newest");
        const QString folder = root + "/" + ClaudeTranscriptLocator::folderName("/w/x");
        write(folder + "/old.jsonl", claudeAssistant("[{\"type\":\"text\",\"text\":\"old\"}]"));
        write(folder + "/new.jsonl", claudeAssistant("[{\"type\":\"text\",\"text\":\"new\"}]"));
        // Both files were written within moments of each other, so their times are set 90 seconds
        // apart to make the order certain.
        setModified(folder + "/old.jsonl", 100);
        setModified(folder + "/new.jsonl", 10);
        QCOMPARE(ClaudeTranscriptReader::lastAssistantText("/w/x", root), std::optional<QString>("new"));
        // A working directory without a folder of its own gives no value and does not fall back to
        // another project's transcript.
        QVERIFY(!ClaudeTranscriptReader::lastAssistantText("/w/none", root));
    }

    void codexLastAnswerFromTheNewestRollout()
    {
        const QString root = TestHome::makeDir("reader-codex");
        const QString cwd = TestHome::makeDir("codex-work");
        const QDate today = QDate::currentDate();
        // Year, month and day are padded with zeros to four, two and two digits, so 7 March 2025
        // gives 2025/03/07 below the root.
        const QString day = QStringLiteral("%1/%2/%3/%4").arg(root).arg(today.year(), 4, 10, QChar('0'))
                                .arg(today.month(), 2, 10, QChar('0')).arg(today.day(), 2, 10, QChar('0'));
        // The first line of a rollout names its working directory. The path of the file holds the
        // date alone, so this line is what ties it to a project.
        const QString meta = QStringLiteral("{\"type\":\"session_meta\",\"payload\":{\"id\":\"r1\",\"cwd\":\"%1\"}}\n").arg(cwd);
        const QString message = "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"%1\","
                                "\"content\":[{\"type\":\"output_text\",\"text\":\"%2\"}]}}\n";
        // Two entries follow the answer and must both be passed over: a message with the user's
        // role, and reasoning whose part has the same output_text type as a real answer.
        write(day + "/rollout-r1.jsonl",
              meta + QString(message).arg("assistant", "done it")
                  + QString(message).arg("user", "thanks")
                  + "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"content\":[{\"type\":\"output_text\",\"text\":\"hmm\"}]}}\n");
        QCOMPARE(CodexProvider().lastAssistantText(cwd, root), std::optional<QString>("done it"));
        // The directory must match as a whole: a folder below the recorded one has no rollout of
        // its own.
        QVERIFY(!CodexTranscriptReader::lastAssistantText(cwd + "/other", root));
    }

    void grokLastAnswer_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("string trimmed") << "\"  hello  \"" << "hello";
        // Parts of another type are skipped and do not spoil the text beside them.
        QTest::newRow("text parts") << "[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"image\"}]" << "a";
        // Content counts as a string or as an array of parts; a bare object is neither, even with
        // a text key.
        QTest::newRow("object gives nothing") << "{\"text\":\"x\"}" << QString();
        // One element that is no object makes the whole array unusable, so the valid part before
        // it is not returned either.
        QTest::newRow("array with a non-object") << "[{\"type\":\"text\",\"text\":\"a\"},1]" << QString();
    }
    void grokLastAnswer()
    {
        QFETCH(QString, content);
        QFETCH(QString, expected);
        const QString root = TestHome::makeDir("reader-grok");
        const QString project = root + "/" + GrokSessionStore::projectFolderName("/w/my app");
        write(project + "/s1/chat_history.jsonl",
              QStringLiteral("{\"type\":\"assistant\",\"content\":%1}\n").arg(content));
        // A session folder without a history file lies beside the real one and must not keep the
        // reader from finding s1.
        QDir().mkpath(project + "/no-history");
        QCOMPARE(GrokProvider().lastAssistantText("/w/my app", root),
                 expected.isNull() ? std::nullopt : std::optional(expected));
    }

    // "result" may read a transcript while the worker is writing it, and the write may have
    // stopped inside a character of the last line: that line is skipped as unfinished and
    // the answer before it stands. A byte that is wrong anywhere else still spoils the file.
    void characterCutAtTheEnd_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QByteArray>("after"); // bytes after the line that answers "done"
        QTest::addColumn<bool>("answered");
        // Ends inside a JSON string and without a line feed, so whatever bytes a row adds belong
        // to an unfinished last line.
        const QByteArray unfinished = "{\"type\":\"assistant\",\"content\":\"caf";
        QTest::newRow("claude, two of three bytes") << "claude" << unfinished + "\xE2\x82" << true;
        QTest::newRow("codex, three of four bytes") << "codex" << unfinished + "\xF0\x9F\x98" << true;
        QTest::newRow("grok, one of two bytes") << "grok" << unfinished + "\xC3" << true;
        // The last line consists of this one byte, which can begin a character of four bytes, so
        // it counts as cut and not as wrong.
        QTest::newRow("claude, cut at the first byte") << "claude" << QByteArray("\xF4") << true;
        // No UTF-8 character starts with C0, so no further byte could complete this one.
        QTest::newRow("a byte that starts no character") << "claude" << unfinished + "\xC0" << false;
        // After E0 the next byte must be at least A0, since a lower one would encode a shorter
        // character at too great a length. More bytes could not mend it.
        QTest::newRow("an overlong start") << "codex" << unfinished + "\xE0\x80" << false;
        // F4 followed by 90 would lie above U+10FFFF, the last code point, while F4 alone may
        // still become valid.
        QTest::newRow("past the last character") << "grok" << unfinished + "\xF4\x90" << false;
        QTest::newRow("a stray continuation byte") << "claude" << unfinished + "\x80" << false;
        // The line feed ends the line, so the character is broken inside the text and not cut off
        // by the end of the file.
        QTest::newRow("cut character before a line feed") << "codex" << unfinished + "\xE2\x82\n" << false;
        // The end alone would be forgiven, as in the first row, but the wrong byte further up
        // still counts.
        QTest::newRow("a wrong byte on an earlier line") << "grok" << "\xFF\n" + unfinished + "\xE2\x82" << false;
    }
    void characterCutAtTheEnd()
    {
        QFETCH(QString, agent);
        QFETCH(QByteArray, after);
        QFETCH(bool, answered);
        const QString root = TestHome::makeDir("reader-cut-" + agent);
        const QString cwd = TestHome::makeDir("reader-cut-work");
        QString path;
        QByteArray answer;
        // Each branch pairs the place where that agent's reader looks with a line in that agent's
        // form that answers "done". For codex the line naming the working directory has to come
        // first, or the rollout would not match.
        if (agent == "claude") {
            path = root + "/" + ClaudeTranscriptLocator::folderName(cwd) + "/t.jsonl";
            answer = claudeAssistant("[{\"type\":\"text\",\"text\":\"done\"}]").toUtf8();
        } else if (agent == "codex") {
            path = root + QDate::currentDate().toString("/yyyy/MM/dd") + "/rollout-r1.jsonl";
            answer = QStringLiteral("{\"type\":\"session_meta\",\"payload\":{\"id\":\"r1\",\"cwd\":\"%1\"}}\n").arg(cwd).toUtf8()
                     + "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\","
                       "\"content\":[{\"type\":\"output_text\",\"text\":\"done\"}]}}\n";
        } else {
            path = root + "/" + GrokSessionStore::projectFolderName(cwd) + "/s1/chat_history.jsonl";
            answer = "{\"type\":\"assistant\",\"content\":\"done\"}\n";
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A short write would move the cut to another byte and test something else, so the count
        // is checked.
        QCOMPARE(file.write(answer + after), answer.size() + after.size());
        // Closing flushes the buffered bytes to the file before the reader opens it by its path.
        file.close();
        const std::optional<QString> text = agent == "claude" ? ClaudeProvider().lastAssistantText(cwd, root)
                                            : agent == "codex" ? CodexProvider().lastAssistantText(cwd, root)
                                                               : GrokProvider().lastAssistantText(cwd, root);
        QCOMPARE(text, answered ? std::optional<QString>("done") : std::nullopt);
    }

    // A worker writes its own transcript folder, and "result" reads it on the owner's main
    // thread: a FIFO where a transcript is looked for is no transcript, and must not hold
    // the reader until some writer comes.
    void fifoIsNoTranscript_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("grok history") << "grok";
        QTest::newRow("adopted transcript") << "adopted";
        QTest::newRow("codex rollout linked to a FIFO") << "codex";
    }
    void fifoIsNoTranscript()
    {
        QFETCH(QString, kind);
        const QString root = TestHome::makeDir("reader-fifo-" + kind);
        // For grok the FIFO takes the place of the history file itself. The other kinds keep it
        // directly under the root, where it is either read by its path or reached through a link.
        const QString fifo = kind == "grok"
                                 ? QString(root + "/" + GrokSessionStore::projectFolderName("/w/fifo") + "/s1/chat_history.jsonl")
                                 : QString(root + "/t.jsonl");
        QVERIFY(QDir().mkpath(QFileInfo(fifo).absolutePath()));
        // Opening a FIFO for reading normally blocks until someone opens it for writing, and
        // nothing here writes to it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // A rollout is listed by its name in today's folder: a FIFO is left out of the
        // listing, a link to one is not.
        const QDate today = QDate::currentDate();
        const QString dayFolder = root + today.toString("/yyyy/MM/dd");
        if (kind == "codex") {
            QVERIFY(QDir().mkpath(dayFolder));
            QVERIFY(QFile::link(fifo, dayFolder + "/rollout-2025-09-01T10-20-30-fifo.jsonl"));
        }
        // Starts with a text that no reader returns, so the final comparison with no value shows
        // that the reader ran and gave that result.
        std::optional<QString> answer{QStringLiteral("not read")};
        const bool returned = FifoWait::returnsWithin(
            [&] {
                // Each kind enters at a different level: codex through its provider, grok through
                // its reader, and the adopted transcript through the shared file reading.
                if (kind == "codex")
                    answer = CodexProvider().lastAssistantText("/w/fifo", root);
                else
                    answer = kind == "grok" ? GrokTranscriptReader::lastAssistantText("/w/fifo", root)
                                            : TranscriptText::readFile(fifo);
            },
            {fifo});
        // Comes first because a failed check leaves the test here, and the answer means nothing
        // unless the reader has returned.
        QVERIFY2(returned, "the reader waited on the FIFO");
        QCOMPARE(answer, std::nullopt);
    }
};

QRVN_TEST(TranscriptReadersTest)
} // namespace TestFile_TranscriptReadersTest

#include "TranscriptReadersTest.moc"
