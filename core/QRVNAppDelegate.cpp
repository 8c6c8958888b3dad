#include "QRVNAppDelegate.h"

#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Diagnostics/TerminalTrace.h"
#include "ProductIdentity.h"
#include "QRVNUsageStatusView.h"

#include <QDateTime>
#include <QMainWindow>
#include <QStatusBar>

#include <thread>

QRVNAppDelegate::QRVNAppDelegate() = default;

QRVNAppDelegate::~QRVNAppDelegate()
{
    delete m_window;
}

void QRVNAppDelegate::applicationDidFinishLaunching()
{
    // Old terminal traces go at every launch, off the main thread: the folder may hold
    // many large files.
    std::thread([] { PTYTrace::pruneOldLogs(QDateTime::currentDateTimeUtc(), 3 * 24 * 3600.0); }).detach();

    // Claude sessions report model, context and account limits through their status line.
    ClaudeStatusLineWatcher::shared()->start();

    // Until the project windows exist the application shows one plain window.
    m_window = new QMainWindow;
    m_window->setWindowTitle(ProductIdentity::current().appName);
    m_window->resize(1100, 720);
    // Until the status bar of the project window exists, the meters stand at the bottom.
    m_window->statusBar()->addWidget(new QRVNUsageStatusView, 1);
    m_window->show();
}

QMainWindow *QRVNAppDelegate::mainWindow() const
{
    return m_window.data();
}
