#pragma once
// The rows of a crown's chat: the owner's message bubble with its time and delivery
// line, the crown's answer with Markdown and code boxes, notice lines, one tool call,
// the collapsible tool group of a turn and the turn's footer. Agent text is only ever
// shown as plain text or drawn from parsed runs; no row reads markup. Main thread.

#include "Chat/ChatMarkdown.h"
#include "Chat/ChatMessage.h"
#include "Chat/ChatTurnAssembler.h"
#include "QRVNUsageBar.h"

#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace ChatFonts {
// The system font, or the monospaced system font, at a size in points.
QFont system(double points, QFont::Weight weight = QFont::Normal);
QFont monospaced(double points);
}

// Rows whose relative times the chat's one-minute clock re-renders.
class ChatTimeRefreshing
{
public:
    virtual ~ChatTimeRefreshing() = default;
    virtual void refreshTime(const QDateTime &now) = 0;
};

// A rounded box with a fill and an optional border: code boxes, bubbles, the composer.
class ChatBox : public QWidget
{
public:
    ChatBox(const QColor &fill, double radius, const std::optional<QColor> &border, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    double m_radius;
    std::optional<QColor> m_border;
};

// A crown's prose: the runs of one Markdown block drawn from a text document that is
// filled run by run, never from markup. Web links open on a click; other link targets
// stay text and show their address as a tooltip. Its height follows its width; the text
// can be selected and copied.
class ChatProseView : public QWidget
{
public:
    ChatProseView(const QList<ChatMarkdown::Run> &runs, const QFont &font, const QColor &colour,
                  QWidget *parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QTextDocument *document() const { return m_document.get(); }
    QString selectedText() const;
    // The web address under a point of the view, else empty.
    QString linkAt(const QPoint &point) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;

private:
    int positionAt(const QPoint &point) const;
    QTextCharFormat formatAt(const QPoint &point) const;

    // Lays the document out at `width` unless it already is.
    void layOutAt(int width) const;

    std::unique_ptr<QTextDocument> m_document;
    // Heights by width: layouts ask for a few widths over and over, and a text layout is
    // the dearest thing a row does.
    mutable QHash<int, int> m_heights;
    int m_anchor = -1;
    int m_position = -1;
    QString m_pressedLink;
};

// A label of agent or owner text: plain text, wrapping, selectable, its height following
// its width. Its text is set once, when it is made.
class ChatWrappingLabel : public QLabel
{
public:
    ChatWrappingLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    // A label lays its text out anew on every question; layouts ask for a few widths
    // over and over.
    mutable QHash<int, int> m_heights;
};

namespace ChatRowBuilder {
QLabel *wrappingLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);
QWidget *codeBlock(const QString &code);
QWidget *crownRow(const QString &text);
QWidget *noticeRow(const QString &text);
}

class ChatToolRowView : public QWidget
{
public:
    explicit ChatToolRowView(const ToolCall &call, QWidget *parent = nullptr);
    void toggle();
    bool isExpanded() const { return m_expanded; }
    const ToolCall &call() const { return m_call; }
    QString chevronText() const;
    // The detail code box while expanded.
    QWidget *detailView() const { return m_detail; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    ToolCall m_call;
    QRVNUsageLabel *m_chevron;
    QRVNUsageLabel *m_line;
    QVBoxLayout *m_column;
    QPointer<QWidget> m_detail;
    bool m_expanded = false;
};

class ChatToolGroupRowView : public QWidget
{
public:
    explicit ChatToolGroupRowView(const ChatToolGroup &group, QWidget *parent = nullptr);
    const ChatToolGroup &group() const { return m_group; }
    // Relabels, and while expanded appends rows for the calls new to the group.
    void setGroup(const ChatToolGroup &group);
    void relabel();
    void appendMissingRows();
    void toggle();
    bool isExpanded() const { return m_expanded; }
    QString title() const;
    QString chevronText() const;
    QList<ChatToolRowView *> callRows() const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    ChatToolGroup m_group;
    QRVNUsageLabel *m_chevron;
    QRVNUsageLabel *m_title;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QVBoxLayout *m_outer;
    bool m_expanded = false;
};

class ChatTurnFooterRowView : public QWidget, public ChatTimeRefreshing
{
public:
    explicit ChatTurnFooterRowView(const ChatTurnFooter &footer, QWidget *parent = nullptr);
    const ChatTurnFooter &footer() const { return m_footer; }
    // Takes the newer footer and shows its text for `now`.
    void setFooter(const ChatTurnFooter &footer, const QDateTime &now);
    void refreshTime(const QDateTime &now) override;
    QString text() const { return m_label->text(); }

private:
    ChatTurnFooter m_footer;
    QRVNUsageLabel *m_label;
};

class ChatOwnerRowView : public QWidget, public ChatTimeRefreshing
{
public:
    ChatOwnerRowView(const QString &text, const std::optional<QDateTime> &timestamp, QWidget *parent = nullptr);

    bool isQueued() const { return m_queued; }
    void setQueued(bool queued);
    bool isUndelivered() const { return m_undelivered; }
    void setUndelivered(bool undelivered);
    std::function<void()> onResend;

    void refreshTime(const QDateTime &now) override;

    QString bodyText() const { return m_body->text(); }
    QString timeText() const { return m_time->text(); }
    bool hasTimeLabel() const { return !m_time->isHidden(); }
    bool isDeliveryLineShown() const { return !m_deliveryLine->isHidden(); }
    QString deliveryText() const { return m_delivery->text(); }
    bool isResendShown() const;
    QPushButton *resendButton() const { return m_resend; }
    int bubbleWidth() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyDeliveryLine();
    void fitBubble();

    QWidget *m_bubble;
    QLabel *m_body;
    QRVNUsageLabel *m_time;
    QWidget *m_deliveryLine;
    QRVNUsageLabel *m_delivery;
    QPushButton *m_resend;
    QVBoxLayout *m_layout;
    std::optional<QDateTime> m_timestamp;
    bool m_queued = false;
    bool m_undelivered = false;
};
