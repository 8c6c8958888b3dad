#pragma once
// What bwrap's mount namespace cannot close. Abstract unix sockets belong to the network
// namespace, and a worker shares the owner's so that it can reach its model's API: an X
// server's abstract socket (which Xlib tries before the file under /tmp/.X11-unix) or a
// session bus announced as "unix:abstract=" answers a worker that guesses its name,
// private /tmp or not. The kernel's Landlock scope (ABI 6, Linux 6.12) shuts every
// abstract socket made outside a process's domain; bwrap cannot set it, so the first
// program inside the sandbox is ours again: it scopes itself, then becomes the worker's.

#include <QString>
#include <QStringList>

namespace SandboxScope {
// argv[1] of one of our programs started to scope itself and run the rest of argv.
inline constexpr char scopedExecFlag[] = "--sandbox-scoped-exec";

// True when the kernel offers the abstract-socket scope and this program's file can be
// started again from inside a sandbox; probed once.
bool available();
// The files a sandbox must show for this program to start again inside it: the program,
// and the shared library holding this code where it is not linked into the program (a
// test's executable) and may lie under a folder the sandbox hides, such as /tmp.
QStringList files();
// What runs `program` scoped: this program with scopedExecFlag in front of it, or the
// program alone where available() is false.
QStringList command(const QString &program);
}
