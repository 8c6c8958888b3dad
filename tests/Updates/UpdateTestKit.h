#pragma once
// What the self-update tests share: an Ed25519 key made with openssl for the test, a feed
// of signed payloads served from a loopback server, and a driver that stands in for the
// feed driver by calling the coordinator's callbacks as a table says.

#include "LoopbackHttpServer.h"
#include "Platform/Ed25519Signature.h"
#include "TestHome.h"
#include "Updates/UpdateDriver.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

namespace UpdateTestKit {
// Runs a short tool and returns its standard output; fails the test when it fails.
inline QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAllStandardError();
        return {};
    }
    return process.readAllStandardOutput();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

struct SigningKey
{
    QString privatePem;
    QByteArray publicKey; // 32 raw bytes

    explicit SigningKey(const QString &name)
    {
        const QString dir = TestHome::makeDir(name);
        privatePem = dir + QStringLiteral("/key.pem");
        run(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ed25519", "-out", privatePem});
        publicKey = Ed25519Signature::rawPublicKey(run(QStringLiteral("openssl"), {"pkey", "-in", privatePem, "-pubout"}));
    }
    QByteArray sign(const QByteArray &data) const
    {
        const QString dir = TestHome::makeDir(QStringLiteral("signing"));
        writeFile(dir + QStringLiteral("/data"), data);
        run(QStringLiteral("openssl"), {"pkeyutl", "-sign", "-inkey", privatePem, "-rawin", "-in", dir + "/data", "-out",
                                        dir + "/signature"});
        return readFile(dir + QStringLiteral("/signature"));
    }
    // One feed item for `payload`, signed by the release script as a release is: its
    // statement names this version and build, the payload's length and digest.
    QByteArray releaseItem(const QString &version, const QString &build, const QString &url,
                           const QByteArray &payload) const
    {
        const QString dir = TestHome::makeDir(QStringLiteral("release"));
        writeFile(dir + QStringLiteral("/payload"), payload);
        QStringList arguments{QStringLiteral(QRVN_SOURCE_DIR "/scripts/sign-update.sh"), "--key", privatePem,
                              "--version", version, "--url", url};
        if (!build.isEmpty())
            arguments << "--build" << build;
        arguments << dir + QStringLiteral("/payload");
        return run(QStringLiteral("/bin/bash"), arguments);
    }
};

// A feed of items as the release script prints them.
inline QByteArray feedOf(const QList<QByteArray> &items)
{
    QByteArray xml("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed>\n");
    for (const QByteArray &item : items)
        xml += item;
    return xml + "</feed>\n";
}

// The item with one element's text replaced (added when missing), as a feed that says
// something other than what was signed would carry it.
inline QByteArray withElement(const QByteArray &item, const QByteArray &name, const QByteArray &value)
{
    const QByteArray open = '<' + name + '>';
    const QByteArray close = "</" + name + '>';
    const qsizetype start = item.indexOf(open);
    if (start < 0)
        return QByteArray(item).replace("</item>", QByteArray("  " + open + value + close + "\n  </item>"));
    const qsizetype end = item.indexOf(close, start);
    return item.left(start + open.size()) + value + item.mid(end);
}

struct FeedEntry
{
    QString version;
    QString url;
    qint64 length = 0;
    QByteArray signature;
    QString build;
    QByteArray manifest;
};

inline QByteArray feedXml(const QList<FeedEntry> &entries)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed>\n");
    for (const FeedEntry &entry : entries) {
        xml += QStringLiteral("  <item>\n    <version>") + entry.version.toHtmlEscaped() + QStringLiteral("</version>\n");
        if (!entry.build.isEmpty())
            xml += QStringLiteral("    <build>") + entry.build.toHtmlEscaped() + QStringLiteral("</build>\n");
        xml += QStringLiteral("    <url>") + entry.url.toHtmlEscaped() + QStringLiteral("</url>\n    <length>") +
               QString::number(entry.length) + QStringLiteral("</length>\n    <manifest>") +
               QString::fromLatin1(entry.manifest.toBase64()) + QStringLiteral("</manifest>\n    <signature>") +
               QString::fromLatin1(entry.signature.toBase64()) + QStringLiteral("</signature>\n  </item>\n");
    }
    return (xml + QStringLiteral("</feed>\n")).toUtf8();
}

inline QByteArray gzip(const QByteArray &data)
{
    return run(QStringLiteral("gzip"), {"-c", "-n"}, data);
}

inline UpdateItem item(const QString &version)
{
    return UpdateItem{version, version, QUrl(QStringLiteral("https://example.invalid/") + version), 10,
                      QByteArray(64, 'x')};
}
}

// Stands in for the feed driver: each offer walks the coordinator through the callbacks
// a real cycle makes, and counts the installs its blocks perform.
class FakeUpdateDriver : public UpdateDriver
{
public:
    explicit FakeUpdateDriver(UpdateDriverDelegate &delegate)
        : m_delegate(delegate)
    {
    }
    void start() override {}
    void checkForUpdates() override {}

    QStringList installed; // versions whose install block ran, in order
    std::optional<UpdateError> lastRefusal;

    // Found, vetted, extracted and waiting for the quit; false when the delegate refused.
    bool offer(const QString &version, bool finishCycle = true)
    {
        const UpdateItem update = UpdateTestKit::item(version);
        lastRefusal = m_delegate.vetUpdate(update);
        if (lastRefusal) {
            m_delegate.updateCycleFinished(lastRefusal);
            return false;
        }
        m_delegate.updateExtracted(update);
        m_delegate.installOnQuit(update, block(update));
        if (finishCycle)
            m_delegate.updateCycleFinished(std::nullopt);
        return true;
    }
    // The owner chose "Install and Relaunch"; true when the delegate postponed it.
    bool relaunch(const QString &version)
    {
        const UpdateItem update = UpdateTestKit::item(version);
        const bool postponed = m_delegate.postponeRelaunch(update, block(update));
        if (!postponed)
            block(update)();
        m_delegate.updateCycleFinished(std::nullopt);
        return postponed;
    }
    void fail(const UpdateError &error) { m_delegate.updateCycleFinished(error); }

private:
    std::function<void()> block(const UpdateItem &update)
    {
        return [this, update] {
            m_delegate.updateWillInstall(update);
            installed << update.displayVersion;
        };
    }
    UpdateDriverDelegate &m_delegate;
};
