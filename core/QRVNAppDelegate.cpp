#include "QRVNAppDelegate.h"

#include "Diagnostics/TerminalTrace.h"
#include "NotificationManager.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "ProductIdentity.h"

#include <QDateTime>
#include <QMainWindow>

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

    NotificationManager::shared().requestAuthorization();
    // Workers' turn ends; markers left from before this launch wait for the restores.
    OrchEventsWatcher::shared()->start();

    // Until the project windows exist the application shows one plain window.
    m_window = new QMainWindow;
    m_window->setWindowTitle(ProductIdentity::current().appName);
    m_window->resize(1100, 720);
    m_window->show();
}

QMainWindow *QRVNAppDelegate::mainWindow() const
{
    return m_window.data();
}
