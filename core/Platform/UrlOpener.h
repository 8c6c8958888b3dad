#pragma once
// Opens web pages and files with the desktop's handlers and shows a file in the file
// manager. Only http, https and file URLs are opened. Tests replace the shared opener
// with a recording one.

#include <QString>

class QUrl;

class UrlOpener
{
public:
    virtual ~UrlOpener();
    // False for another scheme or when no handler took the URL.
    virtual bool open(const QUrl &url);
    // Shows the file or folder selected in the file manager
    // (org.freedesktop.FileManager1.ShowItems), else opens its parent folder.
    virtual bool reveal(const QString &path);

    static bool isOpenable(const QUrl &url);
    static UrlOpener &shared();
    static void setShared(UrlOpener *replacement);
};
