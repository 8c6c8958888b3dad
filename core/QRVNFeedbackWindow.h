#pragma once
// The feedback window with the window's session context attached. This build has no
// feedback window yet: presenting logs that once.

class SessionManager;

class QRVNFeedbackWindow
{
public:
    virtual ~QRVNFeedbackWindow();
    virtual void present(SessionManager *sessionManager);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNFeedbackWindow &shared();
    static void setShared(QRVNFeedbackWindow *replacement);
};
