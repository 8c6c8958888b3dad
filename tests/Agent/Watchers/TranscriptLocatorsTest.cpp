#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Watchers/CodexRolloutLocator.h"
#include "Agent/Watchers/CodexRolloutResolver.h"
#include "AgentFixtures.h"
#include "FifoWait.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace TestFile_TranscriptLocatorsTest {
using namespace AgentFixtures;

namespace {
void setModified(const QString &path, const QDateTime &when)
{
    struct utimbuf times {};
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ::utime(QFile::encodeName(path).constData(), &times);
}

QString meta(const QString &id, const QString &cwd)
{
    return QStringLiteral("{\"type\":\"session_meta\",\"payload\":{\"id\":\"%1\",\"cwd\":\"%2\"}}")
        .arg(id, cwd);
}
}

class TranscriptLocatorsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeFolderName_data()
    {
        QTest::addColumn<QString>("cwd");
        QTest::addColumn<QString>("folder");
        QTest::newRow("underscore") << "/Users/ann/my_app" << "-Users-ann-my-app";
        QTest::newRow("dot") << "/Users/ann/my.app" << "-Users-ann-my-app";
        QTest::newRow("accented e is one dash") << QString::fromUtf8("/a/caf\u00e9") << "-a-caf-";
        QTest::newRow("astral character is one dash") << QString::fromUtf8("/a/\U0001F600x") << "-a--x";
    }
    void claudeFolderName()
    {
        QFETCH(QString, cwd);
        QFETCH(QString, folder);
        QCOMPARE(ClaudeTranscriptLocator::folderName(cwd), folder);
    }

    void claudeFindTranscriptByNameOrByItsFirstSessionId()
    {
        const QString root = TestHome::makeDir("claude-projects");
        const QString folder = root + "/-w-app";
        QVERIFY(writeFile(folder + "/other.jsonl", "{\"type\":\"summary\"}\n{\"sessionId\":\"B\",\"type\":\"user\"}\n"));
        QVERIFY(writeFile(folder + "/A.jsonl", "{}\n"));
        QCOMPARE(ClaudeTranscriptLocator::findTranscript("A", "/w/app", root), folder + "/A.jsonl");
        QCOMPARE(ClaudeTranscriptLocator::findTranscript("B", "/w/app", root), folder + "/other.jsonl");
        QVERIFY(!ClaudeTranscriptLocator::findTranscript("C", "/w/app", root));
        QVERIFY(!ClaudeTranscriptLocator::findTranscript("../A", "/w/app", root + "/x"));
        QVERIFY(ClaudeTranscriptLocator::hasConversationInTranscript(folder + "/other.jsonl"));
        QVERIFY(!ClaudeTranscriptLocator::hasConversationInTranscript(folder + "/A.jsonl"));
    }

    // A transcript longer than the scanned head, cut inside a multi-byte character, still
    // gives the records of its complete lines.
    void claudeHeadCutInsideACharacterStillReads()
    {
        const QString path = TestHome::makeDir("claude-cut") + "/t.jsonl";
        QByteArray first = "{\"type\":\"user\",\"sessionId\":\"S\"}\n";
        QByteArray pad = "{\"type\":\"x\",\"t\":\"";
        // Fill so that the 262,144-byte limit falls in the middle of a 2-byte "é".
        while (first.size() + pad.size() < 262143)
            pad += 'a';
        pad += "\xc3\xa9\xc3\xa9\"}\n";
        QVERIFY(writeFile(path, first + pad + first));
        QCOMPARE(ClaudeTranscriptLocator::sessionIDInTranscript(path), std::optional<QString>("S"));
        QVERIFY(ClaudeTranscriptLocator::hasConversationInTranscript(path));
        // Invalid UTF-8 elsewhere in the head still gives no answer.
        QVERIFY(writeFile(path, "{\"sessionId\":\"S\"}\n\xff\n"));
        QVERIFY(!ClaudeTranscriptLocator::sessionIDInTranscript(path));
    }

    // A FIFO where a transcript is looked for (the saved path of a tab being restored, a
    // worker's trap in the folder) held the reader in open() until some writer came: the
    // thread asking, the window's own on restoring, froze. It has no head to read.
    void claudeHeadOfAFifoIsNone()
    {
        const QString path = TestHome::makeDir("claude-fifo") + "/t.jsonl";
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        // Asked on a thread of its own, left stuck when the test fails instead of hanging it.
        auto answer = std::make_shared<std::atomic<int>>(0);
        std::thread([answer, path] {
            const bool none = !ClaudeTranscriptLocator::sessionIDInTranscript(path)
                              && !ClaudeTranscriptLocator::hasConversationInTranscript(path);
            *answer = none ? 1 : 2;
        }).detach();
        QTRY_VERIFY_WITH_TIMEOUT(answer->load() != 0, 20000);
        QCOMPARE(answer->load(), 1);
    }

    // A pasted log as the first prompt: Claude Code writes it queued, then as the message,
    // before anything else of the conversation. The conversation is still found, but the
    // search for a message stays bounded.
    void claudeFirstMessageBehindALongPrompt_data()
    {
        QTest::addColumn<int>("promptBytes");
        QTest::addColumn<int>("fillerLines");
        QTest::addColumn<bool>("conversation");
        QTest::newRow("message line crosses the head") << 144000 << 0 << true;
        QTest::newRow("message line wholly past the head") << 300000 << 0 << true;
        QTest::newRow("message far past the search") << 1000 << 9 << false;
        QTest::newRow("short prompt") << 1000 << 0 << true;
    }
    void claudeFirstMessageBehindALongPrompt()
    {
        QFETCH(int, promptBytes);
        QFETCH(int, fillerLines);
        QFETCH(bool, conversation);
        const QByteArray prompt = "Remember plum. " + QByteArray(promptBytes, 'x');
        QByteArray transcript = "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"sessionId\":\"S\",\"content\":\""
                                + prompt + "\"}\n";
        // Records of a MiB each that are no message (large tool snapshots).
        for (int i = 0; i < fillerLines; ++i)
            transcript += "{\"type\":\"attachment\",\"sessionId\":\"S\",\"text\":\"" + QByteArray(1 << 20, 'y') + "\"}\n";
        transcript += "{\"parentUuid\":null,\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" + prompt
                      + "\"},\"sessionId\":\"S\"}\n";
        const QString path = TestHome::makeDir("claude-long-prompt") + "/S.jsonl";
        QVERIFY(writeFile(path, transcript));
        QCOMPARE(ClaudeTranscriptLocator::hasConversationInTranscript(path), conversation);
    }

    void codexNumericFolders()
    {
        QCOMPARE(CodexRolloutLocator::sortedNumericSubdirs({"2024", "2025", "notes", "09", "10", ""}),
                 (QStringList{"2025", "2024", "10", "09"}));
    }

    void codexFindRolloutNewestDayAndName()
    {
        const QString root = TestHome::makeDir("codex-find");
        QVERIFY(writeFile(root + "/2025/03/06/rollout-2025-03-06T09-00-00-abc.jsonl", "{}\n"));
        QVERIFY(writeFile(root + "/2025/03/07/rollout-2025-03-07T01-00-00-abc.jsonl", "{}\n"));
        QVERIFY(writeFile(root + "/2025/03/07/rollout-2025-03-07T02-00-00-abc.jsonl", "{}\n"));
        QVERIFY(writeFile(root + "/2025/03/08/rollout-2025-03-08T02-00-00-zzz.jsonl", "{}\n"));
        QVERIFY(writeFile(root + "/stray.txt", "x"));
        QCOMPARE(CodexRolloutLocator::findRollout("abc", root),
                 root + "/2025/03/07/rollout-2025-03-07T02-00-00-abc.jsonl");
        QVERIFY(!CodexRolloutLocator::findRollout("ab", root));
    }

    void codexSessionIdAfterJunkLines()
    {
        const QString path = TestHome::makeDir("codex-meta") + "/rollout-x.jsonl";
        QVERIFY(writeFile(path, ("not json\n[1]\n" + meta("id-1", "/w") + "\n").toUtf8()));
        QCOMPARE(CodexRolloutLocator::sessionID(path), std::optional<QString>("id-1"));
        QCOMPARE(CodexRolloutLocator::cwd(path), std::optional<QString>("/w"));
    }

    // The rollout of a working directory is found through a linked spelling of the folder,
    // and the newest matching file wins.
    void codexFindLatestRolloutByWorkingDirectory()
    {
        const QString root = TestHome::makeDir("codex-latest");
        const QString project = TestHome::makeDir("proj");
        const QString linked = TestHome::path() + "/proj-link";
        QVERIFY(QFile::link(project, linked));
        const QDateTime now = QDateTime::currentDateTime();
        const QString day = CodexRolloutLocator::dayDirs(root, now, now).first();
        const QString older = day + "/rollout-a.jsonl";
        const QString newer = day + "/rollout-b.jsonl";
        const QString otherDir = day + "/rollout-c.jsonl";
        QVERIFY(writeFile(older, (meta("1", project) + "\n").toUtf8()));
        QVERIFY(writeFile(newer, (meta("2", linked + "/") + "\n").toUtf8()));
        QVERIFY(writeFile(otherDir, (meta("3", "/elsewhere") + "\n").toUtf8()));
        setModified(older, now.addSecs(-60));
        setModified(newer, now.addSecs(-30));
        QCOMPARE(CodexRolloutLocator::findLatestRollout(project, now.addSecs(-3600), root), newer);
        QCOMPARE(CodexRolloutLocator::findLatestRollout(linked, now.addSecs(-45), root), newer);
        QVERIFY(!CodexRolloutLocator::findLatestRollout(project, now.addSecs(-10), root));
        // The newest one another tab follows is passed over, and only a match is offered.
        QStringList offered;
        const auto heldElsewhere = [&](const QString &path) {
            offered << path;
            return path == newer;
        };
        QCOMPARE(CodexRolloutLocator::findLatestRollout(project, now.addSecs(-3600), root, heldElsewhere), older);
        QCOMPARE(offered, (QStringList{newer, older}));
    }

    // Every tab's search reads the day folder that all Codex runs share, workers' too: a
    // FIFO put there behind a rollout's name must not hold the search (and the tab's
    // queue, and the window that waits for it on closing) until some writer comes.
    void codexRolloutLinkedToAFifoIsPassedOver_data()
    {
        QTest::addColumn<bool>("fifoNewest");
        QTest::newRow("link to a FIFO newer than the rollout") << true;
        QTest::newRow("link to a FIFO older than the rollout") << false;
    }
    void codexRolloutLinkedToAFifoIsPassedOver()
    {
        QFETCH(bool, fifoNewest);
        const QString tag = fifoNewest ? "newer" : "older";
        const QString root = TestHome::makeDir("codex-fifo-" + tag);
        const QString project = TestHome::makeDir("fifo-proj-" + tag);
        const QDateTime now = QDateTime::currentDateTime();
        const QString day = CodexRolloutLocator::dayDirs(root, now, now).first();
        const QString real = day + "/rollout-a.jsonl";
        QVERIFY(writeFile(real, (meta("1", project) + "\n").toUtf8()));
        const QString fifo = TestHome::path() + "/codex-fifo-pipe-" + tag;
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString link = day + "/rollout-b.jsonl";
        QVERIFY(QFile::link(fifo, link));
        setModified(real, now.addSecs(-30));
        setModified(fifo, now.addSecs(fifoNewest ? -10 : -50));
        std::optional<QString> found, id;
        QVERIFY2(FifoWait::returnsWithin(
                     [&] { found = CodexRolloutLocator::findLatestRollout(project, now.addSecs(-3600), root); },
                     {fifo}),
                 "the search waited on the FIFO");
        QCOMPARE(found, std::optional<QString>(real));
        QVERIFY2(FifoWait::returnsWithin([&] { id = CodexRolloutLocator::sessionID(link); }, {fifo}),
                 "the session id's reading waited on the FIFO");
        QCOMPARE(id, std::nullopt);
    }

    // A resumed conversation's rollout is looked up by its name in every day folder; a
    // link to a FIFO under that name is no rollout, and the search by folder goes on.
    void codexResumedRolloutLinkedToAFifoIsNotTaken()
    {
        const QString root = TestHome::makeDir("codex-resumed-fifo");
        const QString project = TestHome::makeDir("resumed-fifo-proj");
        const QDateTime now = QDateTime::currentDateTime();
        const QString oldDay = CodexRolloutLocator::dayDirs(root, now.addDays(-3), now.addDays(-3)).first();
        QVERIFY(QDir().mkpath(oldDay));
        const QString fifo = TestHome::path() + "/codex-resumed-pipe";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, oldDay + "/rollout-2025-09-01T10-20-30-conv-1.jsonl"));
        setModified(fifo, now.addSecs(30));
        const QString real = CodexRolloutLocator::dayDirs(root, now, now).first() + "/rollout-today.jsonl";
        QVERIFY(writeFile(real, (meta("conv-2", project) + "\n").toUtf8()));
        setModified(real, now.addSecs(30));
        QStringList resolved;
        CodexRolloutResolver resolver(
            project, now, this, [&resolved](const QString &path) { resolved << path; }, 100, root, {},
            QStringLiteral("conv-1"));
        resolver.start();
        QTRY_VERIFY_WITH_TIMEOUT(resolver.isResolved(), 20000);
        QCOMPARE(resolved, QStringList{real});
    }

    void codexDayDirs()
    {
        const QDateTime a(QDate(2024, 12, 31), QTime(23, 0));
        const QDateTime b(QDate(2025, 1, 2), QTime(1, 0));
        QCOMPARE(CodexRolloutLocator::dayDirs("/r", b, a),
                 (QStringList{"/r/2024/12/31", "/r/2025/01/01", "/r/2025/01/02"}));
    }
};

QRVN_TEST(TranscriptLocatorsTest)
} // namespace TestFile_TranscriptLocatorsTest

#include "TranscriptLocatorsTest.moc"
