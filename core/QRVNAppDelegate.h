#pragma once
// The windowed application's delegate: everything that happens at launch starts from
// applicationDidFinishLaunching(), which main schedules once the event loop runs.

#include <QObject>
#include <QPointer>

class QMainWindow;

class QRVNAppDelegate : public QObject
{
    Q_OBJECT
public:
    QRVNAppDelegate();
    ~QRVNAppDelegate() override;

    void applicationDidFinishLaunching();
    QMainWindow *mainWindow() const;

private:
    QPointer<QMainWindow> m_window;
};
