#pragma once
// Seconds since the owner last touched keyboard or mouse: the X server's screen-saver
// idle counter under xcb (input to any application counts), else the time since this
// application last received an input event. Main thread.

namespace UserIdleTime {
// Starts noting this application's input events; harmless to call more than once. Needs
// a running QGuiApplication.
void install();
double seconds();
// The X server's answer alone; negative when there is no X server or no extension.
double serverSeconds();
// Seconds since this application's last input event (or since install()).
double applicationSeconds();
}
