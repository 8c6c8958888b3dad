#pragma once
// The built "quorvane mcp-bridge" on pipes, as an agent starts it: frames are written to
// its standard input and read back line by line while the test's event loop (and so the
// control socket's main-thread work) keeps running.

#include "DiagProbe.h"
#include "Diagnostics/DiagEvent.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <optional>

class BridgeProcess
{
public:
    // home: the bridge's HOME (its diagnostics land there).
    BridgeProcess(const QString &home, const QString &session, const QMap<QString, QString> &env)
        : m_home(home)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", home);
        e.remove("QRVN_ORCH_SOCK");
        e.remove("QRVN_ORCH_TOKEN");
        e.remove("QRVN_LOG_STDERR");
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            e.insert(it.key(), it.value());
        m_process.setProcessEnvironment(e);
        m_process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"mcp-bridge", "--session", session});
    }
    ~BridgeProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    bool started() { return m_process.waitForStarted(30000); }
    void write(const QByteArray &bytes) { m_process.write(bytes); }
    void send(const QJsonObject &message) { write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'); }
    std::optional<QJsonObject> readFrame(int timeoutMs = 60000)
    {
        if (!QTest::qWaitFor([this] { return m_process.canReadLine(); }, timeoutMs))
            return std::nullopt;
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }
    // Ends input; the exit code once the bridge has gone (-1 if it did not).
    int closeAndWait(int timeoutMs = 60000)
    {
        m_process.closeWriteChannel();
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QString stderrText() { return QString::fromUtf8(m_process.readAllStandardError()); }

    // The events of one kind in the bridge's own diagnostics folder.
    QList<DiagEvent> events(const QString &kind) const { return eventsIn(m_home, kind); }
    static QList<DiagEvent> eventsIn(const QString &home, const QString &kind)
    {
        return DiagProbe::eventsInHome(home, kind);
    }

    static QJsonObject call(int id, const QString &tool, const QJsonObject &args = {})
    {
        return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", QJsonObject{{"name", tool}, {"arguments", args}}}};
    }
    // The text and error flag of a tools/call reply.
    static QPair<QString, bool> toolText(const QJsonObject &frame)
    {
        const QJsonObject r = frame["result"].toObject();
        return {r["content"].toArray()[0].toObject()["text"].toString(), r["isError"].toBool()};
    }

private:
    QString m_home;
    QProcess m_process;
};
