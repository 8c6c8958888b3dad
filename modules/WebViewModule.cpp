// Qt's web engine behind the web view module's interface: the player page's view, its
// channel and the bridge the page posts through.

#include "Platform/WebViewModule.h"

#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {
// The page's "yt" object: each message as the page wrote it.
class Bridge : public QObject
{
    Q_OBJECT
public:
    // post() calls this function without testing it, so the caller has to pass a non-empty one.
    explicit Bridge(std::function<void(const QString &)> message) : m_message(std::move(message)) {}
    Q_INVOKABLE void post(const QString &message) { m_message(message); }

private:
    std::function<void(const QString &)> m_message;
};

class View final : public WebViewModule::View
{
public:
    View(QWidget *host, const QString &bridgeScript, const WebViewModule::ViewEvents &events)
        : m_view(new QWebEngineView(host))
        , m_bridge(events.message)
    {
        m_view->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        // The name is what the page's script looks the object up by, so it has to match the bridge
        // script.
        m_channel.registerObject(QStringLiteral("yt"), &m_bridge);
        m_view->page()->setWebChannel(&m_channel);
        QWebEngineScript bridge;
        bridge.setName(QStringLiteral("qrvn-player-bridge"));
        bridge.setSourceCode(bridgeScript);
        // At document creation the script runs before the page's own scripts, and in the main
        // world they can see what it defines.
        bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
        bridge.setWorldId(QWebEngineScript::MainWorld);
        bridge.setRunsOnSubFrames(false);
        m_view->page()->scripts().insert(bridge);
        // The view is also the context object, so the connection ends when the view is destroyed.
        QObject::connect(m_view, &QWebEngineView::loadFinished, m_view, events.loadFinished);
    }

    // The QPointer turns null if the host has already deleted the view, and deleting null does
    // nothing. Otherwise the view and its page go here, before the channel and bridge members that
    // the page uses.
    ~View() override { delete m_view; }

    QWidget *widget() override { return m_view; }
    void load(const QUrl &url) override { m_view->load(url); }
    void stop() override { m_view->stop(); }
    void runJavaScript(const QString &script, std::function<void(const QVariant &)> result) override
    {
        // Calling an empty std::function throws, so without a result function the script runs with
        // no callback.
        if (result)
            m_view->page()->runJavaScript(script, [result = std::move(result)](const QVariant &value) { result(value); });
        else
            m_view->page()->runJavaScript(script);
    }

private:
    QPointer<QWebEngineView> m_view; // a child of the host, which may go first
    QWebChannel m_channel;
    Bridge m_bridge;
};
}

// C linkage keeps the symbol's name unmangled and default visibility exports it, so it can be
// found by name at run time. Nothing here keeps the new object: deleting it is up to the caller.
extern "C" __attribute__((visibility("default"))) WebViewModule::View *
qrvn_webview_make_view(QWidget *host, const QString &bridgeScript, const WebViewModule::ViewEvents &events)
{
    return new View(host, bridgeScript, events);
}

#include "WebViewModule.moc"
