#pragma once
// The "Crown a Session" card over a project window: start the crown fresh or continue one
// of the project's past crown conversations, or delete one with its transcript. Driven by
// the keyboard and the mouse; answers once per presentation and starts nothing itself.

#include "CrownSessionFlow.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class CrownSessionJournal;
class FlippedStack;
class PickerBackdropView;
class PickerCardView;
class PickerRowView;
class QLabel;
class QScrollArea;

class CrownSessionPickerOverlay : public QWidget
{
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<CrownSessionPickerChoice>)>;

    explicit CrownSessionPickerOverlay(QWidget *parent = nullptr);
    ~CrownSessionPickerOverlay() override;

    // Replaces whatever is shown; a completion still pending is destroyed uncalled.
    void present(const QList<CrownSessionEntry> &entries, const QSet<QString> &openSessionIDs,
                 const QSet<QString> &liveSessionIDs, const QString &historyDir, bool allowsDelete,
                 Completion completion);
    void render();
    void activate(int index);
    void requestDelete(const CrownSessionEntry &entry);
    void requestDeleteSelected();
    // Hides the picker, gives the focus back, then answers (none: cancelled).
    void finish(const std::optional<CrownSessionPickerChoice> &choice);

    // "5 min ago  ·  1.2 MB  ·  40+ messages"
    static QString subtitle(const CrownSessionEntry &entry, const QDateTime &now = QDateTime::currentDateTimeUtc());
    // Our short English relative time: "12 sec ago", "5 min ago", "3 hr ago", "in 2 days".
    static QString relativeTime(const QDateTime &when, const QDateTime &now);

    QList<CrownSessionEntry> entries; // newest first, as the caller passes them
    QSet<QString> openSessionIDs;     // open in a tab of this window
    QSet<QString> liveSessionIDs;     // running anywhere, as the agent reports
    QString historyDir;
    bool allowsDelete = true;
    bool showingAll = false;
    int selectedIndex = 0;
    QPointer<QWidget> previousResponder;
    Completion completion;

    // The alerts by default; tests and callers may answer in their place.
    std::function<bool(const CrownSessionEntry &)> confirmDelete;
    std::function<void()> explainCannotDeleteOpenConversation;
    std::function<void()> explainConversationIsRunning;
    // Fixed at creation: the transcript root and the journal a deletion touches.
    QString projectsRootForDeletion;
    std::unique_ptr<CrownSessionJournal> journalForDeletion;

    // The row views last built, one per row in display order (the separator is none).
    const QList<PickerRowView *> &rowViews() const { return m_rowViews; }
    QWidget *backdrop() const;
    QWidget *card() const;

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Row
    {
        enum class Kind { newConversation, entry, showMore };
        Kind kind = Kind::newConversation;
        CrownSessionEntry entry;
        int remaining = 0;
    };

    void buildLayout();
    QList<Row> buildRows() const;
    PickerRowView *makeRowView(const Row &row, int index);
    void updateSelectionHighlight(bool scrollIntoView);
    void hover(int index);
    void moveSelection(int delta);
    bool isOpen(const CrownSessionEntry &entry) const;
    bool isRunning(const CrownSessionEntry &entry) const;
    bool removeTranscript(const CrownSessionEntry &entry) const;

    PickerBackdropView *m_backdrop = nullptr;
    PickerCardView *m_card = nullptr;
    QWidget *m_header = nullptr;
    FlippedStack *m_stack = nullptr;
    QScrollArea *m_scroll = nullptr;
    QList<Row> m_rows;
    QList<PickerRowView *> m_rowViews;
};
