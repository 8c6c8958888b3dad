#pragma once
// The temporary HOME every test process runs in: set before anything reads a per-user
// path, removed when the process ends. Tests never see the real user's files.

#include <QString>

namespace TestHome {
// The temporary home folder of this test process.
QString path();
// A fresh, empty folder inside the temporary home, for one test's files.
QString makeDir(const QString &name);
}
