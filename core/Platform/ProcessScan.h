#pragma once
// What the user's running processes carry in their environment, read from /proc: how a
// fresh instance learns which agent sessions still run (their QRVN_SESSION_ID), whichever
// process of ours started them.

#include <QByteArray>
#include <QSet>
#include <QString>

namespace ProcessScan {
// The values of the variable in every process of the current user that can be read.
QSet<QString> environmentValues(const QByteArray &name);
}
