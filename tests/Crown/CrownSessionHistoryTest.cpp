/*
 * Checks which transcripts of a project's folder are offered as past crown conversations, and with
 * what title, message count and order. Most tests take a transcript root, project path and journal
 * of their own from setup, write transcripts with fixed file times, run build and compare the
 * entries. A conversation qualifies when its bytes name a crown tool or when the journal has it
 * for this project. Only a limited head of each file and a limited number of the newest files are
 * looked at first, so several tests sit right at those limits.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "CrownHistoryFixture.h"
#include "CrownSessionHistory.h"
#include "CrownSessionJournal.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_CrownSessionHistoryTest {
using namespace CrownHistoryFixture;

namespace {
// Given to the files as their time and expected back as lastActivity, so the tests do not depend
// on the clock.
const QDateTime base = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
// The text that makes a transcript a crown's without help from the journal. Some rows place it
// outside a tool call to see where it counts.
const QString marker = QStringLiteral("mcp__quorvane__spawn");

// A crown conversation: an owner message, then a reply that calls a crown tool.
QByteArray crownTranscript(const QString &id, const QString &prompt = QStringLiteral("Lead the work"))
{
    return userLine(id, prompt) + assistantLine(id, QStringLiteral("On it"), marker);
}

// What one test works on. folder is derived from root and projectDir, so a change to either needs
// a new folder as well.
struct Setup
{
    QString root;
    QString projectDir;
    QString folder;
    CrownSessionJournal journal;
};

// The space in "my app" matters: it becomes a dash in the name of the transcript folder, and the
// neighbour test swaps exactly that part of the path.
Setup setup(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    const QString root = dir + QStringLiteral("/projects");
    const QString project = dir + QStringLiteral("/my app");
    return {root, project, folder(root, project), CrownSessionJournal(dir + QStringLiteral("/crown_sessions.json"))};
}

// Runs the builder for Claude on the test's own root. A missing result becomes a list of one
// entry, so a check for an empty list fails instead of taking "no history kept" for "nothing
// found".
QList<CrownSessionEntry> build(const Setup &s, qint64 prefix = CrownSessionHistoryBuilder::defaultPrefixBytes,
                               int max = CrownSessionHistoryBuilder::defaultMaxCandidates)
{
    const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
    return CrownSessionHistoryBuilder::build(*claude, s.projectDir, s.journal, s.root, prefix, max)
        .value_or(QList<CrownSessionEntry>{{QStringLiteral("nil")}});
}

// Keeps the builder's order and its duplicates, since the tests compare both.
QStringList ids(const QList<CrownSessionEntry> &entries)
{
    QStringList list;
    for (const auto &e : entries)
        list << e.sessionID;
    return list;
}

// Pads `content` with other-type lines to exactly `size` bytes, ending on the given last line.
QByteArray padded(const QByteArray &head, const QByteArray &last, qsizetype size)
{
    QByteArray bytes = head;
    const QByteArray filler = QByteArrayLiteral("{\"type\":\"progress\",\"data\":\"");
    // The filler line has 27 bytes before its data and 3 after it, the closing quote, brace and
    // line feed. With a room of 100 bytes that leaves 70 for the x's: 27 + 70 + 3 = 100.
    const qsizetype room = size - head.size() - last.size();
    // With 30 bytes or less to fill, no line is added and the result does not have the size asked
    // for.
    if (room > filler.size() + 3) {
        bytes += filler + QByteArray(room - filler.size() - 3, 'x') + QByteArrayLiteral("\"}\n");
    }
    bytes += last;
    return bytes;
}
}

class CrownSessionHistoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Keeps two answers apart: an agent without history gives no list at all, even with a crown
    // transcript in the folder, while Claude with an unknown project gives a list that is empty.
    void agentWithoutChatFeedHasNoHistory()
    {
        const Setup s = setup(QStringLiteral("nofeed"));
        write(s.folder, QStringLiteral("a.jsonl"), crownTranscript(QStringLiteral("a")), base);
        const auto codex = AgentRegistry::provider(QStringLiteral("codex"));
        QVERIFY(!CrownSessionHistoryBuilder::build(*codex, s.projectDir, s.journal, s.root));
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        const auto none = CrownSessionHistoryBuilder::build(*claude, QStringLiteral("/no/such/project"), s.journal,
                                                            s.root);
        QVERIFY(none && none->isEmpty());
    }

    // Each row: one transcript in an otherwise empty folder, listed or not.
    void transcriptCases_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("title");
        // A user line counts as one message, a plain assistant line as one, and an assistant line
        // with a tool as two, so crownTranscript counts 3.
        QTest::addColumn<qint64>("messages");
        QTest::addColumn<bool>("partial");
        const QString id = QStringLiteral("conv-1");
        QTest::newRow("empty file") << QByteArray() << false << QString() << 0ll << false;
        // The marker stands at the end of this file, but without a single message it is not enough
        // to list it.
        QTest::newRow("no user or assistant line")
            << otherLine(id) + otherLine(id) + marker.toUtf8() << false << QString() << 0ll << false;
        QByteArray noID = crownTranscript(id);
        // Only the key is renamed. The marker and the messages stay, so the missing id is the one
        // reason left to drop the file.
        noID.replace("\"sessionId\"", "\"session\"");
        QTest::newRow("no sessionId") << noID << false << QString() << 0ll << false;
        QTest::newRow("no crown tools, not in the journal")
            << userLine(id, "hi") + assistantLine(id, "hello") << false << QString() << 0ll << false;
        QTest::newRow("crown tools") << crownTranscript(id) << true << QStringLiteral("Lead the work") << 3ll
                                     << false;
        // An id that a command line would read as an option drops the whole conversation; it is
        // not listed under a changed id.
        QTest::newRow("hostile id") << crownTranscript(QStringLiteral("-rf")) << false << QString() << 0ll << false;
        QTest::newRow("id with a slash") << crownTranscript(QStringLiteral("../x")) << false << QString() << 0ll
                                         << false;
        const QString title96 = QString(96, QLatin1Char('t'));
        QTest::newRow("title of 96 characters") << crownTranscript(id, title96) << true << title96 << 3ll << false;
        // 50 + 1 + 46 = 97 characters, one too many. The line break becomes a space and still
        // counts, so 50 a's, the space and 45 b's make up the 96 that stay; the ellipsis comes on
        // top of them.
        const QString text97 = QString(50, QLatin1Char('a')) + QLatin1Char('\n') + QString(46, QLatin1Char('b'));
        QTest::newRow("97 characters with a line break")
            << crownTranscript(id, text97) << true
            << QString(50, QLatin1Char('a')) + QLatin1Char(' ') + QString(45, QLatin1Char('b')) + QChar(0x2026) << 3ll
            << false;
        // Each thumb with its skin tone is one cluster of four UTF-16 units, so this makes 95 + 2
        // = 97 clusters. The cut falls after the 96th, the first thumb, and must not split it.
        const QString emoji = QString(95, QLatin1Char('e')) + QStringLiteral("👍🏽👍🏽");
        QTest::newRow("97 clusters ending in emoji")
            << crownTranscript(id, emoji) << true << QString(95, QLatin1Char('e')) + QStringLiteral("👍🏽…") << 3ll
            << false;
        // Shown on one line of a row and inside the deletion's question: no other line break
        // may stand in it, nor a control or a direction override that turns the text after it.
        QTest::newRow("line breaks of every kind, controls and overrides")
            << crownTranscript(id, QStringLiteral("Fix the build\r\nthen\u2028the docs\rand \x1b[1mbold\x1b[0m "
                                                  "\u202Eesaeler\u202C\u2067x\u2069 done"))
            << true << QStringLiteral("Fix the build then the docs and [1mbold[0m esaelerx done") << 3ll << false;
        // 40 clusters of one letter and 40 marks, 1640 units in all. That is well under 96
        // clusters, so only the second bound of 16 units for each character of the limit, 16 * 96
        // = 1536, cuts this title.
        const QString marked = QString(40, QLatin1Char('a')).replace(QLatin1String("a"), "a" + QString(40, QChar(0x0301)));
        QTest::newRow("marks fill the head before the title is full")
            << crownTranscript(id, marked) << true << marked.left(16 * CrownSessionHistoryBuilder::titleLimit) + QChar(0x2026)
            << 3ll << false;
        // Tabs are controls too, but dropping them like the others would run the words together,
        // so they turn into spaces.
        QTest::newRow("tabs part words")
            << crownTranscript(id, QStringLiteral("name\tsize\tdate")) << true << QStringLiteral("name size date") << 3ll
            << false;
        // Without an owner message the title stays empty, yet the conversation is still listed.
        QTest::newRow("no owner message")
            << assistantLine(id, "alone", marker) << true << QString() << 2ll << false;
        // The later line with another id does not change whose conversation this is, but it is
        // counted: 3 + 1 = 4.
        QTest::newRow("first id wins")
            << crownTranscript(id) + userLine(QStringLiteral("conv-2"), "later") << true
            << QStringLiteral("Lead the work") << 4ll << false;
        const QByteArray head = crownTranscript(id);
        // Loses its line feed, so the rows below can tell a finished last line from one that may
        // have been cut.
        const QByteArray last = userLine(id, "last words").chopped(1);
        // The file fills the head exactly. Its last line has no line feed, so it cannot be told
        // from a line cut at the limit and is left out: 3 messages, partial.
        QTest::newRow("exactly the limit, no final line feed")
            << padded(head, last, 262144) << true << QStringLiteral("Lead the work") << 3ll << true;
        // The same size, with the filler one byte shorter. The line feed shows that the last line
        // is whole, so it counts as the 4th, but a full head still makes the count partial.
        QTest::newRow("exactly the limit with a final line feed")
            << padded(head, last + '\n', 262144) << true << QStringLiteral("Lead the work") << 4ll << true;
        // The end of the file comes before the limit, so the last line is known to be whole even
        // without a line feed, and the count is exact.
        QTest::newRow("shorter, no final line feed")
            << padded(head, last, 1000) << true << QStringLiteral("Lead the work") << 4ll << false;
        // The last line is broken JSON and cannot be parsed, so this row holds only if the marker
        // is looked for in the raw bytes. The two whole lines give the count of 2.
        QTest::newRow("marker only in the cut last line")
            << padded(userLine(id, "p") + assistantLine(id, "r"), QByteArray("{\"x\":\"") + marker.toUtf8(), 262144)
            << true << QStringLiteral("p") << 2ll << true;
        QByteArray invalid = crownTranscript(id);
        // The bytes ff and fe never occur in UTF-8. The bad line must cost only itself, so title
        // and count stay those of the plain crown transcript.
        invalid.prepend("\xff\xfe garbage\n");
        QTest::newRow("invalid UTF-8 line skipped") << invalid << true << QStringLiteral("Lead the work") << 3ll
                                                    << false;
    }
    void transcriptCases()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, listed);
        QFETCH(QString, title);
        QFETCH(qint64, messages);
        QFETCH(bool, partial);
        // The row's name gives each row a folder of its own; a transcript left by another row
        // would spoil the count of entries.
        const Setup s = setup(QStringLiteral("case-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        const QString path = write(s.folder, QStringLiteral("t.jsonl"), bytes, base);
        const QList<CrownSessionEntry> entries = build(s);
        QCOMPARE(entries.size(), listed ? 1 : 0);
        if (!listed)
            return;
        const CrownSessionEntry &e = entries.first();
        // Holds for every listed row, as they all use conv-1 as their first id.
        QCOMPARE(e.sessionID, QStringLiteral("conv-1"));
        QCOMPARE(e.transcriptPath, path);
        QCOMPARE(e.lastActivity, base);
        QCOMPARE(e.transcriptBytes, qint64(bytes.size()));
        QCOMPARE(e.title, title);
        QCOMPARE(e.messageCount, messages);
        QCOMPARE(e.messageCountIsPartial, partial);
    }

    void journalNamesPlainConversationsForItsFolderOnly()
    {
        Setup s = setup(QStringLiteral("journal"));
        const QString id = QStringLiteral("plain-1");
        write(s.folder, QStringLiteral("p.jsonl"), userLine(id, "hi") + assistantLine(id, "hello"), base);
        QVERIFY(build(s).isEmpty());
        s.journal.record(id, s.projectDir + QStringLiteral("/elsewhere"), base);
        QVERIFY(build(s).isEmpty());
        // The journal keeps the first folder recorded for an id, so the entry for the other folder
        // has to go before the id can be recorded for this one.
        s.journal.remove(id);
        s.journal.record(id, s.projectDir, base);
        QCOMPARE(ids(build(s)), QStringList{id});
    }

    // Claude Code files a conversation under its folder's path with every character but
    // letters and digits made a dash, so "my app", "my-app" and "my_app" side by side share
    // one folder of transcripts: a crown of the neighbour was offered, and resumed, as a
    // past crown of this project. A transcript that starts in another folder is left out;
    // one that starts here or below, or says nothing of its folder, stays.
    void aNeighbourSharingTheFolderIsLeftOut_data()
    {
        QTest::addColumn<QString>("cwd"); // "@" is the project's folder; empty: none written
        QTest::addColumn<bool>("journaled"); // the journal names it for this project
        QTest::addColumn<bool>("kept");
        QTest::newRow("started here") << "@" << false << true;
        QTest::newRow("started here, with a final slash") << "@/" << false << true;
        QTest::newRow("started in a sub-folder") << "@/src" << false << true;
        QTest::newRow("no folder written") << "" << false << true;
        // Becomes ".../my-app" below, while the project is ".../my app".
        QTest::newRow("the neighbour with a dash") << "@-" << false << false;
        QTest::newRow("the neighbour with an underscore") << "@_" << false << false;
        // "my app two" begins with the project's whole path but does not lie below it, so
        // comparing the start of the text is not enough: a slash has to follow.
        QTest::newRow("a folder whose name only starts alike") << "@ two" << false << false;
        QTest::newRow("elsewhere, but the journal names it here") << "@-" << true << true;
    }
    void aNeighbourSharingTheFolderIsLeftOut()
    {
        QFETCH(QString, cwd);
        QFETCH(bool, journaled);
        QFETCH(bool, kept);
        Setup s = setup(QStringLiteral("neighbour"));
        const QString id = QStringLiteral("n-1");
        if (journaled)
            s.journal.record(id, s.projectDir, base);
        QByteArray bytes = crownTranscript(id);
        if (!cwd.isEmpty()) {
            QString dir = cwd;
            if (cwd == "@-" || cwd == "@_") {
                dir = s.projectDir.chopped(QStringLiteral("my app").size()) + "my" + cwd.at(1) + "app";
                // Makes sure that both paths really lead to the same transcript folder; otherwise
                // the row would prove nothing about neighbours.
                QCOMPARE(ClaudeTranscriptLocator::folderName(dir), ClaudeTranscriptLocator::folderName(s.projectDir));
            } else {
                dir.replace("@", s.projectDir);
            }
            // Only the first line gets the cwd. It is parsed, extended and written again, and the
            // rest of the bytes follow unchanged from after the old line feed.
            QJsonObject first = QJsonDocument::fromJson(bytes.left(bytes.indexOf('\n'))).object();
            first.insert("cwd", dir);
            bytes = line(first) + bytes.mid(bytes.indexOf('\n') + 1);
        }
        write(s.folder, QStringLiteral("n.jsonl"), bytes, base);
        QCOMPARE(ids(build(s)), kept ? QStringList{id} : QStringList());
    }

    // A crown conversation begun with a pasted log: Claude Code writes the prompt queued,
    // then as the message, before anything else, so the message line ends past the head.
    // It is still offered when the journal names it or the head mentions the crown's tools,
    // and the search for its message stays bounded.
    void firstMessageBehindALongPrompt_data()
    {
        QTest::addColumn<int>("promptBytes");
        QTest::addColumn<int>("fillerLines");
        QTest::addColumn<bool>("journalled");
        QTest::addColumn<bool>("toolsInHead");
        QTest::addColumn<bool>("listed");
        // The prompt is written twice. The queued copy ends a little past 144000 bytes and the
        // message line past 288000, so the head of 262144 bytes ends inside the message line.
        QTest::newRow("message line crosses the head") << 144000 << 0 << true << false << true;
        // The queued copy alone is longer than the head, so the message line does not even begin
        // in it.
        QTest::newRow("message line wholly past the head") << 300000 << 0 << true << false << true;
        QTest::newRow("crown tools named in the head") << 300000 << 0 << false << true << true;
        // The crown tool is named only in the reply, past the head, so nothing in the head gives a
        // reason to search on.
        QTest::newRow("neither journalled nor naming the tools") << 300000 << 0 << false << false << false;
        // Nine records of a MiB each stand before the message. The search gives up before reaching
        // it, and even a journaled conversation is then left out.
        QTest::newRow("message far past the search") << 1000 << 9 << true << false << false;
    }
    void firstMessageBehindALongPrompt()
    {
        QFETCH(int, promptBytes);
        QFETCH(int, fillerLines);
        QFETCH(bool, journalled);
        QFETCH(bool, toolsInHead);
        QFETCH(bool, listed);
        Setup s = setup(QStringLiteral("long-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        const QString id = QStringLiteral("pasted-1");
        const QString prompt = QStringLiteral("Remember plum. ") + QString(promptBytes, QLatin1Char('x'));
        // Holds the prompt's text but is no message, so it does not add to the count of 3 expected
        // below.
        QByteArray bytes = line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"sessionId", id},
                                 {"content", prompt}});
        if (toolsInHead)
            bytes.prepend(line({{"type", "system"}, {"sessionId", id}, {"tools", marker}}));
        // Records of a MiB each that are no message (large tool snapshots).
        for (int i = 0; i < fillerLines; ++i)
            bytes += line({{"type", "attachment"}, {"sessionId", id}, {"text", QString(1 << 20, QLatin1Char('y'))}});
        bytes += userLine(id, prompt) + assistantLine(id, QStringLiteral("On it"), marker);
        const QString path = write(s.folder, id + QStringLiteral(".jsonl"), bytes, base);
        if (journalled)
            s.journal.record(id, s.projectDir, base);
        const QList<CrownSessionEntry> entries = build(s);
        QCOMPARE(ids(entries), listed ? QStringList{id} : QStringList{});
        if (!listed)
            return;
        QCOMPARE(entries.first().transcriptPath, path);
        // Takes the builder's own title for the prompt, as its shortening is checked by the rows
        // of transcriptCases.
        QCOMPARE(entries.first().title, CrownSessionHistoryBuilder::title(prompt));
        QCOMPARE(entries.first().messageCount, 3ll);
        // All the messages end past the head, yet the count covers each of them and is not marked
        // as partial.
        QCOMPARE(entries.first().messageCountIsPartial, false);
    }

    void newestFirstStableForEqualTimes()
    {
        const Setup s = setup(QStringLiteral("order"));
        write(s.folder, QStringLiteral("old.jsonl"), crownTranscript("old"), base.addSecs(-60));
        write(s.folder, QStringLiteral("new.jsonl"), crownTranscript("new"), base.addSecs(60));
        write(s.folder, QStringLiteral("x.jsonl"), crownTranscript("x"), base);
        write(s.folder, QStringLiteral("y.jsonl"), crownTranscript("y"), base);
        // A second file with the id of x.jsonl. Both are listed, each at the place its own time
        // gives it; the builder does not merge them.
        write(s.folder, QStringLiteral("dup.jsonl"), crownTranscript("x"), base.addSecs(-120));
        // This file and the next have the latest times, so they would lead the list if their
        // endings were accepted. The match is on ".jsonl" in lower case only.
        write(s.folder, QStringLiteral("notes.json"), crownTranscript("json"), base.addSecs(120));
        write(s.folder, QStringLiteral("upper.JSONL"), crownTranscript("upper"), base.addSecs(120));
        // Equal times keep the order of the folder listing, whatever it is.
        const QStringList listing = QDir(s.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                                 | QDir::NoDotAndDotDot,
                                                             QDir::Unsorted);
        const QStringList equal = listing.indexOf("x.jsonl") < listing.indexOf("y.jsonl") ? QStringList{"x", "y"}
                                                                                           : QStringList{"y", "x"};
        // By offset from base: new at +60, x and y at 0, old at -60, and last the second file of x
        // at -120.
        QCOMPARE(ids(build(s)), (QStringList{"new"} + equal + QStringList{"old", "x"}));
    }

    // The number of files is cut by their time before it is known which are crowns. The only crown
    // is the oldest of 301 files, so 300 newer plain ones push it out under the default maximum,
    // and a maximum of 301 brings it back.
    void onlyTheNewestCandidatesAreOpened()
    {
        const Setup s = setup(QStringLiteral("cut"));
        write(s.folder, QStringLiteral("oldest.jsonl"), crownTranscript("oldest"), base.addSecs(-10000));
        for (int i = 0; i < 300; ++i) {
            const QString id = QStringLiteral("plain-") + QString::number(i);
            write(s.folder, id + QStringLiteral(".jsonl"), userLine(id, "hi") + assistantLine(id, "yo"),
                  base.addSecs(i));
        }
        QVERIFY(build(s).isEmpty());
        QCOMPARE(ids(build(s, CrownSessionHistoryBuilder::defaultPrefixBytes, 301)), QStringList{"oldest"});
    }

    void aFifoDoesNotHangTheBuild()
    {
        const Setup s = setup(QStringLiteral("fifo"));
        const QString fifo = s.folder + QStringLiteral("/pipe.jsonl");
        // Opening a FIFO for reading blocks until something opens it for writing. Nothing does so
        // here, so a builder that opened it in the usual way would never return.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        write(s.folder, QStringLiteral("c.jsonl"), crownTranscript("c"), base);
        // The link leads to a valid crown transcript; if it were followed, "c" would be listed
        // twice.
        QVERIFY(QFile::link(s.folder + QStringLiteral("/c.jsonl"), s.folder + QStringLiteral("/link.jsonl")));
        QCOMPARE(ids(build(s)), QStringList{"c"}); // neither the FIFO nor the link is read
    }
};

QRVN_TEST(CrownSessionHistoryTest)
} // namespace TestFile_CrownSessionHistoryTest

#include "CrownSessionHistoryTest.moc"
