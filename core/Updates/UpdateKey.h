#pragma once
// The Ed25519 public key this build trusts for its updates: the one given when the build
// was configured, or, in a test run only, one the test made.

#include <QByteArray>

namespace UpdateKey {
// 32 raw bytes, or empty when the build carries no key.
QByteArray current();
// The configured key as text (base64), empty when none.
QByteArray configured();
// Taken only in a test run; an empty key restores the configured one.
bool setForTesting(const QByteArray &rawKey);
}
