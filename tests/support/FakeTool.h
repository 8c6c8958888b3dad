#pragma once
// Fake command-line tools for tests: small shell scripts standing in for an agent tool.

#include <QByteArray>
#include <QString>

namespace FakeTool {
// Writes "#!/bin/sh\n" + body to path (folders made as needed), makes it executable and
// returns path.
QString write(const QString &path, const QByteArray &body);
}
