#pragma once
// An exclusive whole-file advisory lock (flock) that the kernel drops when the holding
// process dies. The file carries one line naming the holder, so a process that fails to
// take the lock can say who has it. Held for exactly as long as the instance lives.

#include <QString>

#include <memory>
#include <optional>

class FileLock
{
public:
    // None when the lock is held elsewhere (and `wait` is false) or the file cannot be
    // opened. With `wait`, blocks the calling thread until the holder lets go.
    static std::unique_ptr<FileLock> acquire(const QString &path, const QString &holder, bool wait);
    // The same, telling why there is no lock: `error` is empty when another process holds
    // it, else the system's message for a file that could not be created or opened.
    struct Attempt
    {
        std::unique_ptr<FileLock> lock;
        QString error;
    };
    static Attempt tryAcquire(const QString &path, const QString &holder, bool wait);
    // The last holder's text, trimmed; none for a missing, unreadable, non-UTF-8 or blank
    // file. Neither takes nor tests the lock: meaningful after an acquire has failed.
    static std::optional<QString> holder(const QString &path);

    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    QString path() const { return m_path; }
    int fd() const { return m_fd; }

private:
    FileLock(const QString &path, int fd);

    const QString m_path;
    int m_fd = -1;
};
