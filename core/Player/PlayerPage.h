#pragma once
// The one HTML document the hidden web view shows: the video service's IFrame player,
// driven by six small script functions and answering through the "yt" bridge with
// "ready", "state" and "err" messages.

#include <QString>

namespace PlayerPage {
QString html();
// The script put into the page before its own: it connects the web channel and gives
// the page its "yt" handler, which keeps messages until the channel is up.
QString bridgeScript();
}
