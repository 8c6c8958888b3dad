#pragma once
// A scripted host behind the real ssh transport: a stand-in ssh runs the remote command
// of the host link with /bin/sh, and the app folder's host-mode executable is the
// scripted relay of tests/fixtures ("script.json" in the app folder says how it answers).

#include "FakeTool.h"
#include "TestHome.h"

#include "Remote/HostClient.h"
#include "Remote/RemoteCommand.h"
#include "Remote/SSHHostTransport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

struct ScriptedHost
{
    QString app;

    explicit ScriptedHost(const QJsonObject &script)
    {
        static int n = 0;
        app = TestHome::makeDir(QStringLiteral("scripted-app-%1").arg(++n));
        QFile file(app + QStringLiteral("/script.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(script).toJson());
        QDir().mkpath(app + QStringLiteral("/current"));
        QFile::link(QStringLiteral(QRVN_TEST_FIXTURES "/scripted-host.py"), app + QStringLiteral("/current/quorvane"));
    }

    static QString fakeSsh()
    {
        static const QString path = FakeTool::write(TestHome::makeDir(QStringLiteral("relay-ssh")) + QStringLiteral("/ssh"),
                                                    "for last; do :; done\nexec /bin/sh -c \"$last\"\n");
        return path;
    }

    HostTransportResult transport() const
    {
        return {std::make_unique<SSHHostTransport>(fakeSsh(), QStringList{"--", RemoteCommand::hostAttachCommand(app)}),
                {}};
    }

    std::unique_ptr<HostClient> client(double requestTimeout = 8, QList<double> backoff = {0.3}) const
    {
        return std::make_unique<HostClient>(QStringLiteral("SCRIPTED"), backoff, 0, requestTimeout,
                                            [this] { return transport(); });
    }

    // The request lines the relay read, in order.
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> lines;
        QFile file(app + QStringLiteral("/received"));
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
        }
        return lines;
    }
    int hellos() const
    {
        int count = 0;
        for (const QJsonObject &line : received())
            count += line.value("op") == "hello";
        return count;
    }
};

