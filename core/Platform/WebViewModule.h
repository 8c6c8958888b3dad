#pragma once
// What the web view module offers (Qt's web engine): a page view whose page may post
// messages to us through a bridge object named "yt" on a web channel. Header only,
// shared with the module, which links against Qt alone.

#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>

class QWidget;

namespace WebViewModule {
struct ViewEvents
{
    std::function<void(bool ok)> loadFinished;
    std::function<void(const QString &message)> message; // what the page posted, as given
};

class View
{
public:
    virtual ~View() = default;
    virtual QWidget *widget() = 0;
    virtual void load(const QUrl &url) = 0;
    virtual void stop() = 0;
    virtual void runJavaScript(const QString &script, std::function<void(const QVariant &result)> result) = 0;
};

// A view in `host` that plays media without a user's gesture; `bridgeScript` runs in the
// page's own frame (never a sub-frame) when each document is created.
using MakeView = View *(*)(QWidget *host, const QString &bridgeScript, const ViewEvents &events);
inline constexpr const char *makeViewSymbol = "qrvn_webview_make_view";
}
