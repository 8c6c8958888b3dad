#include "Player/WebPlayerEngine.h"

#include "Player/PlayerPage.h"
#include "Player/QRVNLocalServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

void PlayerPageBridge::post(const QString &message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    if (document.isObject())
        Q_EMIT this->message(document.object());
}

WebPlayerEngine::WebPlayerEngine(QWidget *host, QObject *parent)
    : PlayerEngine(parent)
    , m_view(new QWebEngineView(host))
    , m_cover(makeCover(host))
    , m_channel(new QWebChannel(this))
    , m_bridge(new PlayerPageBridge(this))
    , m_server(std::make_unique<QRVNLocalServer>(PlayerPage::html()))
{
    m_view->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    m_channel->registerObject(QStringLiteral("yt"), m_bridge);
    m_view->page()->setWebChannel(m_channel);
    // Only the page's own frame gets the bridge: the service's player runs in a frame
    // of its own and has no business posting to us.
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("qrvn-player-bridge"));
    bridge.setSourceCode(PlayerPage::bridgeScript());
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    m_view->page()->scripts().insert(bridge);
    connect(m_bridge, &PlayerPageBridge::message, this, &WebPlayerEngine::handleMessage);
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) { m_pageLoaded = ok; });

    // Not hidden: a hidden page may be throttled and stop playing. The cover and the
    // player's rows lie over it instead.
    m_view->setGeometry(pictureRect());
    m_view->show();
    m_view->lower();

    QPointer<WebPlayerEngine> self(this);
    m_server->start([self](quint16 port) {
        if (!self || port == 0)
            return;
        self->m_pageURL = QUrl(QStringLiteral("http://localhost:%1/").arg(port));
        self->loadPage(self->m_pageURL, pageLoadTimeout);
    });
}

void WebPlayerEngine::loadPage(const QUrl &url, int timeout)
{
    const quint64 load = ++m_loads;
    m_pageLoaded = false;
    m_view->load(url);
    QPointer<WebPlayerEngine> self(this);
    QTimer::singleShot(timeout, this, [self, load] {
        if (self && self->m_loads == load && !self->m_pageLoaded)
            self->m_view->stop();
    });
}

void WebPlayerEngine::loadPageForTesting(const QUrl &url, int timeout)
{
    loadPage(url, timeout);
}

WebPlayerEngine::~WebPlayerEngine()
{
    m_server.reset();
    delete m_cover;
    delete m_view;
}

QString WebPlayerEngine::secondsText(double seconds)
{
    // The shortest digits that read back as the same double, never in exponent form.
    QString text = QString::number(seconds, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

void WebPlayerEngine::evaluate(const QString &script)
{
    m_view->page()->runJavaScript(script);
}

// A valid id holds only letters, numbers, "_" and "-": quoted as it is.
void WebPlayerEngine::load(const QString &id) { evaluate(QStringLiteral("ytLoad('") + id + QStringLiteral("')")); }
void WebPlayerEngine::play() { evaluate(QStringLiteral("ytPlay()")); }
void WebPlayerEngine::pause() { evaluate(QStringLiteral("ytPause()")); }
void WebPlayerEngine::seek(double seconds) { evaluate(QStringLiteral("ytSeek(") + secondsText(seconds) + QLatin1Char(')')); }
void WebPlayerEngine::setVolume(int volume) { evaluate(QStringLiteral("ytVol(%1)").arg(volume)); }

void WebPlayerEngine::poll(std::function<void(const QString &)> answer)
{
    if (!m_pageLoaded) {
        answer(QString());
        return;
    }
    m_view->page()->runJavaScript(QStringLiteral("ytPoll()"), [answer = std::move(answer)](const QVariant &result) {
        answer(result.typeId() == QMetaType::QString ? result.toString() : QString());
    });
}

void WebPlayerEngine::handleMessage(const QJsonObject &body)
{
    const QJsonValue type = body.value(QLatin1String("type"));
    if (!type.isString())
        return;
    if (type.toString() == QLatin1String("ready")) {
        Q_EMIT ready();
    } else if (type.toString() == QLatin1String("state")) {
        const QJsonValue state = body.value(QLatin1String("state"));
        Q_EMIT stateChanged(state.isDouble() && state.toDouble() == 1 ? 1 : state.toInt(-1));
    } else if (type.toString() == QLatin1String("err")) {
        Q_EMIT errorOccurred(body.value(QLatin1String("msg")).toString());
    }
}

#include "moc_WebPlayerEngine.cpp"
