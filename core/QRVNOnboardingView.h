#pragma once
// The first-run checklist of what a project window needs installed, made hidden. This
// build has no checklist yet: it logs that once when made and shows nothing.

#include <QWidget>

#include <functional>

class QPushButton;
class QRVNQuickWorkspacePanel;

class QRVNOnboardingView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNOnboardingView(QWidget *parent = nullptr);
    ~QRVNOnboardingView() override;

    std::function<QRVNQuickWorkspacePanel *()> quickWorkspaceProvider;
    QPushButton *continueButton() const { return m_continueButton; }
    // Checks every dependency again in the background and redraws the list.
    void probeAndRender() {}

private:
    QPushButton *m_continueButton;
};
