#pragma once
// A crowned session shown as a conversation, laid over its terminal by the pane: the
// transcript's rows (owner messages, crown answers, notices, one tool group and one
// footer per turn) that follow the bottom while the owner has not scrolled away, and
// under them the composer: the message field, the model chip, the state, Compact, the
// usage ring, attach, dictation and send. What the owner sends shows at once as a faint
// row that tracks its delivery until the transcript echoes it.

#include "Chat/ChatCompletionController.h"
#include "Chat/ChatMessage.h"
#include "Chat/ChatPendingEcho.h"
#include "Chat/ChatTurnAssembler.h"
#include "ChatComposer.h"
#include "ChatRows.h"
#include "QRVNUsagePopoverController.h"
#include "Remote/HostUpload.h"
#include "Remote/HostUploadSource.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class ChatCompletionMenuView;
class ChatEventFeed;
class FlippedStack;
class HostProjectLink;
class ModelCatalog;
class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;
class Session;
class VoiceManager;
struct Notification;

class CrownChatView : public QWidget, public ChatInputDelegate
{
    Q_OBJECT
public:
    static constexpr int kRowLimit = 600;
    static constexpr int kFollowSlack = 24;
    static constexpr double kDeliveryTimeoutSeconds = 20;
    static constexpr int kDeliveryCheckDelayMs = 20100;
    static constexpr double kPendingAlpha = 0.45;
    static constexpr int kUploadErrorMs = 6000;
    static constexpr int kInitialInputHeight = 34;

    using Clock = std::function<QDateTime()>;
    // Runs the work on the main thread after the delay, unless the view is gone by then.
    using Scheduler = std::function<void(int ms, std::function<void()> work)>;
    enum class UploadInsertion { paths, mentions };

    static constexpr int kHostFileSearchDelayMs = 120;
    static constexpr int kHostFileSearchLimit = 50;
    static constexpr int kCompletionMenuGap = 6;

    // `feed` replaces the feed the session would get (tests); the view owns it. Without
    // completion paths the slash list reads the usual folders, and a host session's lists
    // come from its host; with them every list opened is read here.
    CrownChatView(Session *session, const std::optional<ChatCompletionPaths> &completionPaths,
                  QWidget *parent = nullptr, ChatEventFeed *feed = nullptr);
    ~CrownChatView() override;

    static CrownChatView *make(Session *session, const std::optional<ChatCompletionPaths> &completionPaths);

    // The composer's field: where focus goes while the chat is shown.
    virtual QWidget *input() const { return m_input; }
    ChatInputTextView *inputView() const { return m_input; }

    // Tests stand in their own time, delayed work and dictation.
    void setClock(Clock clock) { m_now = std::move(clock); }
    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }
    void setVoiceManager(VoiceManager *voice);
    // The host search delay; the view owns the timer and restarts it for each new query.
    void setHostFileSearchTimer(QTimer *timer);
    QTimer *hostFileSearchTimer() const { return m_hostFileSearchTimer; }

    // The feed's callbacks.
    void apply(const QList<ChatFeedEvent> &events);
    void clearRows();

    void refreshTimes();
    void refreshState();

    // Sending and delivery.
    void submit();
    void resend(qint64 id);
    void compactClicked();
    void sendClicked() { submit(); }
    void checkDelivery(const QDateTime &now);

    // The controls.
    void modelChipClicked();
    void limitsClicked();
    void attachClicked();
    void micClicked();
    void refreshComposerChrome();
    void insertIntoInput(const QString &text);
    void uploadToHost(const QList<HostUploadSource> &sources, UploadInsertion insertAs);
    void showUploadStatus(const std::optional<QString> &text, bool error, std::optional<int> forMs);
    std::optional<QString> currentProjectDir() const;
    std::optional<QString> hostSessionDir() const;

    // Completion: loads the list of the kind that opened, here or from the host.
    void reloadCompletionSource(ChatCompletionTrigger::Kind kind);
    void reloadHostCompletionSource(ChatCompletionTrigger::Kind kind, HostProjectLink *link);
    // Searches the host's files for the query after the delay (at once for 0 or less),
    // unless that query was the last one searched.
    void scheduleHostFileSearch(const QString &query, int delayMs);
    void runHostFileSearch(const QString &query);
    void acceptCompletion();
    const ChatCompletionController &completionController() const { return m_completionController; }
    ChatCompletionMenuView *completionMenu() const { return m_completionMenu; }
    std::optional<QString> hostFileQuery() const { return m_hostFileQuery; }

    // ChatInputDelegate
    void chatInputSubmit() override { submit(); }
    void chatInputTextDidChange() override;
    bool chatInputCompletionOpen() const override;
    void chatInputMoveSelection(int step) override;
    void chatInputAcceptCompletion() override;
    void chatInputDismissCompletion() override;
    bool chatInputUpload(const QMimeData *data, bool isPaste) override;

    QList<QWidget *> rows() const;
    bool followsBottom() const { return m_followsBottom; }
    ChatToolGroupRowView *currentGroupRow() const { return m_currentGroupRow; }
    ChatTurnFooterRowView *currentFooterRow() const { return m_currentFooterRow; }
    QScrollArea *scrollView() const { return m_scrollView; }
    QString stateText() const;
    QColor stateDotColour() const;
    QColor stateTextColour() const;
    const ChatPendingEcho &pendingEcho() const { return m_pendingEcho; }
    QList<ChatOwnerRowView *> pendingRows() const;
    QLabel *placeholder() const { return m_placeholder; }
    QToolButton *modelChip() const { return m_modelChip; }
    ChatLimitsRingView *limitsRing() const { return m_limitsRing; }
    QToolButton *compactButton() const { return m_compactButton; }
    QToolButton *attachButton() const { return m_attachButton; }
    QToolButton *micButton() const { return m_micButton; }
    QToolButton *sendButton() const { return m_sendButton; }
    QRVNUsagePopover *modelPopover() const { return m_modelPopover; }
    QRVNUsagePopover *usagePopover() const { return m_usagePopover; }
    ChatModelPopoverController *modelPopoverController() const { return m_modelController; }
    bool micOwnsDictation() const { return m_micOwnsDictation; }
    bool isUploading() const { return m_uploadRunning; }
    QString micSymbol() const { return m_micSymbol; }
    int inputHeight() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void append(QWidget *row);
    void trimRows();
    void scrollToBottom();
    void feedDidScroll();
    bool isOurs(const Notification &notification) const;
    void observe();
    bool agentBusy() const;
    QDateTime now() const { return m_now(); }
    void buildComposer();
    void updateSendButton();
    void updatePlaceholder();
    void updateInputHeight();
    void refreshMic();
    // After every change of the text: what the controller makes of it, drawn and acted on.
    void updateCompletionMenu();
    void redrawCompletionMenu();
    void placeCompletionMenu();
    ChatCompletionPaths usualCompletionPaths() const;
    // Starts a load of one list: the returned function applies its result, unless the
    // view is gone or a newer load of the same kind started by then.
    using ListApplier = std::function<void(const QList<ChatCompletionItem> &)>;
    ListApplier newListLoad(quint64 CrownChatView::*generation,
                            void (ChatCompletionController::*set)(const QList<ChatCompletionItem> &));
    // Reads on the global pool; applies on the main thread.
    static void loadInBackground(std::function<QList<ChatCompletionItem>()> read, ListApplier apply);
    void scheduleDeliveryCheck();
    void notePickupIfWorking();
    void sendQueueChanged();
    void sendFailed(const Notification &notification);
    void markFailedTicket(qint64 ticket);
    // Sends the text and hands the ledger the receipt: then applies a failure that the
    // session reported before it returned (its agent had ended), when the ledger could
    // not know the ticket yet.
    void sendNoting(const QString &text, const std::function<void(bool held, qint64 ticket)> &note);
    ChatOwnerRowView *pendingRow(qint64 id) const;
    HostProjectLink *liveHostLink() const;
    void setButtonSymbol(QToolButton *button, const QString &symbol, const QColor &tint, double points);

    QPointer<Session> m_session;
    std::optional<ChatCompletionPaths> m_completionPathsOverride;
    ChatCompletionController m_completionController;
    ChatCompletionMenuView *m_completionMenu = nullptr;
    quint64 m_slashLoadGeneration = 0;
    quint64 m_fileLoadGeneration = 0;
    std::optional<QString> m_hostFileQuery;
    QTimer *m_hostFileSearchTimer = nullptr;
    // The query the pending host search is for.
    QString m_scheduledHostFileQuery;
    ChatEventFeed *m_feed;
    ChatPendingEcho m_pendingEcho;
    std::optional<QList<qint64>> m_failedWhileSending;
    QList<std::pair<qint64, QPointer<ChatOwnerRowView>>> m_pendingRows;
    quint64 m_deliveryCheckGeneration = 0;
    ChatTurnAssembler m_assembler;
    QPointer<ChatToolGroupRowView> m_currentGroupRow;
    QPointer<ChatTurnFooterRowView> m_currentFooterRow;
    QScrollArea *m_scrollView;
    QWidget *m_document;
    FlippedStack *m_rowStack;
    QWidget *m_composer;
    ChatInputTextView *m_input;
    QLabel *m_placeholder;
    QWidget *m_stateDot;
    QLabel *m_stateLabel;
    QLabel *m_hintLabel;
    QToolButton *m_modelChip;
    ChatLimitsRingView *m_limitsRing;
    QToolButton *m_compactButton;
    QToolButton *m_attachButton;
    QToolButton *m_micButton;
    QToolButton *m_sendButton;
    QPointer<QRVNUsagePopover> m_modelPopover;
    QPointer<ChatModelPopoverController> m_modelController;
    QPointer<QRVNUsagePopover> m_usagePopover;
    VoiceManager *m_voice = nullptr;
    bool m_micOwnsDictation = false;
    QString m_micSymbol;
    QTimer *m_clock;
    QPointer<HostUpload> m_hostUpload;
    bool m_uploadRunning = false;
    std::optional<std::pair<QString, bool>> m_uploadStatus;
    quint64 m_uploadStatusGeneration = 0;
    Clock m_now;
    Scheduler m_schedule;
    bool m_followsBottom = true;
    bool m_scrollQueued = false;
};
