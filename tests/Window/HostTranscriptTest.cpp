#include "ChatFeedRecorder.h"
#include "GitRepoFixture.h"
#include "RealHost.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "Platform/UserDefaults.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostTranscriptFeed.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"

#include <QtTest>

namespace {
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// An owner's message "message <n>" of the conversation, the line padded by `padding` bytes.
QByteArray ownerLine(const QString &conversation, int n, qsizetype padding = 0)
{
    return QByteArrayLiteral(R"({"type":"user","sessionId":")") + conversation.toUtf8()
           + QByteArrayLiteral(R"(","uuid":")") + conversation.toUtf8() + '-' + QByteArray::number(n)
           + QByteArrayLiteral(R"(","pad":")") + QByteArray(padding, 'p')
           + QByteArrayLiteral(R"(","timestamp":"2025-01-31T09:15:02.123Z","message":{"content":"message )")
           + QByteArray::number(n) + QByteArrayLiteral("\"}}\n");
}

QByteArray lines(const QString &conversation, int from, int to)
{
    QByteArray out;
    for (int n = from; n <= to; ++n)
        out += ownerLine(conversation, n);
    return out;
}

// Claude Code on the host as far as the host's session watcher sees it: an executable that
// answers its version, notes the conversation id it was given in `record`, and waits. The
// host finds it as the owner's chosen path for Claude Code; the transcripts are the test's
// to write.
bool installFakeClaude(const QString &record)
{
    const QString path = TestHome::makeDir(QStringLiteral("fake-claude")) + QStringLiteral("/claude");
    AgentBinaryOverride::set(path, QStringLiteral("claude"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray("#!/bin/sh\n"
               "case \"$1\" in --version) echo '2.1.346 (Claude Code)'; exit 0 ;; esac\n"
               "prev=\n"
               "for arg in \"$@\"; do\n"
               "  [ \"$prev\" = --session-id ] && printf '%s\\n' \"$arg\" >> '" + QFile::encodeName(record) + "'\n"
               "  prev=$arg\n"
               "done\n"
               "exec sleep 300\n"));
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Writes the whole file under another name first and renames it into place, so the host
// never reads it half written.
bool replaceFile(const QString &path, const QByteArray &bytes)
{
    const QString temporary = path + QStringLiteral(".part");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    QFile::remove(path);
    return QFile::rename(temporary, path);
}

bool appendTo(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

QStringList messages(int from, int to)
{
    QStringList out;
    for (int n = from; n <= to; ++n)
        out << QStringLiteral("m:message ") + QString::number(n);
    return out;
}

QStringList ownerTexts(const CrownChatView &view)
{
    QStringList texts;
    for (QWidget *row : view.rows()) {
        if (auto *owner = dynamic_cast<ChatOwnerRowView *>(row))
            texts << owner->bodyText();
    }
    return texts;
}

// A project window of this computer's host. The host shares the test's home (its client
// token is there), and so its Claude Code and the transcripts.
struct HostProject
{
    QString hostHome = TestHome::path();
    QString record = TestHome::makeDir(QStringLiteral("claude-record")) + QStringLiteral("/conversations.txt");
    RealHost host;
    QString repo = GitRepoFixture::makeRepo(QStringLiteral("transcript-project"));
    std::unique_ptr<QRVNWindowController> controller;

    bool start()
    {
        if (!installFakeClaude(record) || !host.start())
            return false;
        controller = std::make_unique<QRVNWindowController>();
        controller->window()->resize(1000, 640);
        controller->window()->show();
        controller->openRemoteProject(RemoteProject{RemoteHost::localHostID(), repo},
                                      QStringLiteral("This computer (host mode)"));
        return QTest::qWaitFor([this] { return link().synced(); }, 15000);
    }
    ~HostProject()
    {
        if (controller)
            controller->windowWillClose();
        host.stop();
    }
    HostProjectLink &link() { return *controller->sessionManager()->hostLink(); }

    QStringList conversations() const
    {
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A Claude Code session of that role on the host, mirrored, with the conversation id
    // the host chose for it and so the path of its transcript.
    struct Made
    {
        Session *session = nullptr;
        QString conversation;
        QString transcript;
    };
    Made create(const QString &role)
    {
        const qsizetype before = conversations().size();
        std::optional<HostProjectLink::Result<Session *>> made;
        link().createSession(role, QStringLiteral("claude"), std::nullopt, std::nullopt, std::nullopt,
                             [&made](const HostProjectLink::Result<Session *> &r) { made = r; });
        if (!QTest::qWaitFor([&made] { return made.has_value(); }, 15000) || !made->value) {
            qWarning() << role << "not made:"
                       << (made && made->error ? made->error->localizedDescription() : QString()) << host.log();
            return {};
        }
        if (!QTest::qWaitFor([&] { return conversations().size() > before; }, 15000)) {
            qWarning() << "the agent was not started with a conversation id" << host.log();
            return {};
        }
        const QString conversation = conversations().at(before);
        // Where the host's watcher waits for that conversation's transcript.
        const QString folder = hostHome + QStringLiteral("/.claude/projects/")
                               + ClaudeTranscriptLocator::folderName(link().hostPath().value_or(repo));
        QDir().mkpath(folder);
        return {*made->value, conversation, folder + QLatin1Char('/') + conversation + QStringLiteral(".jsonl")};
    }
};

QString fileName(const std::optional<QString> &path)
{
    return path ? QFileInfo(*path).fileName() : QString();
}
} // namespace

// The transcript feed of sessions mirrored from a real `quorvane host`: the host's own
// watcher adopts the transcript the test writes, and the feed follows it as it grows, is
// shrunk and is replaced; a crown chat view shows its rows; a 10 MiB transcript is read
// from its last 2 MiB.
class HostTranscriptTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }
    void cleanupTestCase() { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); }

    void followsTheHostsTranscript()
    {
        HostProject p;
        QVERIFY2(p.start(), qPrintable(p.host.log()));
        const HostProject::Made crown = p.create(QStringLiteral("crown"));
        QVERIFY(crown.session);
        QVERIFY(crown.session->hostBinding());
        const QString id = crown.conversation;
        QVERIFY(replaceFile(crown.transcript, lines(id, 1, 3)));
        QTRY_COMPARE_WITH_TIMEOUT(crown.session->agentSessionID(), std::optional<QString>(id), 20000);

        HostTranscriptFeed feed(crown.session);
        feed.pollInterval = 0.2;
        ChatFeedRecorder r;
        r.wire(feed);
        feed.follow(crown.session);
        CrownChatView view(crown.session, std::nullopt);
        view.resize(700, 500);
        view.show();
        QTRY_COMPARE_WITH_TIMEOUT(r.log, messages(1, 3), 10000);
        QCOMPARE(fileName(feed.path()), id + QStringLiteral(".jsonl"));
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), (QStringList{"message 1", "message 2", "message 3"}), 10000);
        QDir().mkpath(XHarness::artifactsDir());
        QVERIFY(view.grab().save(XHarness::artifactsDir() + QStringLiteral("/host-transcript-chat.png")));

        // Grown by a writer, a line in two parts: each line arrives once.
        const QByteArray fourth = ownerLine(id, 4);
        QVERIFY(appendTo(crown.transcript, fourth.left(40)));
        QTest::qWait(500);
        QVERIFY(appendTo(crown.transcript, fourth.mid(40) + ownerLine(id, 5)));
        QTRY_COMPARE_WITH_TIMEOUT(r.log, messages(1, 5), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view).size(), 5, 10000);

        // Shrunk in place: the feed and the view start over and read it from the start.
        {
            QFile file(crown.transcript);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(ownerLine(id, 6));
        }
        QTRY_COMPARE_WITH_TIMEOUT(r.log, messages(1, 5) + QStringList{"reset"} + messages(6, 6), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), QStringList{"message 6"}, 10000);

        // Replaced by a file shorter than what was read: started over again, and followed on.
        QVERIFY(appendTo(crown.transcript, ownerLine(id, 7)));
        QTRY_COMPARE_WITH_TIMEOUT(r.log.mid(6), messages(6, 7), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), (QStringList{"message 6", "message 7"}), 10000);
        QVERIFY(replaceFile(crown.transcript, ownerLine(id, 8)));
        QTRY_COMPARE_WITH_TIMEOUT(r.log.mid(8), QStringList{"reset"} + messages(8, 8), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), QStringList{"message 8"}, 10000);
        QVERIFY(appendTo(crown.transcript, ownerLine(id, 9)));
        QTRY_COMPARE_WITH_TIMEOUT(r.log.mid(8), QStringList{"reset"} + messages(8, 9), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ownerTexts(view), (QStringList{"message 8", "message 9"}), 10000);
    }

    void readsTheTailOfALongTranscript()
    {
        HostProject p;
        QVERIFY2(p.start(), qPrintable(p.host.log()));
        const HostProject::Made made = p.create(QStringLiteral("plain"));
        QVERIFY(made.session);
        QByteArray big;
        QList<qint64> starts;
        for (int n = 1; big.size() < 10 * MiB; ++n) {
            starts << big.size();
            big += ownerLine(made.conversation, n, 700 + n % 5);
        }
        big.truncate(10 * MiB);
        QVERIFY(replaceFile(made.transcript, big));
        QTRY_COMPARE_WITH_TIMEOUT(made.session->agentSessionID(), std::optional<QString>(made.conversation), 20000);

        QList<QPair<qint64, qint64>> asked;
        const HostTranscriptFeed::Fetch through = HostTranscriptFeed::sessionFetch(made.session);
        HostTranscriptFeed feed([&](qint64 offset, qint64 max, HostClient::Completion completion) {
            asked << QPair<qint64, qint64>{offset, max};
            through(offset, max, std::move(completion));
        });
        feed.pollInterval = 0;
        ChatFeedRecorder r;
        r.wire(feed);
        feed.follow(made.session);
        QTRY_VERIFY_WITH_TIMEOUT(feed.offset() == 10 * MiB, 20000);
        const qint64 start = 8 * MiB;
        QCOMPARE(asked, (QList<QPair<qint64, qint64>>{{0, 0},
                                                       {start, 512 * KiB},
                                                       {start + 512 * KiB, 512 * KiB},
                                                       {start + MiB, 512 * KiB},
                                                       {start + 1536 * KiB, 512 * KiB}}));
        // The line holding the start is dropped, every whole line after it shows, and the
        // cut last line waits for its end.
        const int firstShown = int(std::upper_bound(starts.begin(), starts.end(), start) - starts.begin()) + 1;
        const int lastWhole = big.endsWith('\n') ? int(starts.size()) : int(starts.size()) - 1;
        QTRY_COMPARE_WITH_TIMEOUT(r.log.size(), qsizetype(lastWhole - firstShown + 1), 10000);
        QCOMPARE(r.log, messages(firstShown, lastWhole));
        QVERIFY(appendTo(made.transcript, QByteArray("\n") + ownerLine(made.conversation, 100000)));
        feed.pull();
        QTRY_COMPARE_WITH_TIMEOUT(r.log.last(), QStringLiteral("m:message 100000"), 10000);
    }
};

QRVN_TEST(HostTranscriptTest)
#include "HostTranscriptTest.moc"
