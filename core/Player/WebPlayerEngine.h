#pragma once
// Plays video-service ids in the player page: a web view of 160 x 90 kept out of sight
// under a cover in `host`, fed by a one-page loopback server, driven by evaluating the
// page's functions and told its messages over a web channel. Ready when the page says so.

#include "Player/PlayerEngine.h"

#include <memory>

class QRVNLocalServer;
class QWebChannel;
class QWebEngineView;
class QWidget;

// The page's "yt" handler: each message as a JSON text.
class PlayerPageBridge : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void post(const QString &message);
Q_SIGNALS:
    void message(const QJsonObject &body);
};

class WebPlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    explicit WebPlayerEngine(QWidget *host, QObject *parent = nullptr);
    ~WebPlayerEngine() override;

    void load(const QString &id) override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void setVolume(int volume) override;
    void poll(std::function<void(const QString &answer)> answer) override;

    QWebEngineView *view() const { return m_view; }
    // The page's address once the server has its port, else empty.
    QUrl pageURL() const { return m_pageURL; }
    // Seconds as the shortest text that reads back as the same number.
    static QString secondsText(double seconds);
    // Loads `url` in place of the page, giving up after `timeout` ms.
    void loadPageForTesting(const QUrl &url, int timeout);

private:
    // A page server that accepts and never answers leaves a load pending for ever in the
    // web view: like any other request of ours it gives up, after this long.
    static constexpr int pageLoadTimeout = 60000;
    void loadPage(const QUrl &url, int timeout);
    void evaluate(const QString &script);
    void handleMessage(const QJsonObject &body);

    QWebEngineView *m_view;
    QWidget *m_cover;
    QWebChannel *m_channel;
    PlayerPageBridge *m_bridge;
    std::unique_ptr<QRVNLocalServer> m_server;
    QUrl m_pageURL;
    // The page's functions exist only once a load has succeeded; asked before (or after
    // a failed load) they are an error in the page's console every half second.
    bool m_pageLoaded = false;
    quint64 m_loads = 0;
};
