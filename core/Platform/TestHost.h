#pragma once
// Whether this process is a test run. The test support sets it before anything else;
// code that must refuse real user resources under test (keychain reads, uploads) asks it.

class QUrl;

namespace TestHost {
bool isActive();
void setActive(bool active);

// A plain-http address on this machine ("localhost" or a loopback address), accepted
// only in a test run: tests serve the web services from a loopback server, while a real
// run reaches them over TLS alone.
bool isTestLoopbackURL(const QUrl &url);
}
