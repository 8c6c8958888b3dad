#pragma once
// The first-run checklist of what a project window needs installed, made hidden. This
// build has no checklist yet: it logs that once when made and never shows, and what
// would open it is disabled with notBuiltText() as its tooltip.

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

    // An empty view over the window would swallow every click, so it never shows until
    // the checklist exists.
    static constexpr bool isBuilt = false;
    static QString notBuiltText() { return QStringLiteral("The dependency checklist is not in this build yet."); }

    std::function<QRVNQuickWorkspacePanel *()> quickWorkspaceProvider;
    QPushButton *continueButton() const { return m_continueButton; }
    // Checks every dependency again in the background and redraws the list.
    void probeAndRender() {}
    // Shows the checklist over the window with its button titled `buttonTitle`; nothing
    // while it is not built.
    void present(const QString &buttonTitle);

private:
    QPushButton *m_continueButton;
};
