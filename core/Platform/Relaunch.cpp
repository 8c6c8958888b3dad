/*
 * Stores the path of an executable under a mutex, a later request replacing an earlier one, and
 * starts nothing until execIfRequested swaps the process image for it.
 */
#include "Platform/Relaunch.h"

#include <QFile>

#include <mutex>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
std::mutex g_lock;
std::optional<QString> g_executable;
}

void Relaunch::request(const QString &executable)
{
    std::lock_guard lock(g_lock);
    g_executable = executable;
}

std::optional<QString> Relaunch::requested()
{
    std::lock_guard lock(g_lock);
    return g_executable;
}

void Relaunch::execIfRequested(char **argv)
{
    const std::optional<QString> executable = requested();
    if (!executable)
        return;
    // The first argument points into these bytes, so they have to live until execv, and the
    // message after a failed one prints them too.
    const QByteArray path = QFile::encodeName(*executable);
    std::vector<char *> arguments;
    arguments.push_back(const_cast<char *>(path.constData()));
    for (char **word = argv + 1; *word; ++word)
        arguments.push_back(*word);
    arguments.push_back(nullptr);
    ::execv(path.constData(), arguments.data());
    std::fprintf(stderr, "error: could not start %s: %s\n", path.constData(), std::strerror(errno));
}
