#pragma once
// The temporary HOME every test process runs in: set before anything reads a per-user
// path, removed when the process ends. Tests never see the real user's files.

#include <QString>

namespace TestHome {
// The temporary home folder of this test process.
QString path();
// A fresh, empty folder inside the temporary home, for one test's files.
QString makeDir(const QString &name);
// A tmux socket folder (TMUX_TMPDIR) inside `home`, made if missing. A host or shell
// started with a plain PATH leaves out the test's own tmux and would take the machine's
// default server, shared with every test running meanwhile: one that ends that server
// ends the others' shells. Kept in the home, so a host started again there finds its
// shells' sessions.
QString tmuxFolder(const QString &home);
}
