#pragma once
// An engine that writes down each call as the page's script text ("ytLoad('id')",
// "ytPlay()", ...) and answers polls from a script; the test says when it is ready and
// what state it reports.

#include "Player/PlayerEngine.h"
#include "Player/WebPlayerEngine.h"

#include <QStringList>

class FakePlayerEngine : public PlayerEngine
{
public:
    explicit FakePlayerEngine(Kind kind)
        : kind(kind)
    {
    }

    Kind kind;
    QStringList calls;
    QString pollAnswer = QStringLiteral(R"({"t":0,"d":0})");

    void load(const QString &id) override { calls << QStringLiteral("ytLoad('") + id + QStringLiteral("')"); }
    void play() override { calls << QStringLiteral("ytPlay()"); }
    void pause() override { calls << QStringLiteral("ytPause()"); }
    void seek(double s) override { calls << QStringLiteral("ytSeek(") + WebPlayerEngine::secondsText(s) + QLatin1Char(')'); }
    void setVolume(int v) override { calls << QStringLiteral("ytVol(%1)").arg(v); }
    void poll(std::function<void(const QString &)> answer) override { answer(pollAnswer); }

    void sayReady() { Q_EMIT ready(); }
    void sayState(int state) { Q_EMIT stateChanged(state); }
    void sayError() { Q_EMIT errorOccurred(QStringLiteral("yt-error 150")); }
    void sayMetadata(const QString &id, const QString &title, const QString &author, const QImage &cover = {})
    {
        Q_EMIT metadataChanged(id, title, author, cover);
    }
};
