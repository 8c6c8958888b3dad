#pragma once
// Opens web pages and files with the desktop's handlers and shows a file in the file
// manager. Only http, https and file URLs are opened. Tests replace the shared opener
// with a recording one.

#include <QString>

#include <functional>

class QUrl;

class UrlOpener
{
public:
    virtual ~UrlOpener();
    // False for another scheme or when no handler could be started. A desktop without a
    // browser still starts xdg-open, which then gives up: `failedLater` hears of that, so
    // the caller can give the owner the address instead of nothing.
    virtual bool open(const QUrl &url, const std::function<void()> &failedLater = {});
    // Shows the file or folder selected in the file manager
    // (org.freedesktop.FileManager1.ShowItems), else opens its parent folder.
    virtual bool reveal(const QString &path);

    static bool isOpenable(const QUrl &url);
    static UrlOpener &shared();
    static void setShared(UrlOpener *replacement);
};
