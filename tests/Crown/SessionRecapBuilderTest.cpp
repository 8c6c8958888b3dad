#include "SessionRecapBuilder.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionRecapBuilderTest {
using Collector = SessionRecapBuilder::FactCollector;

namespace {
int lineCounter = 0;

QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject tool(const QString &name, const QJsonObject &input)
{
    return {{"type", "tool_use"}, {"id", QStringLiteral("toolu_%1").arg(++lineCounter)}, {"name", name}, {"input", input}};
}

QByteArray assistant(const QJsonArray &content, const QString &time = "2026-12-14T10:00:00.000Z",
                     const QJsonObject &usage = {}, bool sidechain = false)
{
    QJsonObject message{{"role", "assistant"}, {"content", content}};
    if (!usage.isEmpty())
        message.insert("usage", usage);
    return line({{"type", "assistant"}, {"isSidechain", sidechain}, {"timestamp", time}, {"message", message}});
}

QByteArray bash(const QString &command, const QString &time = "2026-12-14T10:00:00.000Z")
{
    return assistant(QJsonArray{tool("Bash", {{"command", command}})}, time);
}

QByteArray edit(const QString &name, const QString &path)
{
    return assistant(QJsonArray{tool(name, {{"file_path", path}})});
}

// Written as the agent writes it, "role" before "content" (QJsonObject would sort them).
QByteArray human(const QString &text, const QString &time = "2026-12-14T10:00:00.000Z")
{
    const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return "{\"type\":\"user\",\"timestamp\":\"" + time.toUtf8() + "\",\"message\":{\"role\":\"user\",\"content\":"
           + quoted + "}}\n";
}

SessionRecap recapOf(const QByteArray &bytes, const QString &name)
{
    const QString path = TestHome::makeDir(name) + "/t.jsonl";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    file.close();
    return SessionRecapBuilder::build(path).value_or(SessionRecap{});
}

QStringList subjects(const SessionRecap &recap)
{
    QStringList list;
    for (const auto &c : recap.commits)
        list << c.subject;
    return list;
}
}

class SessionRecapBuilderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commitSubjects_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("subjects");
        QTest::newRow("two -m, the first wins") << "git commit -m 'Fix login' -m 'Body'" << QStringList{"Fix login"};
        QTest::newRow("double quotes with escapes") << "git commit -m \"Say \\\"hi\\\"\"" << QStringList{"Say \\\"hi\\\""};
        QTest::newRow("here-document")
            << "git commit -F - <<'EOF'\nAdd parser\n\nLonger body\nEOF" << QStringList{"Add parser"};
        QTest::newRow("here-document in $(cat)")
            << "git commit -m \"$(cat <<EOF\n  Tidy up  \nmore\nEOF\n)\"" << QStringList{"Tidy up"};
        QTest::newRow("here-document without its end") << "git commit -F - <<-X\nOpen end" << QStringList{"Open end"};
        QTest::newRow("-am is not -m") << "git commit -am 'x'" << QStringList{};
        QTest::newRow("two commits joined")
            << "git commit -m 'one' && git add . && git commit -m \"two\"" << QStringList{"one", "two"};
        QTest::newRow("multi-line message, first line") << "git commit -m '\n  Title here \nbody'"
                                                        << QStringList{"Title here"};
        QTest::newRow("no message") << "git commit --amend --no-edit" << QStringList{};
        QTest::newRow("Cyrillic delimiter word") << "git commit -F - <<КОНЕЦ\nПочинил\nКОНЕЦ" << QStringList{"Починил"};
    }
    void commitSubjects()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, subjects);
        QCOMPARE(Collector::extractCommitSubjects(command), subjects);
    }

    void remoteHosts_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("hosts");
        QTest::newRow("ssh options with values") << "ssh -i ~/.ssh/key -p 2222 deploy@web.example.com uptime"
                                                 << QStringList{"web.example.com"};
        QTest::newRow("bare name") << "ssh box" << QStringList{};
        QTest::newRow("name with a digit") << "ssh box1" << QStringList{"box1"};
        QTest::newRow("scp to two hosts") << "scp a.txt host-a:/tmp/ host-b:/srv/" << QStringList{"host-a", "host-b"};
        QTest::newRow("scp between local paths") << "scp a.txt b.txt" << QStringList{};
        QTest::newRow("boundary before destination") << "ssh -v && ssh web1" << QStringList{"web1"};
        QTest::newRow("scp with -P and -i") << "scp -P 22 -i key f user@db.local:/x" << QStringList{"db.local"};
        QTest::newRow("ssh on two lines") << "ssh a.b ls\nssh c.d ls" << QStringList{"a.b", "c.d"};
        QTest::newRow("implausible host") << "ssh 'x$(rm).com'" << QStringList{};
        QTest::newRow("ssh last word") << "echo ssh" << QStringList{};
        QTest::newRow("tabs") << "ssh\t-l\troot\t10.0.0.1" << QStringList{"10.0.0.1"};
    }
    void remoteHosts()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, hosts);
        QCOMPARE(Collector::extractRemoteHosts(command), hosts);
    }

    void missingFileHasNoRecapEmptyFileAnEmptyOne()
    {
        QVERIFY(!SessionRecapBuilder::build(TestHome::path() + "/no-such.jsonl"));
        QCOMPARE(recapOf(QByteArray(), "empty"), SessionRecap{});
    }

    void editsNotesAndScratch()
    {
        const QString note = "/h/.claude/projects/-w/memory/deploy-notes.md";
        const SessionRecap r = recapOf(edit("Edit", "/w/a.cpp") + edit("Write", "/w/b.cpp") + edit("Edit", "/w/a.cpp")
                                           + edit("Write", "/w/a.cpp") + edit("Write", note) + edit("Edit", note)
                                           + edit("Write", "/private/tmp/x.txt") + edit("Read", "/w/c.cpp"),
                                       "edits");
        QCOMPARE(r.editedFiles, (QList<SessionRecap::EditedFile>{
                                    {"/w/a.cpp", 3, false}, {"/w/b.cpp", 1, false}, {note, 2, false},
                                    {"/private/tmp/x.txt", 1, true}}));
        QCOMPARE(r.memoryNotes, (QList<SessionRecap::MemoryNote>{{note, "deploy-notes"}}));
    }

    void metricsFromUsageAndUserLines()
    {
        const QJsonObject usage{{"input_tokens", 5}, {"cache_read_input_tokens", 1000},
                                {"cache_creation_input_tokens", 234}};
        const QByteArray bytes =
            human("first", "2026-12-14T10:30:00.500Z") + human("no fraction", "2026-12-14T08:00:00Z")
            + assistant(QJsonArray{}, "2026-12-14T09:00:00.000Z", usage)
            + assistant(QJsonArray{tool("Edit", {{"file_path", "/w/side"}})}, "2026-12-14T11:00:00.000Z",
                        QJsonObject{{"cache_read_input_tokens", 999999}}, true)
            + human("<task-notification>done</task-notification>")
            + line({{"type", "user"}, {"message", QJsonObject{{"role", "user"},
                                                              {"content", QJsonArray{QJsonObject{{"type", "tool_result"}}}}}}})
            + line({{"type", "system"}, {"subtype", "compact_boundary"}})
            + QByteArray("not json \"type\":\"assistant\" at all\n");
        const SessionRecap r = recapOf(bytes, "metrics");
        QCOMPARE(r.metrics.modelRequestCount, 1);
        QCOMPARE(r.metrics.peakContextTokens, 1234);
        QCOMPARE(r.metrics.compactCount, 1);
        QCOMPARE(r.metrics.humanMessageCount, 2);
        QCOMPARE(r.metrics.backgroundNotificationCount, 1);
        QCOMPARE(r.metrics.firstTimestamp, std::optional<QDateTime>(QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC)));
        QCOMPARE(r.metrics.lastTimestamp,
                 std::optional<QDateTime>(QDateTime(QDate(2026, 12, 14), QTime(11, 0), Qt::UTC)));
        QCOMPARE(r.editedFiles.size(), 1); // the side chain's tool calls still count
    }

    void linesAcrossTheChunkBorderAndNoFinalFeed()
    {
        QByteArray bytes = bash("git commit -m 'before'");
        const QByteArray filler = "{\"type\":\"progress\",\"data\":\"";
        // A line that starts before the 1 MiB border and ends after it.
        const qsizetype room = SessionRecapBuilder::readChunkBytes - bytes.size() - filler.size() - 100;
        bytes += filler + QByteArray(room, 'x') + "\"}\n";
        bytes += bash("ssh straddle.example.com true && git commit -m 'across'");
        QVERIFY(bytes.size() > SessionRecapBuilder::readChunkBytes);
        bytes += bash("git commit -m 'last'").chopped(1);
        const SessionRecap r = recapOf(bytes, "border");
        QCOMPARE(subjects(r), (QStringList{"before", "across", "last"}));
        QCOMPARE(r.remoteHosts, (QList<SessionRecap::RemoteHost>{{"straddle.example.com", 1}}));
    }

    void commitsKeepTheirTime()
    {
        const SessionRecap r = recapOf(bash("git commit -m 'a'", "2026-12-14T10:00:00.250Z"), "time");
        QCOMPARE(r.commits.size(), 1);
        QCOMPARE(r.commits.first().timestamp,
                 std::optional<QDateTime>(QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0, 250), Qt::UTC)));
    }

    // A whole hand-written session, rendered as the cold crown receives it.
    void goldenMarkdown()
    {
        QFile fixture(QStringLiteral(QRVN_TEST_FIXTURES "/session-recap/session.jsonl"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        const SessionRecap r = recapOf(fixture.readAll(), "golden");
        const QString md = r.renderMarkdown(12, 8, 15);
        QFile golden(QStringLiteral(QRVN_TEST_FIXTURES "/session-recap/session.md"));
        if (qEnvironmentVariableIsSet("QRVN_WRITE_GOLDEN")) {
            QVERIFY(golden.open(QIODevice::WriteOnly));
            golden.write(md.toUtf8());
        } else {
            QVERIFY(golden.open(QIODevice::ReadOnly));
            QCOMPARE(md, QString::fromUtf8(golden.readAll()));
        }
    }
};

QRVN_TEST(SessionRecapBuilderTest)
} // namespace TestFile_SessionRecapBuilderTest

#include "SessionRecapBuilderTest.moc"
