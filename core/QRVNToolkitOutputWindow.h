#pragma once
// The one small window of the application where toolkit commands run: a status line
// ("Running…", then done or failed with the exit status), the command's text and its
// output. Every run of every project window reuses it; a newer run supersedes the
// older one, whose late completion changes nothing.

#include "ToolkitManager.h"

#include <QPointer>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QWidget;

class QRVNToolkitOutputWindow
{
public:
    QRVNToolkitOutputWindow();
    ~QRVNToolkitOutputWindow();
    QRVNToolkitOutputWindow(const QRVNToolkitOutputWindow &) = delete;
    QRVNToolkitOutputWindow &operator=(const QRVNToolkitOutputWindow &) = delete;

    static QRVNToolkitOutputWindow &shared();

    // A command from a project's own toolkit file runs only after the owner approved it
    // once; a refusal leaves the window as it was.
    void run(const ToolkitManager::ToolkitCommand &command, ToolkitManager &manager,
             const std::optional<QString> &dir);

    QWidget *window() const { return m_window; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QLabel *cmdLabel() const { return m_cmdLabel; }
    QPlainTextEdit *textView() const { return m_textView; }

    // Output with a longer line is wrapped anywhere, not at word boundaries.
    static constexpr qsizetype kWordWrappedLineLength = 10000;

private:
    void buildUI();
    void finish(quint64 generation, const QString &output, qint32 status);

    QPointer<QWidget> m_window;
    QLabel *m_statusLabel = nullptr;
    QLabel *m_cmdLabel = nullptr;
    QPlainTextEdit *m_textView = nullptr;
    quint64 m_generation = 0;
    std::shared_ptr<bool> m_alive;
};
