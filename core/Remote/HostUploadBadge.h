#pragma once
// The small label over a mirrored terminal that shows an upload's progress or failure;
// hidden until shown, and again after a success or a timed hide.

#include <QLabel>

#include <optional>

class QTimer;

class HostUploadBadge : public QLabel
{
    Q_OBJECT
public:
    explicit HostUploadBadge(QWidget *parent = nullptr);

    // Cancels a pending hide, shows the text (red for an error) and, with a time, hides
    // the badge that many seconds later.
    void show(const QString &text, bool error, std::optional<double> autoHideSeconds);
    // Hides it now; a pending hide is dropped.
    void cancelAndHide();
    bool isHidePending() const;
    bool isError() const { return m_error; }
    using QLabel::show;

protected:
    // Long texts lose their middle, not their percentage.
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer *m_hideWork = nullptr;
    bool m_error = false;
};
