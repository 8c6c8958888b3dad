#pragma once
// The pieces of the crown chat's composer: the message field, the usage ring and the
// model and effort picker that opens from the chip. The chat view lays them out and
// answers for them. Main thread.

#include "Agent/Limits/AgentLimits.h"
#include "Agent/Catalog/AgentModelList.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <optional>

class ModelCatalog;
class QMimeData;
class QToolButton;
class QVBoxLayout;
class Session;

// How the message field reaches the chat view that owns it.
class ChatInputDelegate
{
public:
    virtual ~ChatInputDelegate() = default;
    virtual void chatInputSubmit() = 0;
    virtual void chatInputTextDidChange() = 0;
    // The completion menu is open: Return, Tab, Right, Escape, Up and Down act on it.
    virtual bool chatInputCompletionOpen() const = 0;
    virtual void chatInputMoveSelection(int step) = 0;
    virtual void chatInputAcceptCompletion() = 0;
    virtual void chatInputDismissCompletion() = 0;
    // True when the chat took the data as an upload, so the field inserts nothing.
    virtual bool chatInputUpload(const QMimeData *data, bool isPaste) = 0;
};

// The message field: plain text only; Return sends, Shift+Return breaks the line.
class ChatInputTextView : public QTextEdit
{
public:
    static constexpr int kVerticalInset = 5;
    static constexpr int kHorizontalInset = 4;
    static constexpr int kMaxLines = 8;

    explicit ChatInputTextView(QWidget *parent = nullptr);

    ChatInputDelegate *chatDelegate = nullptr;

    // The height that shows the text, from one line up to kMaxLines.
    int fittingHeight() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool m_dropping = false;
};

// The usage ring: the five-hour window outside (else the weekly one), the weekly inside
// when both are known.
class ChatLimitsRingView : public QWidget
{
public:
    struct Arc
    {
        double startDegrees = 90; // counter-clockwise from three o'clock
        double spanDegrees = 360; // negative runs clockwise
        double radius = 0;
        double lineWidth = 0;
        QColor colour;
        bool roundCap = false;
        bool operator==(const Arc &) const = default;
    };

    explicit ChatLimitsRingView(QWidget *parent = nullptr);

    std::optional<AgentLimits> limits;
    std::function<void()> onClick;

    // What a redraw strokes for these limits, in order.
    static QList<Arc> arcs(const std::optional<AgentLimits> &limits);
    static QColor usageColour(double percent, bool stale);

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// The model and effort picker of one chip click: one row per model of the catalog, the
// current one checked, and the efforts as toggles of which at most the session's shows.
class ChatModelPopoverController : public QWidget
{
public:
    ChatModelPopoverController(Session *session, const ModelCatalog &catalog, QWidget *parent = nullptr);

    // Shows the session's model and effort again.
    void reflect();
    void modelClicked(QToolButton *button);
    void effortChanged(int index);

    std::function<void()> onPick;

    QList<QToolButton *> modelButtons() const { return m_modelButtons; }
    QList<QToolButton *> effortButtons() const { return m_effortButtons; }
    QStringList efforts() const { return m_efforts; }
    // The button's title lines and whether it carries the check mark.
    static QString titleFor(const QString &id, const std::optional<ModelCatalogEntry> &entry);
    bool isChecked(const QToolButton *button) const;

private:
    void pickModel(const QString &id);

    QPointer<Session> m_session;
    const ModelCatalog &m_catalog;
    QList<QToolButton *> m_modelButtons;
    QList<ModelCatalogEntry> m_modelEntries;
    QList<QToolButton *> m_effortButtons;
    QStringList m_efforts;
    QVBoxLayout *m_stack;
};
