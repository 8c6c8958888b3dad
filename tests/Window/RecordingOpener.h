#pragma once
// Stands in for the desktop's URL opener while it lives: records every page it is asked
// to open and opens none.

#include "Platform/UrlOpener.h"

#include <QList>
#include <QUrl>

class RecordingOpener : public UrlOpener
{
public:
    QList<QUrl> opened;
    RecordingOpener() { UrlOpener::setShared(this); }
    ~RecordingOpener() override { UrlOpener::setShared(nullptr); }
    bool open(const QUrl &url, const std::function<void()> &) override
    {
        opened << url;
        return true;
    }
};
