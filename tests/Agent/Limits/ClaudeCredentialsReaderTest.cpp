/*
 * Tests how agent credentials are found, with a fake keychain, temporary files and a manual clock
 * in place of the real ones. The Claude reader keeps a token in memory until it is marked
 * rejected, then asks the keychain if its cooldown has passed, and falls back to the file. The
 * tests set up such a state, change what the sources hold, and check both the token returned and
 * the number of keychain reads. The file checks also cover the Codex reader, which is given only a
 * path.
 */
#include "Agent/Limits/ClaudeCredentialsReader.h"
#include "Agent/Limits/CodexCredentialsReader.h"
#include "FifoWait.h"
#include "LimitsTestService.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_ClaudeCredentialsReaderTest {
namespace {
// Builds a complete credentials document. The token is inserted without JSON escaping, so it must
// be plain text; rows with special characters spell out their own JSON.
QByteArray document(const QString &token)
{
    return QStringLiteral(R"({"claudeAiOauth":{"accessToken":"%1","refreshToken":"r","expiresAt":1700000000123}})")
        .arg(token)
        .toUtf8();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // A short write counts as failure. The file is closed, and its data flushed, when the local
    // QFile goes out of scope on return.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// "token:<t>", "keychainUnavailable" or "missing".
QString describe(const ClaudeCredentialsOutcome &outcome)
{
    switch (outcome.kind) {
    // The optional is read without a check, so this relies on the kind "credentials" coming with a
    // value.
    case ClaudeCredentialsOutcome::Kind::credentials: return "token:" + outcome.credentials->accessToken;
    case ClaudeCredentialsOutcome::Kind::keychainUnavailable: return "keychainUnavailable";
    case ClaudeCredentialsOutcome::Kind::missing: return "missing";
    }
    return {};
}

// A keychain whose answer the test sets, counting its reads.
struct FakeKeychain
{
    ClaudeKeychainProbe answer{ClaudeKeychainProbe::Kind::notFound, {}};
    int reads = 0;
    ClaudeCredentialsReader::KeychainProbe probe()
    {
        // The lambda holds a pointer to this object, so the fake must stay in place as long as the
        // reader uses it. In return, an answer changed later is seen by the next read.
        return [this] {
            ++reads;
            return answer;
        };
    }
};
}

class ClaudeCredentialsReaderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("expected"); // token|refresh|expires seconds, or "none"
        QTest::newRow("full") << document("tok") << "tok|r|1700000000.123";
        // The expiry is in milliseconds: 1700000000123.5 ms becomes 1700000000.1235 s, so it must
        // not pass through a whole number on the way.
        QTest::newRow("fraction of a millisecond kept")
            << QByteArray(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000123.5}})")
            << "t|-|1700000000.1235";
        QTest::newRow("no refresh, no expiry") << QByteArray(R"({"claudeAiOauth":{"accessToken":"t"}})") << "t|-|-";
        // Optional fields of the wrong type count as absent and do not spoil the token; only the
        // access token is required.
        QTest::newRow("expiry of the wrong type") << QByteArray(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":"soon","refreshToken":5}})") << "t|-|-";
        QTest::newRow("empty token") << QByteArray(R"({"claudeAiOauth":{"accessToken":""}})") << "none";
        QTest::newRow("token a number") << QByteArray(R"({"claudeAiOauth":{"accessToken":5}})") << "none";
        QTest::newRow("no token") << QByteArray(R"({"claudeAiOauth":{}})") << "none";
        // Inside the raw string these are JSON escapes. The real control characters appear only
        // after decoding, so the token has to be checked after the parse, not in the input bytes.
        QTest::newRow("token with a line break: no header can carry it")
            << QByteArray(R"({"claudeAiOauth":{"accessToken":"t\r\nX-Injected: 1"}})") << "none";
        QTest::newRow("token with a NUL") << QByteArray(R"({"claudeAiOauth":{"accessToken":"t\u0000u"}})") << "none";
        QTest::newRow("oauth not an object") << QByteArray(R"({"claudeAiOauth":"t"})") << "none";
        QTest::newRow("not json") << QByteArray("{") << "none";
    }
    void parse()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, expected);
        const auto parsed = ClaudeCredentialsReader::parse(data);
        QString got = "none";
        if (parsed) {
            // Four decimals are printed and trailing zeros cut, so 1700000000.1230 becomes
            // 1700000000.123. A whole second would keep its dot, as in "1700000000.".
            got = parsed->accessToken + "|" + parsed->refreshToken.value_or("-") + "|"
                  + (parsed->expiresAt ? QString::number(LimitsClock::secondsSinceEpoch(*parsed->expiresAt), 'f', 4)
                                             .remove(QRegularExpression("0+$"))
                                       : QString("-"));
        }
        QCOMPARE(got, expected);
    }

    // Credential states (empty, fresh, rejected) against a keychain that is due or not
    // and a file that holds the same or different credentials.
    void states_data()
    {
        QTest::addColumn<QString>("start");    // empty | fresh | rejected (cached token A)
        QTest::addColumn<bool>("keychainDue");
        QTest::addColumn<QString>("keychain"); // A | B | notFound | denied
        QTest::addColumn<QString>("file");     // none | A | C
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("keychainReads"); // during the checked read
        // The keychain comes before the file: B is returned although the file offers C.
        QTest::newRow("empty, due, item found") << "empty" << true << "B" << "C" << "token:B" << 1;
        QTest::newRow("empty, due, no item, file") << "empty" << true << "notFound" << "C" << "token:C" << 1;
        QTest::newRow("empty, due, no item, no file") << "empty" << true << "notFound" << "none" << "missing" << 1;
        // A refused keychain is reported only when the file has nothing either; the next row shows
        // the file's token hiding the refusal.
        QTest::newRow("empty, due, denied, no file") << "empty" << true << "denied" << "none" << "keychainUnavailable" << 1;
        QTest::newRow("empty, due, denied, file") << "empty" << true << "denied" << "C" << "token:C" << 1;
        // No read takes place, yet the answer is still "unavailable" and not "missing": the
        // refusal is remembered for the length of its cooldown.
        QTest::newRow("empty, not due after denied") << "empty" << false << "denied" << "none" << "keychainUnavailable" << 0;
        QTest::newRow("fresh: nothing read however old") << "fresh" << true << "B" << "C" << "token:A" << 0;
        // A rejected token is not thrown away. When no source has a different one, the reader
        // returns A again, even with no file left, as in the row where only the keychain holds it.
        QTest::newRow("rejected, not due, file same") << "rejected" << false << "B" << "A" << "token:A" << 0;
        QTest::newRow("rejected, not due, file changed") << "rejected" << false << "B" << "C" << "token:C" << 0;
        QTest::newRow("rejected, due, keychain same") << "rejected" << true << "A" << "none" << "token:A" << 1;
        QTest::newRow("rejected, due, keychain new") << "rejected" << true << "B" << "C" << "token:B" << 1;
        QTest::newRow("rejected, due, no item, file same") << "rejected" << true << "notFound" << "A" << "token:A" << 1;
        QTest::newRow("rejected, due, denied, file changed") << "rejected" << true << "denied" << "C" << "token:C" << 1;
    }
    void states()
    {
        QFETCH(QString, start);
        QFETCH(bool, keychainDue);
        QFETCH(QString, keychain);
        QFETCH(QString, file);
        QFETCH(QString, expected);
        QFETCH(int, keychainReads);

        // Each row gets a folder of its own, named after its tag without the awkward characters:
        // "empty, due, item found" becomes "empty_due_item_found".
        const QString path = TestHome::makeDir("claude-creds-" + QString(QTest::currentDataTag()).replace(' ', '_').remove(',').remove(':'))
                             + "/.credentials.json";
        ManualLimitsClock clock;
        FakeKeychain fake;
        // The last two arguments are the keychain cooldowns in seconds: 120 after an ordinary
        // miss, 3600 after a refusal.
        ClaudeCredentialsReader reader(path, fake.probe(), clock.function(), 120, 3600);

        // Bring the reader to its starting state; the keychain read made here starts
        // the cooldown the row asks for.
        if (start == "empty") {
            fake.answer = {keychain == "denied" ? ClaudeKeychainProbe::Kind::denied : ClaudeKeychainProbe::Kind::notFound, {}};
            // For a due keychain no read is made at all, since a reader that never asked has no
            // cooldown running.
            if (!keychainDue)
                QCOMPARE(describe(reader.readCredentials()), QString(keychain == "denied" ? "keychainUnavailable" : "missing"));
        } else {
            QVERIFY(writeFile(path, document("A")));
            // The fake still answers "not found" here, so A comes from the file, and the keychain
            // read made on the way starts the 120 s cooldown.
            QCOMPARE(describe(reader.readCredentials()), QString("token:A"));
            if (start == "rejected")
                reader.markRejected();
        }
        // 3600 s ends even the longer cooldown, while 10 s lies inside both.
        clock.advance(keychainDue ? 3600 : 10);

        // The starting file goes first, so a token A returned in a row without a file can come
        // only from memory or the keychain.
        QFile::remove(path);
        if (file != "none")
            QVERIFY(writeFile(path, document(file)));
        if (keychain == "A" || keychain == "B")
            fake.answer = {ClaudeKeychainProbe::Kind::blob, document(keychain)};
        else
            fake.answer = {keychain == "denied" ? ClaudeKeychainProbe::Kind::denied : ClaudeKeychainProbe::Kind::notFound, {}};
        const int before = fake.reads;
        QCOMPARE(describe(reader.readCredentials()), expected);
        QCOMPARE(fake.reads - before, keychainReads);
        // Whatever came back is fresh now: the next read touches nothing.
        if (expected.startsWith("token:")) {
            const int reads = fake.reads;
            // With the file gone and no further keychain read, the same token can only come from
            // the cache.
            QFile::remove(path);
            QCOMPARE(describe(reader.readCredentials()), expected);
            QCOMPARE(fake.reads, reads);
        }
    }

    void cooldowns_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<double>("cooldown");
        QTest::newRow("denied: an hour") << "denied" << 3600.0;
        QTest::newRow("not found: two minutes") << "notFound" << 120.0;
        // An item that exists but cannot be parsed is handled like a missing one, not like a
        // refusal, so it is tried again soon.
        QTest::newRow("unparsable item: two minutes") << "junk" << 120.0;
    }
    void cooldowns()
    {
        QFETCH(QString, answer);
        QFETCH(double, cooldown);
        ManualLimitsClock clock;
        FakeKeychain fake;
        fake.answer = answer == "denied" ? ClaudeKeychainProbe{ClaudeKeychainProbe::Kind::denied, {}}
                      : answer == "junk" ? ClaudeKeychainProbe{ClaudeKeychainProbe::Kind::blob, "junk"}
                                         : ClaudeKeychainProbe{ClaudeKeychainProbe::Kind::notFound, {}};
        // The file none.json is never created, so the outcome depends on the keychain alone.
        ClaudeCredentialsReader reader(TestHome::makeDir("claude-cooldown-" + answer) + "/none.json", fake.probe(),
                                       clock.function(), 120, 3600);
        const QString outcome = answer == "denied" ? "keychainUnavailable" : "missing";
        QCOMPARE(describe(reader.readCredentials()), outcome);
        // Checks the edge from both sides: with 120 s, the read at 119 s is held back and the one
        // at exactly 120 s goes through.
        clock.advance(cooldown - 1);
        QCOMPARE(describe(reader.readCredentials()), outcome);
        QCOMPARE(fake.reads, 1);
        clock.advance(1);
        reader.readCredentials();
        QCOMPARE(fake.reads, 2);
        // The clock went back: the stamp in the future counts as due.
        clock.advance(-100000);
        reader.readCredentials();
        QCOMPARE(fake.reads, 3);
    }

    void markRejectedOnAnEmptyCacheHasNoEffect()
    {
        ManualLimitsClock clock;
        FakeKeychain fake;
        const QString path = TestHome::makeDir("claude-reject-empty") + "/.credentials.json";
        ClaudeCredentialsReader reader(path, fake.probe(), clock.function(), 120, 3600);
        // Nothing is cached yet, so there is no token to reject, and the mark must not carry over
        // to the one read next.
        reader.markRejected();
        QVERIFY(writeFile(path, document("A")));
        QCOMPARE(describe(reader.readCredentials()), QString("token:A"));
        QFile::remove(path);
        QCOMPARE(describe(reader.readCredentials()), QString("token:A")); // fresh: not re-read
        QCOMPARE(fake.reads, 1);
    }

    // The agents' folders are writable from their sandboxes: what a worker leaves at the
    // credentials' path is read only as the regular file the agent writes. The owner's
    // own link to such a file (a dotfiles set-up) is still followed.
    void foreignCredentialFiles_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("kind"); // fifo | link
        QTest::addColumn<bool>("read");
        for (const char *agent : {"claude", "codex"}) {
            QTest::addRow("%s, a FIFO", agent) << agent << "fifo" << false;
            QTest::addRow("%s, the owner's link", agent) << agent << "link" << true;
        }
    }
    void foreignCredentialFiles()
    {
        QFETCH(QString, agent);
        QFETCH(QString, kind);
        QFETCH(bool, read);
        const QString dir = TestHome::makeDir("foreign-creds-" + agent + "-" + kind);
        const QString path = dir + (agent == "claude" ? "/.credentials.json" : "/auth.json");
        // Both documents carry the token "L", each in the layout its own reader expects, so one
        // comparison serves both agents.
        const QByteArray content = agent == "claude"
                                       ? document("L")
                                       : QByteArray(R"({"tokens":{"access_token":"L","account_id":"a"}})");
        if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, and none does
            // here. That is why the read below runs under a time limit.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            QVERIFY(writeFile(dir + "/kept.json", content));
            QVERIFY(QFile::link(dir + "/kept.json", path));
        }
        std::optional<QString> token;
        const bool returned = FifoWait::returnsWithin(
            [&] {
                if (agent == "claude") {
                    ManualLimitsClock clock;
                    // The fake has no item, so the Claude reader is forced on to the file.
                    FakeKeychain fake;
                    ClaudeCredentialsReader reader(path, fake.probe(), clock.function(), 120, 3600);
                    const ClaudeCredentialsOutcome outcome = reader.readCredentials();
                    if (outcome.credentials)
                        token = outcome.credentials->accessToken;
                } else if (const std::optional<CodexCredentials> found = CodexCredentialsReader(path).readCredentials()) {
                    token = found->accessToken;
                }
            },
            kind == "fifo" ? QStringList{path} : QStringList{});
        QVERIFY2(returned, "the read waited on the FIFO");
        // For the FIFO, returning in time is not enough: the reader must also come back without a
        // token.
        QCOMPARE(token.has_value(), read);
        if (read)
            QCOMPARE(*token, QString("L"));
    }

    // In a test run the gate refuses every read: that is a denied read.
    void gateRefusalIsDenied()
    {
        // Calls the real probe rather than a fake. The kinds are compared as integers so that a
        // failure prints both values.
        const ClaudeKeychainProbe probe = ClaudeCredentialsReader::probeKeychain();
        QCOMPARE(int(probe.kind), int(ClaudeKeychainProbe::Kind::denied));
    }
};

QRVN_TEST(ClaudeCredentialsReaderTest)
} // namespace TestFile_ClaudeCredentialsReaderTest

#include "ClaudeCredentialsReaderTest.moc"
