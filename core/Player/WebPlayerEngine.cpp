#include "Player/WebPlayerEngine.h"

#include "Player/PlayerPage.h"
#include "Player/QRVNLocalServer.h"

#include "Platform/ModuleLoader.h"
#include "Platform/WebViewModule.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QOpenGLContext>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// Qt's own pair for the global share context (exported by Qt GUI, declared only in its
// private headers).
QOpenGLContext *qt_gl_global_share_context();
void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace {
// Qt's web engine shares its drawing contexts with the windows' through a global one,
// which it expects made before the application object. Made here instead, the first time
// the view is needed, so that no start-up pays for the graphics stack it brings up.
void shareDrawingContexts()
{
    if (qt_gl_global_share_context())
        return;
    // Qt warns that the attribute belongs before the application object. Set here on
    // purpose, with the context Qt would have made then made alongside it, the warning
    // would only mislead whoever reads the log.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &where, const QString &text) {
        if (type != QtWarningMsg || !text.contains(QLatin1String("AA_ShareOpenGLContexts")))
            previous(type, where, text);
    });
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(previous);
    auto *context = new QOpenGLContext(qApp);
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
}
}

WebPlayerEngine *WebPlayerEngine::create(QWidget *host, QString *why)
{
    shareDrawingContexts();
    const auto make = ModuleLoader::entryAs<WebViewModule::MakeView>(ModuleLoader::Module::webView,
                                                                     WebViewModule::makeViewSymbol, why);
    return make ? new WebPlayerEngine(host, make) : nullptr;
}

WebPlayerEngine::WebPlayerEngine(QWidget *host, WebViewModule::MakeView make)
    : m_server(std::make_unique<QRVNLocalServer>(PlayerPage::html()))
{
    WebViewModule::ViewEvents events;
    events.message = [this](const QString &message) { handleMessage(message); };
    events.loadFinished = [this](bool ok) {
        m_pageLoaded = ok;
        Q_EMIT pageLoadFinished(ok);
    };
    // Only the page's own frame gets the bridge: the service's player runs in a frame
    // of its own and has no business posting to us.
    m_view.reset(make(host, PlayerPage::bridgeScript(), events));
    m_cover = makeCover(host);

    // Not hidden: a hidden page may be throttled and stop playing. The cover and the
    // player's rows lie over it instead.
    QWidget *view = m_view->widget();
    view->setGeometry(pictureRect());
    view->show();
    view->lower();

    QPointer<WebPlayerEngine> self(this);
    m_server->start([self](quint16 port) {
        if (!self || port == 0)
            return;
        self->m_pageURL = QUrl(QStringLiteral("http://localhost:%1/").arg(port));
        self->loadPage(self->m_pageURL, pageLoadTimeout);
    });
}

QWidget *WebPlayerEngine::view() const
{
    return m_view->widget();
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
    m_view.reset();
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
    m_view->runJavaScript(script, nullptr);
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
    m_view->runJavaScript(QStringLiteral("ytPoll()"), [answer = std::move(answer)](const QVariant &result) {
        answer(result.typeId() == QMetaType::QString ? result.toString() : QString());
    });
}

void WebPlayerEngine::handleMessage(const QString &message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject body = document.object();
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
