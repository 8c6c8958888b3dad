#pragma once
// The what's-new window: release notes as plain text under a heading per build, and the
// highest build shown remembered (never lowered) so the same notes are not offered again.
// The feed's HTML is turned into text by WhatsNewFeed::plainText, never rendered.

#include "Updates/WhatsNewFeed.h"

#include <QPointer>

class QTextEdit;
class QWidget;

class QRVNWhatsNewWindow
{
public:
    static constexpr const char *lastSeenBuildKey = "Quorvane.whatsNew.lastSeenBuild";

    virtual ~QRVNWhatsNewWindow();
    // Replaces the window's text with the notes, records them as seen and brings the
    // window to the front, centred.
    virtual void present(const QList<ReleaseNote> &notes);

    // The window once presented; none before (or after it was closed).
    QWidget *window() const;
    QTextEdit *textView() const;
    // "v" + version + " — " + date.
    static QString heading(const ReleaseNote &note);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNWhatsNewWindow &shared();
    static void setShared(QRVNWhatsNewWindow *replacement);

private:
    void makeWindow();

    QPointer<QWidget> m_window;
    QPointer<QTextEdit> m_text;
};
