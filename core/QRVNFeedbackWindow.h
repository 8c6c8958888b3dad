#pragma once
// The one window in which the owner writes feedback, sees the project window's context
// that goes with it, and sends both to the web service. Reused at every opening.

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class SessionManager;

class QRVNFeedbackWindow : public QWidget
{
    Q_OBJECT
public:
    static QRVNFeedbackWindow &shared();

    // Fills the context from this project window and shows the window. Main thread.
    void present(SessionManager *sessionManager);

    void toggleContext();
    void sendClicked();
    void cancelClicked();

    QPlainTextEdit *messageView = nullptr;
    QPlainTextEdit *contextView = nullptr;
    QCheckBox *includeContext = nullptr;
    QPushButton *sendButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QLabel *statusLabel = nullptr;
    QString snapshotText;

private:
    QRVNFeedbackWindow();
    void buildUI();

    // Counts the openings: the answer to a send belongs to the opening that sent it.
    quint64 m_opening = 0;
};
