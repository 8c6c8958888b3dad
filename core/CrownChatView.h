#pragma once
// A crowned session shown as a conversation, laid over its terminal by the pane. This
// build has no chat view yet: make() logs that once and gives none, so the pane keeps
// showing the crown's terminal.

#include <QStringList>
#include <QWidget>

class Session;

class CrownChatView : public QWidget
{
    Q_OBJECT
public:
    CrownChatView(Session *session, const QStringList &completionPaths, QWidget *parent = nullptr);
    ~CrownChatView() override;

    // The build's chat view of the session, or none where this build has none.
    static CrownChatView *make(Session *session, const QStringList &completionPaths);

    // The composer: where focus goes while the chat is shown.
    virtual QWidget *input() const { return const_cast<CrownChatView *>(this); }
};
