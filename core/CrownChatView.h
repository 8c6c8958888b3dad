#pragma once
// A crowned session shown as a conversation, laid over its terminal by the pane: the
// transcript's rows (owner messages, crown answers, notices, one tool group and one
// footer per turn) that follow the bottom while the owner has not scrolled away, and
// under them the composer box with the session's state.

#include "Chat/ChatMessage.h"
#include "Chat/ChatTurnAssembler.h"
#include "ChatRows.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

class ChatEventFeed;
class FlippedStack;
class QLabel;
class QScrollArea;
class QTimer;
class Session;
struct Notification;

class CrownChatView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRowLimit = 600;
    static constexpr int kFollowSlack = 24;

    // `feed` replaces the feed the session would get (tests); the view owns it.
    CrownChatView(Session *session, const QStringList &completionPaths, QWidget *parent = nullptr,
                  ChatEventFeed *feed = nullptr);
    ~CrownChatView() override;

    static CrownChatView *make(Session *session, const QStringList &completionPaths);

    // The composer: where focus goes while the chat is shown.
    virtual QWidget *input() const { return const_cast<CrownChatView *>(this); }

    // The feed's callbacks.
    void apply(const QList<ChatFeedEvent> &events);
    void clearRows();

    void refreshTimes();
    void refreshState();

    QList<QWidget *> rows() const;
    bool followsBottom() const { return m_followsBottom; }
    ChatToolGroupRowView *currentGroupRow() const { return m_currentGroupRow; }
    ChatTurnFooterRowView *currentFooterRow() const { return m_currentFooterRow; }
    QScrollArea *scrollView() const { return m_scrollView; }
    QString stateText() const;
    QColor stateDotColour() const;

private:
    void append(QWidget *row);
    void trimRows();
    void scrollToBottom();
    void feedDidScroll();
    bool isOurs(const Notification &notification) const;
    void observe();

    QPointer<Session> m_session;
    QStringList m_completionPaths;
    ChatEventFeed *m_feed;
    ChatTurnAssembler m_assembler;
    QPointer<ChatToolGroupRowView> m_currentGroupRow;
    QPointer<ChatTurnFooterRowView> m_currentFooterRow;
    QScrollArea *m_scrollView;
    QWidget *m_document;
    FlippedStack *m_rowStack;
    QWidget *m_composer;
    QWidget *m_stateDot;
    QLabel *m_stateLabel;
    QLabel *m_hintLabel;
    QTimer *m_clock;
    bool m_followsBottom = true;
    bool m_scrollQueued = false;
};
