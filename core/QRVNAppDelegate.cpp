#include "QRVNAppDelegate.h"

#include "Diagnostics/TerminalTrace.h"
#include "ProductIdentity.h"
#include "VoiceManager.h"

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

    // Dictation: loads the speech model and looks for a microphone, and logs both.
    VoiceManager::shared().requestAuthorization();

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
