#pragma once
// An exclusive flock on a file in the diagnostics folder, taken without waiting. One lock
// per open file description: a second take in the same process fails like one in another
// process. The file names the holder so a person looking at a stuck lock can tell whose
// it is. The kernel drops it when the holder dies.

#include <QString>

#include <memory>

class DiagFileLock
{
public:
    // None when the lock is held elsewhere or the file cannot be opened (a link or FIFO
    // at the path is refused). Creates the folder (0700) and the file (0600).
    static std::unique_ptr<DiagFileLock> acquire(const QString &path, const QString &holder);
    // "pid " and this process's id.
    static QString holderOfThisProcess();

    ~DiagFileLock(); // unlocks and closes, once
    DiagFileLock(const DiagFileLock &) = delete;
    DiagFileLock &operator=(const DiagFileLock &) = delete;

private:
    explicit DiagFileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};
