/*
 * Supplies the two texts the web player runs on: a page that puts the YouTube iframe player behind
 * small yt functions, and a bridge script that gives that page window.yt. Commands enter as calls
 * to those functions; ready, state and error messages leave through post() and the bridge as JSON
 * text.
 */
#include "Player/PlayerPage.h"

#include <QFile>

// The inline script comes before the service's script so that `post` exists when the
// service's script fails to load: with no network that failure is the page's only
// message, and the player shows it as its error line.
QString PlayerPage::html()
{
    // YouTube's script calls onYouTubeIframeAPIReady by name, so it must stay global. Until the
    // player's onReady sets ready, commands do nothing and ytPoll answers zeros. The 160 by 90
    // size equals PlayerEngine::pictureRect().
    return QStringLiteral(
        "<!DOCTYPE html>\n"
        "<html><head><meta charset=\"utf-8\">"
        "<style>html,body{margin:0;background:#000;overflow:hidden}</style></head>\n"
        "<body><div id=\"p\"></div>\n"
        "<script>\n"
        "var player=null,ready=false;\n"
        "function post(m){try{window.yt.postMessage(m);}catch(e){}}\n"
        "function onYouTubeIframeAPIReady(){player=new YT.Player('p',{height:'90',width:'160',"
        "playerVars:{controls:0,disablekb:1,modestbranding:1,rel:0,playsinline:1},"
        "events:{onReady:function(){ready=true;post({type:'ready'});},"
        "onStateChange:function(e){post({type:'state',state:e.data});},"
        "onError:function(e){post({type:'err',msg:'yt-error '+e.data});}}});}\n"
        "function ytLoad(id){if(ready)player.loadVideoById(id);}\n"
        "function ytPlay(){if(ready)player.playVideo();}\n"
        "function ytPause(){if(ready)player.pauseVideo();}\n"
        "function ytSeek(s){if(ready)player.seekTo(s,true);}\n"
        "function ytVol(v){if(ready)player.setVolume(v);}\n"
        "function ytPoll(){if(!ready||!player||!player.getCurrentTime)return JSON.stringify({t:0,d:0});"
        "return JSON.stringify({t:player.getCurrentTime(),d:player.getDuration()});}\n"
        "</script>\n"
        "<script src=\"https://www.youtube.com/iframe_api\" "
        "onerror=\"post({type:'err',msg:'yt-error api'})\"></script>\n"
        "</body></html>\n");
}

QString PlayerPage::bridgeScript()
{
    // Qt's script comes first because it defines the QWebChannel that the appended code
    // constructs.
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString script = channel.open(QIODevice::ReadOnly) ? QString::fromUtf8(channel.readAll()) : QString();
    // The channel connects asynchronously, so messages posted before its callback wait in the
    // queue and then go out in order. The object has to be registered on the channel as "yt".
    script += QStringLiteral(
        "\n(function(){var queue=[],bridge=null;"
        "window.yt={postMessage:function(m){var t=JSON.stringify(m);if(bridge)bridge.post(t);else queue.push(t);}};"
        "new QWebChannel(qt.webChannelTransport,function(c){bridge=c.objects.yt;"
        "queue.forEach(function(t){bridge.post(t);});queue=[];});})();\n");
    return script;
}
