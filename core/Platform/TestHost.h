#pragma once
// Whether this process is a test run. The test support sets it before anything else;
// code that must refuse real user resources under test (keychain reads, uploads) asks it.

namespace TestHost {
bool isActive();
void setActive(bool active);
}
