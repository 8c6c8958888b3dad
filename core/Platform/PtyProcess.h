#pragma once
// One child process on a pseudo-terminal: started with an explicit environment, read and
// written through the master side, resized with the window size, ended with every process
// it started in its session. Output and the exit arrive on the thread that owns the object
// (the main thread), output always before the exit.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QList>

#include <functional>
#include <memory>
#include <optional>

class PtyReader;
class QSocketNotifier;
class QTimer;

class PtyProcess : public QObject
{
    Q_OBJECT
public:
    explicit PtyProcess(QObject *parent = nullptr);
    // A child still running is killed with its process group and reaped.
    ~PtyProcess() override;

    // Starts `executable` (looked up in the PATH of `environment` when it has no slash)
    // with `arguments` after argv[0], exactly `environment` ("NAME=value" entries) and
    // `workingDirectory` (the current one when empty). Returns an error text such as
    // "cannot start 'x' in /tmp: No such file or directory" when the program could not
    // be run; nothing on success.
    std::optional<QString> start(const QString &executable, const QStringList &arguments,
                                 const QStringList &environment, const QString &workingDirectory,
                                 int columns, int rows);

    bool isRunning() const { return m_pid > 0 && !m_exited; }
    int pid() const { return m_pid; }
    // The master side's descriptor; -1 before start and after the exit was delivered.
    int masterFd() const { return m_master; }

    // Queues bytes for the child; never blocks. Bytes for a child that is gone are dropped.
    void write(const QByteArray &bytes);
    // Bytes queued by write() that the child's terminal has not taken yet.
    qsizetype pendingWriteBytes() const { return m_writeBuffer.size(); }
    // Sets the terminal's window size (pixel sizes 0); the kernel signals SIGWINCH.
    bool setWindowSize(int columns, int rows);
    // Hangs up and terminates the child and all its descendants (also those that moved to
    // a process group of their own), killing them 2 s later if needed. A descendant that
    // started a session of its own (a daemon, tmux's server) is left running, unless
    // `ownedDaemon` claims it by its command line.
    void terminate();

    // Words of a process's command line; answers whether a descendant that started a
    // session of its own still belongs to this terminal.
    using DaemonClaim = std::function<bool(const QList<QByteArray> &argv)>;
    void setOwnedDaemon(DaemonClaim claim) { m_ownedDaemon = std::move(claim); }

    // A process as /proc shows it: its id and its start time (clock ticks after boot), which
    // together tell it apart from a later process that got the same id.
    struct ProcessStamp
    {
        int pid = 0;
        unsigned long long startTime = 0;
        bool operator==(const ProcessStamp &other) const = default;
    };
    // `root` and every living descendant of it in its session, parents before children;
    // a descendant in another session is left out with its own descendants, unless
    // `claim` takes it. Empty when `root` is gone.
    static QList<ProcessStamp> processTree(int root, const DaemonClaim &claim = {});
    // Signals each listed process that is still the one stamped (not a later process that
    // got its id).
    static void signalEach(const QList<ProcessStamp> &processes, int signal);

    // How long the reader waits for more after bulk output before handing it on; tests
    // make it long to tell a short read that was held from one that was not.
    static void setBulkLingerForTesting(int milliseconds);
    // How long a flood must have stopped before this object's thread reads again; tests
    // make it short to hand reading back and forth often.
    static void setQuietHandBackForTesting(int milliseconds);

Q_SIGNALS:
    void dataReceived(const QByteArray &chunk);
    // The exit code, or nothing when the child was ended by a signal.
    void exited(std::optional<int> exitCode);

private:
    void readAvailable(int maxReads);
    // Reads on this object's thread while the child is not flooding the terminal.
    void readWhileQuiet();
    // The reader thread saw the flood end: what it read is handed on, then this thread reads.
    void takeReadingBack();
    // Hands what the reader thread gathered to the receivers, on this object's thread.
    // False when a receiver deleted this object.
    bool deliverRead();
    // Ends the reader thread and hands on what it had not handed on yet; false when a
    // receiver deleted this object.
    bool stopReader();
    void flushWrites();
    void checkExit();
    void finish(std::optional<int> exitCode);
    void signalGroup(int signal);

    int m_pid = -1;
    int m_master = -1;
    int m_pidfd = -1;
    bool m_exited = false;
    bool m_masterHungUp = false;
    QByteArray m_writeBuffer;
    std::unique_ptr<PtyReader> m_reader;
    // The buffer the reader fills next, kept between chunks so reading allocates nothing.
    QByteArray m_spare;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_exitPoll = nullptr;
    DaemonClaim m_ownedDaemon;
};
