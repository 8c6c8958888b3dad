#pragma once
// The floating card at the bottom right of a project window that follows a crown
// restart: a spinner and a status line while the crown winds down, then the handoff
// brief with its problems and the owner's two choices. The restart coordinator sets all
// its content; the panel lays out, shows, hides and forwards its buttons.

#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QPushButton;
class QRVNClampedLabel;

class QRVNRestartCrownPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int panelWidth = 460;
    static constexpr int waitingHeight = 116;
    static constexpr int reviewHeight = 440;
    static constexpr int briefReviewHeight = 260;

    struct Review
    {
        QString status;
        QString issues;
        QString brief;
        QString primaryTitle;
        std::function<void()> onPrimary;
        std::function<void()> onCancel;
    };

    explicit QRVNRestartCrownPanel(QWidget *parent = nullptr);
    ~QRVNRestartCrownPanel() override;

    void presentWaiting(const QString &status, std::function<void()> onCancel);
    void presentReview(const Review &review);
    // While waiting: progress and the stall text replace the status in place.
    void setStatus(const QString &status);
    // Spinner stopped, hidden, both callbacks cleared.
    void dismiss();
    // The update coordinator holds a ready update while this is true.
    bool isVisibleForUpdates() const { return !isHidden(); }

    void primaryClicked();
    void cancelClicked();

    QRVNClampedLabel *statusLabel() const { return m_statusLabel; }
    QRVNClampedLabel *issuesLabel() const { return m_issuesLabel; }
    QPlainTextEdit *briefView() const { return m_briefView; }
    QPushButton *primaryButton() const { return m_primaryBtn; }
    QPushButton *cancelButton() const { return m_cancelBtn; }
    bool isSpinning() const;
    int briefHeight() const { return m_briefHeight; }

    QSize sizeHint() const override;

private:
    void setPanelHeight(int height);
    void bringToFront();

    QWidget *m_chrome = nullptr;
    QWidget *m_titleLabel = nullptr;
    QRVNClampedLabel *m_statusLabel = nullptr;
    QWidget *m_spinner = nullptr;
    QRVNClampedLabel *m_issuesLabel = nullptr;
    QPlainTextEdit *m_briefView = nullptr;
    QPushButton *m_primaryBtn = nullptr;
    QPushButton *m_cancelBtn = nullptr;
    int m_height = waitingHeight;
    int m_briefHeight = 0;
    std::function<void()> m_onPrimary;
    std::function<void()> m_onCancel;
};
