#include "QRVNAppDelegate.h"

#include "ProductIdentity.h"

#include <QMainWindow>

QRVNAppDelegate::QRVNAppDelegate() = default;

QRVNAppDelegate::~QRVNAppDelegate()
{
    delete m_window;
}

void QRVNAppDelegate::applicationDidFinishLaunching()
{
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
