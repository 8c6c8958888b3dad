#pragma once
// Plays video-service ids in the player page: a web view of 160 x 90 kept out of sight
// under a cover in `host`, fed by a one-page loopback server, driven by evaluating the
// page's functions and told its messages over a web channel. Ready when the page says so.
// The view is Qt's web engine, in the web view module loaded with the first engine.

#include "Platform/WebViewModule.h"
#include "Player/PlayerEngine.h"

#include <QUrl>

#include <memory>

class QRVNLocalServer;
class QWidget;

class WebPlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    // The engine, or null with the reason when the web view module cannot be loaded here.
    static WebPlayerEngine *create(QWidget *host, QString *why);
    ~WebPlayerEngine() override;

    void load(const QString &id) override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void setVolume(int volume) override;
    void poll(std::function<void(const QString &answer)> answer) override;

    QWidget *view() const;
    // The page's address once the server has its port, else empty.
    QUrl pageURL() const { return m_pageURL; }
    // Seconds as the shortest text that reads back as the same number.
    static QString secondsText(double seconds);
    // Loads `url` in place of the page, giving up after `timeout` ms.
    void loadPageForTesting(const QUrl &url, int timeout);

Q_SIGNALS:
    // A load of the page (or of what a test loads in its place) ended.
    void pageLoadFinished(bool ok);

private:
    WebPlayerEngine(QWidget *host, WebViewModule::MakeView make);
    // A page server that accepts and never answers leaves a load pending for ever in the
    // web view: like any other request of ours it gives up, after this long.
    static constexpr int pageLoadTimeout = 60000;
    void loadPage(const QUrl &url, int timeout);
    void evaluate(const QString &script);
    void handleMessage(const QString &message);

    std::unique_ptr<WebViewModule::View> m_view;
    QWidget *m_cover;
    std::unique_ptr<QRVNLocalServer> m_server;
    QUrl m_pageURL;
    // The page's functions exist only once a load has succeeded; asked before (or after
    // a failed load) they are an error in the page's console every half second.
    bool m_pageLoaded = false;
    quint64 m_loads = 0;
};
