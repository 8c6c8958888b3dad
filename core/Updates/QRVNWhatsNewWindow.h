#pragma once
// The what's-new window: release notes as plain text, and the highest build shown
// remembered so the same notes are not offered again.

#include "Updates/WhatsNewFeed.h"

#include <QPointer>

class QPlainTextEdit;
class QWidget;

class QRVNWhatsNewWindow
{
public:
    static constexpr const char *lastSeenBuildKey = "Quorvane.whatsNew.lastSeenBuild";

    virtual ~QRVNWhatsNewWindow();
    virtual void present(const QList<ReleaseNote> &notes);

    // The window once presented; none before (or after it was closed).
    QWidget *window() const;
    // The text the window shows for the notes: version, date and the notes without markup.
    static QString plainText(const QList<ReleaseNote> &notes);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNWhatsNewWindow &shared();
    static void setShared(QRVNWhatsNewWindow *replacement);

private:
    QPointer<QWidget> m_window;
    QPointer<QPlainTextEdit> m_text;
};
