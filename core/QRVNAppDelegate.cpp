#include "QRVNAppDelegate.h"

#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Diagnostics/TerminalTrace.h"
#include "LaunchHousekeeping.h"
#include "NotificationManager.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "QRVNUsageStatusView.h"
#include "QRVNWindowController.h"
#include "Theme.h"
#include "VoiceManager.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QStatusBar>

QRVNAppDelegate::QRVNAppDelegate() = default;

QRVNAppDelegate::~QRVNAppDelegate()
{
    delete m_window;
}

void QRVNAppDelegate::applicationDidFinishLaunching()
{
    LaunchHousekeeping::start();

    NotificationManager::shared().requestAuthorization();
    // The crowns' bridges reach the application here; the socket goes with the process.
    OrchestrationServer::shared().start();
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { OrchestrationServer::shared().stop(); });
    // Workers' turn ends; markers left from before this launch wait for the restores.
    OrchEventsWatcher::shared()->start();

    // Notices and crowns find their sessions through the open project windows.
    QRVNWindowController::installWindowSources();
    // Closing a window saves its own tabs; quitting saves those of every window still open.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { QRVNWindowController::saveAllSessions(); });

    // Dictation: loads the speech model and looks for a microphone, and logs both.
    VoiceManager::shared().requestAuthorization();

    // Claude sessions report model, context and account limits through their status line.
    ClaudeStatusLineWatcher::shared()->start();

    // Until the project windows exist the application shows one plain window.
    m_window = new QMainWindow;
    m_window->setWindowTitle(ProductIdentity::current().appName);
    m_window->resize(1100, 720);
    // Until the status bar of the project window exists, the meters stand at the bottom.
    // The meters draw light text for the project window's dark bar; on the default light
    // palette they could not be read.
    QStatusBar *bar = m_window->statusBar();
    QPalette dark = bar->palette();
    dark.setColor(QPalette::Window, Theme::bg());
    bar->setPalette(dark);
    bar->setAutoFillBackground(true);
    bar->addWidget(new QRVNUsageStatusView, 1);
    m_window->show();

    if (const std::optional<QString> notice = LaunchHousekeeping::takeSettingsDamageNotice(UserDefaults::standard())) {
        auto *box = new QMessageBox(QMessageBox::Warning, ProductIdentity::current().appName, *notice,
                                    QMessageBox::Ok, m_window);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

QMainWindow *QRVNAppDelegate::mainWindow() const
{
    return m_window.data();
}
