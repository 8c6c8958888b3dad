/*
 * Shows the application's settings in one window whose controls take effect as they change, with
 * no apply step. The constructor builds and connects the controls, measures the result to size the
 * window, and then loads the stored values. A slot stores the new value, passes the change on
 * where others depend on it, and hands the result of the write to tellIfUnsaved. The agents
 * section is rebuilt from the cache of installed agents on loading, on presenting and whenever the
 * cache announces a change. Popup rows are matched to values by position, so the lists behind them
 * must keep the popups' order.
 */
#include "QRVNSettingsWindow.h"
#include "ScreenFit.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/AtomicFile.h"
#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "TerminalTheme.h"
#include "Telemetry/TelemetryPing.h"
#include "Theme.h"
#include "WindowText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace {
// Several of these settings are written here by key but read back through AppSettings, so a key
// must not be renamed on this side alone.
const QString kFontSize = QStringLiteral("QRVNTerminalFontSize");
const QString kSessionNames = QStringLiteral("QRVNSessionNames");
const QString kAutoConfirm = QStringLiteral("quorvane.merge.autoConfirm");
const QString kPrimaryAgent = QStringLiteral("quorvane.spawn.primaryAgent");
const QString kAutoFallback = QStringLiteral("quorvane.spawn.autoFallback");
const QString kTelemetry = QStringLiteral("quorvane.telemetry.enabled");
const QString kDiagnostics = QStringLiteral("quorvane.diagnostics.uploadEnabled");
// The popup's row 0. Choosing it stores no font name at all, so this text never reaches the
// settings.
const QString kAutoFont = QStringLiteral("Auto (Nerd Font)");
const QString kNoAgent = QStringLiteral("No agent installed");

using WindowText::label;
using WindowText::monospaced;

QLabel *header(const QString &text, QWidget *parent)
{
    return label(text, monospaced(9, QFont::Medium), Theme::text3(), parent);
}

// The fixed width makes the fields of neighbouring rows start at the same x: Font, Size, Theme and
// Names all pass 44.
QLabel *rowLabel(const QString &text, int width, QWidget *parent)
{
    QLabel *l = label(text, monospaced(12), Theme::text2(), parent);
    l->setFixedWidth(width);
    return l;
}

QLabel *note(const QString &text, QWidget *parent, bool wraps = true)
{
    QLabel *l = label(text, monospaced(10), Theme::text3(), parent);
    l->setWordWrap(wraps);
    return l;
}

QCheckBox *checkbox(const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(monospaced(12));
    WindowText::setTextColour(box, Theme::text1());
    return box;
}

// The right widget takes the spare width through its stretch factor. With a null right the caller
// appends its own items to the returned layout, which has no owner until it is added to another
// layout.
QHBoxLayout *row(QWidget *left, QWidget *right, int gap = 8)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    layout->addWidget(left);
    if (right)
        layout->addWidget(right, 1);
    return layout;
}

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// A missing, non-finite, zero or negative size becomes 13, so callers need no check of their own.
// Fractions are kept: a stored 13.5 comes back as 13.5.
double storedFontSize()
{
    const std::optional<double> size = defaults().doubleValue(kFontSize);
    return size && std::isfinite(*size) && *size > 0 ? *size : 13.0;
}

QString displayName(const QString &agentID)
{
    return AgentRegistry::provider(agentID)->displayName();
}
}

// The controls are made in the initialiser list, so buildUI only has to set up, connect and
// arrange them. A null cache selects the shared one; a cache passed in is used for as long as the
// window lives and must outlast it.
QRVNSettingsWindow::QRVNSettingsWindow(InstalledAgentsCache *cache)
    : QWidget(nullptr, Qt::Window)
    , fontPopup(new QComboBox(this))
    , sizeStepper(new QSpinBox(this))
    , sizeField(label(QStringLiteral("13 pt"), monospaced(12), Theme::text1(), this))
    , themePopup(new QComboBox(this))
    , preview(new QLabel(this))
    , sessionNamesField(new QLineEdit(this))
    , inboxCheckbox(checkbox(QStringLiteral("Show the inbox in the status bar"), this))
    , autoMergeCheckbox(checkbox(QStringLiteral("Auto-merge a proposed review after a countdown"), this))
    , primaryAgentPopup(new QComboBox(this))
    , agentFallbackCheckbox(checkbox(QStringLiteral("Fall back to the other agent when the quota runs out"), this))
    , telemetryCheckbox(checkbox(QStringLiteral("Send anonymous usage pings"), this))
    , diagnosticsCheckbox(checkbox(QStringLiteral("Send daily diagnostics"), this))
    , diagnosticsSendButton(new QPushButton(QStringLiteral("Send Now"), this))
    , showLogsButton(new QPushButton(QStringLiteral("Show Logs Folder"), this))
    , diagnosticsStatusLabel(label(QString(), QFont(), Theme::text3(), this))
    , agentStatusLabel(label(QString(), monospaced(10, QFont::Medium), Theme::yellow(), this))
    , agentVersionLabel(label(QString(), monospaced(10), Theme::text3(), this))
    , m_cache(cache ? cache : &InstalledAgentsCache::shared())
{
    setWindowTitle(QStringLiteral("Settings"));
    // Resizable and scrolling: 900 points do not fit a 768-pixel screen, and help texts
    // wrap to whatever width the owner gives the window.
    WindowText::setBackground(this, Theme::bg());
    // Must come before the measuring below, which needs scrollArea and its finished content.
    buildUI();
    // Only the height scrolls: the window is never narrower than its widest row (the
    // diagnostics checkbox with its two buttons) beside the scroll bar.
    const int widest = scrollArea->widget()->minimumSizeHint().width()
                       + scrollArea->verticalScrollBar()->sizeHint().width() + 2 * scrollArea->frameWidth();
    setMinimumSize(widest, 240);
    // Asks for a height of 900 and a width of at least 480: with a widest row of 530 the request
    // is 530 by 900, with one of 400 it is 480 by 900.
    resize(ScreenFit::bounded(QSize(qMax(480, widest), 900), minimumSize()));
    ScreenFit::keepOnScreen(this);
    // Every setting is in effect already; Escape only puts the window away.
    WindowText::cancelOnEscape(this, [this] { close(); });
    // The signals are connected by now, so loadCurrent has to keep its own changes from being
    // saved as if the user had made them.
    loadCurrent();
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(InstalledAgentsCache::didChangeNotification),
                                                    nullptr, this,
                                                    [this](const Notification &) { refreshAgentsSection(); });
}

QRVNSettingsWindow::~QRVNSettingsWindow()
{
    // The registered callback captures this, so it must not stay behind when the window goes.
    NotificationCenter::defaultCenter().removeObservers(this);
}

// The guarded pointer turns null if the window is destroyed, and the next call then makes a new
// one instead of returning a dangling reference. Closing only hides the window, so normally the
// same one comes back.
QRVNSettingsWindow &QRVNSettingsWindow::shared()
{
    static QPointer<QRVNSettingsWindow> window;
    if (!window)
        window = new QRVNSettingsWindow;
    return *window;
}

// Redraws the agents section with what the cache holds now; changes the cache announces later
// arrive through the observer set up in the constructor.
void QRVNSettingsWindow::present()
{
    InstalledAgentsCache::shared().refreshIfStale(AgentRegistry::all());
    QRVNSettingsWindow &window = shared();
    window.refreshAgentsSection();
    // The centres are subtracted to get the top left corner: in an available area of 1920 by 1040
    // at the origin, a 480 by 900 window goes to 720, 70, less half the frame allowance
    // vertically. Without a primary screen the move is skipped.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center()
                    - QPoint(0, ScreenFit::kFrameAllowance / 2));
    window.show();
    // Showing a window that is already visible does not bring it forward, so it is also raised and
    // activated.
    window.raise();
    window.activateWindow();
}

// Asks QFontInfo what each family really resolves to and keeps the fixed-pitch ones that resolve
// to themselves. The result is sorted and free of duplicates, and its order becomes the order of
// the popup's rows.
QStringList QRVNSettingsWindow::monospacedFamilies()
{
    QStringList kept;
    for (const QString &family : QFontDatabase::families()) {
        if (QFontDatabase::styles(family).isEmpty())
            continue;
        QFont font(family);
        font.setPixelSize(12);
        const QFontInfo info(font);
        // A family the database only substitutes is not installed under that name.
        if (info.family().compare(family, Qt::CaseInsensitive) == 0 && info.fixedPitch())
            kept.append(family);
    }
    kept.sort();
    kept.removeDuplicates();
    return kept;
}

// Runs once, from the constructor, and sets no stored values; those come from loadCurrent.
void QRVNSettingsWindow::buildUI()
{
    // Kept as a member because loadCurrent turns a position in this list into a popup row.
    families = monospacedFamilies();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(this);
    scrollArea->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, which lets the notes wrap. As the horizontal bar
    // is off, the window's minimum width is what keeps the widest row reachable.
    scrollArea->setWidgetResizable(true);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scrollArea);
    auto *content = new QWidget(scrollArea);
    WindowText::setBackground(content, Theme::bg());
    scrollArea->setWidget(content);
    // Every widget below is made with the window as its parent; the layout moves it into
    // the scrolled content.
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 44, 24, 16);
    layout->setSpacing(0);

    layout->addWidget(header(QStringLiteral("TERMINAL"), this));
    layout->addSpacing(16);
    fontPopup->addItem(kAutoFont);
    // The separator occupies row 1, so the families begin at row 2: families[0] is row 2 and
    // families[3] is row 5.
    fontPopup->insertSeparator(1);
    fontPopup->addItems(families);
    // QComboBox emits activated only for a choice the user makes, so setting the index in
    // loadCurrent saves nothing.
    connect(fontPopup, &QComboBox::activated, this, &QRVNSettingsWindow::fontChanged);
    layout->addLayout(row(rowLabel(QStringLiteral("Font"), 44, this), fontPopup));
    layout->addSpacing(18);

    sizeStepper->setRange(8, 32);
    sizeStepper->setSingleStep(1);
    sizeStepper->setWrapping(false);
    // This leaves room for little more than the arrows; sizeField shows the number beside them.
    sizeStepper->setFixedWidth(20);
    sizeField->setFixedWidth(56);
    // Unlike activated, valueChanged also fires when code sets the value, which is why loadCurrent
    // blocks it.
    connect(sizeStepper, &QSpinBox::valueChanged, this, &QRVNSettingsWindow::sizeChanged);
    // No right widget is given because the size row has two, followed by a stretch that keeps them
    // at the left.
    auto *sizeRow = row(rowLabel(QStringLiteral("Size"), 44, this), nullptr);
    sizeRow->addWidget(sizeField);
    sizeRow->addSpacing(-2);
    sizeRow->addWidget(sizeStepper);
    sizeRow->addStretch(1);
    layout->addLayout(sizeRow);
    layout->addSpacing(18);

    for (const TerminalTheme &theme : TerminalThemes::all())
        themePopup->addItem(theme.name);
    connect(themePopup, &QComboBox::activated, this, &QRVNSettingsWindow::themeChanged);
    layout->addLayout(row(rowLabel(QStringLiteral("Theme"), 44, this), themePopup));
    layout->addSpacing(22);

    // The sample contains "</>", which automatic format detection could take for markup.
    preview->setTextFormat(Qt::PlainText);
    // A fixed height keeps the rows below from moving when the font or its size changes.
    preview->setFixedHeight(44);
    preview->setContentsMargins(8, 0, 8, 0);
    WindowText::setBackground(preview, Theme::surface1());
    WindowText::setTextColour(preview, Theme::text1());
    layout->addWidget(preview);
    layout->addSpacing(22);

    layout->addWidget(header(QStringLiteral("SESSIONS"), this));
    layout->addSpacing(14);
    // An empty field shows the default names as a hint; they are not stored by being shown.
    sessionNamesField->setPlaceholderText(AppSettings::defaultSessionNames().join(QStringLiteral(", ")));
    sessionNamesField->setFont(monospaced(11));
    WindowText::setBackground(sessionNamesField, Theme::surface1());
    WindowText::setTextColour(sessionNamesField, Theme::text1());
    // Emitted for each edit, so names are saved while they are being typed.
    connect(sessionNamesField, &QLineEdit::textChanged, this, &QRVNSettingsWindow::sessionNamesChanged);
    layout->addLayout(row(rowLabel(QStringLiteral("Names"), 44, this), sessionNamesField));
    layout->addSpacing(8);
    QLabel *namesNote = note(QStringLiteral("Given to new sessions first, in order; then random bylina names."), this, false);
    // The indent puts the note under the field: 44 for the row label plus the row's gap of 8.
    namesNote->setContentsMargins(52, 0, 0, 0);
    layout->addWidget(namesNote);
    layout->addSpacing(14);
    // For the checkboxes clicked is used rather than toggled, since setChecked does not emit it
    // and loading therefore writes nothing back.
    connect(inboxCheckbox, &QCheckBox::clicked, this, &QRVNSettingsWindow::inboxEnabledChanged);
    layout->addWidget(inboxCheckbox);
    layout->addSpacing(22);

    layout->addWidget(header(QStringLiteral("MERGE"), this));
    layout->addSpacing(14);
    connect(autoMergeCheckbox, &QCheckBox::clicked, this, &QRVNSettingsWindow::autoMergeEnabledChanged);
    layout->addWidget(autoMergeCheckbox);
    layout->addSpacing(6);
    // The number of seconds is read once, when the window is built, and stays as it is in this
    // text.
    layout->addWidget(note(QStringLiteral("A merge the crown proposes parks as a pill and counts down ") +
                               QString::number(AppSettings::mergeAutoConfirmSeconds()) +
                               QStringLiteral("s, then merges and deletes the ") +
                               QStringLiteral("worktree + branch. Clicking the pill cancels it for good. Off: the pill waits."),
                           this));
    layout->addSpacing(22);

    layout->addWidget(header(QStringLiteral("AGENTS"), this));
    layout->addSpacing(14);
    connect(primaryAgentPopup, &QComboBox::activated, this, &QRVNSettingsWindow::primaryAgentChanged);
    layout->addLayout(row(rowLabel(QStringLiteral("Primary"), 56, this), primaryAgentPopup));
    layout->addSpacing(8);
    layout->addWidget(note(QStringLiteral("Runs every sub-agent the crown spawns without naming an agent itself."), this));
    layout->addSpacing(4);
    // Both agent labels start hidden; refreshAgentsSection decides later whether each has
    // something to say.
    agentVersionLabel->hide();
    layout->addWidget(agentVersionLabel);
    layout->addSpacing(6);
    agentStatusLabel->setWordWrap(true);
    agentStatusLabel->hide();
    layout->addWidget(agentStatusLabel);
    layout->addSpacing(14);
    connect(agentFallbackCheckbox, &QCheckBox::clicked, this, &QRVNSettingsWindow::agentFallbackChanged);
    layout->addWidget(agentFallbackCheckbox);
    layout->addSpacing(6);
    layout->addWidget(note(QStringLiteral("Only when a limit is actually used up, never to save money — and only if the "
                                          "other agent is installed, logged in and has quota. Limits we could not read "
                                          "count as unknown, not empty. Off: a worker always goes to the primary agent."),
                           this));
    layout->addSpacing(22);

    layout->addWidget(header(QStringLiteral("TELEMETRY"), this));
    layout->addSpacing(14);
    connect(telemetryCheckbox, &QCheckBox::clicked, this, &QRVNSettingsWindow::telemetryEnabledChanged);
    layout->addWidget(telemetryCheckbox);
    layout->addSpacing(6);
    layout->addWidget(note(QStringLiteral("Counts, not content: app version, OS version, how many windows/sessions are "
                                          "open and which agents run them (Claude/Codex/Grok), and how many merges "
                                          "happened. Never your code, file paths, or project/branch/worktree names. Off: "
                                          "nothing is sent at all, not even on launch or quit."),
                           this));
    layout->addSpacing(12);
    connect(diagnosticsCheckbox, &QCheckBox::clicked, this, &QRVNSettingsWindow::diagnosticsEnabledChanged);
    auto *diagnosticsRow = row(diagnosticsCheckbox, nullptr);
    // The stretch between the checkbox and the buttons pushes the buttons to the right edge.
    diagnosticsRow->addStretch(1);
    for (QPushButton *button : {diagnosticsSendButton, showLogsButton}) {
        button->setFont(monospaced(10));
        diagnosticsRow->addWidget(button);
    }
    connect(diagnosticsSendButton, &QPushButton::clicked, this, &QRVNSettingsWindow::diagnosticsSendNow);
    connect(showLogsButton, &QPushButton::clicked, this, &QRVNSettingsWindow::diagnosticsShowLogs);
    layout->addLayout(diagnosticsRow);
    layout->addSpacing(6);
    layout->addWidget(note(QStringLiteral("Once a day: errors, warnings and context events (crashes, hangs, failed "
                                          "sends, git and host failures). Never prompts, chat text, file contents or "
                                          "screen contents. Off: nothing is sent; the local log is still written."),
                           this));
    layout->addSpacing(4);
    QFont statusFont;
    statusFont.setPixelSize(10);
    diagnosticsStatusLabel->setFont(statusFont);
    diagnosticsStatusLabel->setWordWrap(true);
    agentVersionLabel->setWordWrap(true);
    layout->addWidget(diagnosticsStatusLabel);
    // Takes the height left over in a tall window, so that the rows stay packed at the top.
    layout->addStretch(1);
}

// Fills the controls from the stored settings. Only the size stepper and the names field need a
// signal blocker, because the other connections react to user actions alone.
void QRVNSettingsWindow::loadCurrent()
{
    const std::optional<QString> font = AppSettings::terminalFontName();
    // A family at position 3 selects row 5, past the automatic entry and the separator. A stored
    // font that is not in the list shows as automatic, but its name stays stored until the user
    // picks another row.
    fontPopup->setCurrentIndex(font && families.contains(*font) ? int(families.indexOf(*font)) + 2 : 0);

    // The fraction is cut off for display: 13.5 shows as 13, while the preview still uses 13.5.
    const int size = int(storedFontSize());
    {
        // Without the blocker, opening the window could run sizeChanged, which would store the
        // truncated size and announce an appearance change nobody made.
        const QSignalBlocker blocker(sizeStepper);
        sizeStepper->setValue(size);
    }
    sizeField->setText(QString::number(size) + QStringLiteral(" pt"));

    const QString theme = AppSettings::terminalThemeName().value_or(QStringLiteral("Quorvane"));
    // A stored name that matches no theme gives -1, which leaves the popup without a selection.
    themePopup->setCurrentIndex(themePopup->findText(theme, Qt::MatchExactly | Qt::MatchCaseSensitive));

    {
        // Keeps textChanged from writing the text straight back to where it was just read.
        const QSignalBlocker blocker(sessionNamesField);
        sessionNamesField->setText(defaults().stringValue(kSessionNames).value_or(QString()));
    }
    inboxCheckbox->setChecked(AppSettings::inboxEnabled());
    autoMergeCheckbox->setChecked(AppSettings::mergeAutoConfirmEnabled());
    refreshAgentsSection();
    agentFallbackCheckbox->setChecked(AppSettings::spawnAutoFallbackEnabled());
    telemetryCheckbox->setChecked(AppSettings::telemetryEnabled());
    diagnosticsCheckbox->setChecked(AppSettings::diagnosticsUploadEnabled());
    refreshDiagnosticsStatus();
    updatePreview();
}

// Works from the stored settings, not from the controls, so a slot must store its value before
// this runs.
void QRVNSettingsWindow::updatePreview()
{
    const TerminalTheme &theme = TerminalThemes::current();
    const QFont font = Theme::terminalFont(storedFontSize());
    preview->setFont(font);
    // The Powerline and icon glyphs only a Nerd Font draws: shown when the font has them,
    // since no fallback font does and they would draw as empty boxes.
    QString text = QStringLiteral("Quorvane  abcABC 0123  </>");
    const QFontMetrics metrics(font);
    // All three sample glyphs must be present before any of them is appended, so a font with only
    // some shows the plain text.
    if (metrics.inFontUcs4(0xE0B0) && metrics.inFontUcs4(0xF09B) && metrics.inFontUcs4(0xF015))
        text += QStringLiteral("  \uE0B0 \uF09B \uF015");
    preview->setText(text);
    WindowText::setBackground(preview, theme.background);
    WindowText::setTextColour(preview, theme.foreground);
}

// The notification carries no value: whoever receives it has to read the settings again, so they
// must be stored before this call.
void QRVNSettingsWindow::postAppearanceChange()
{
    updatePreview();
    NotificationCenter::defaultCenter().post(AppSettings::terminalAppearanceDidChange);
}

void QRVNSettingsWindow::fontChanged()
{
    // Row 0, or no selection, stores no name, which loadCurrent shows as automatic. Any family row
    // stores the text it displays.
    const bool saved = AppSettings::setTerminalFontName(
        fontPopup->currentIndex() < 1 ? std::nullopt : std::optional<QString>(fontPopup->currentText()));
    postAppearanceChange();
    // The alert comes after the change has been applied, because a failed write still leaves the
    // new value in force for this run.
    tellIfUnsaved(saved);
}

void QRVNSettingsWindow::sizeChanged()
{
    const int size = sizeStepper->value();
    // Stored as a double because storedFontSize reads one.
    const bool saved = defaults().setValue(kFontSize, double(size));
    sizeField->setText(QString::number(size) + QStringLiteral(" pt"));
    postAppearanceChange();
    tellIfUnsaved(saved);
}

void QRVNSettingsWindow::themeChanged()
{
    const bool saved = AppSettings::setTerminalThemeName(
        themePopup->currentIndex() < 0 ? std::nullopt : std::optional<QString>(themePopup->currentText()));
    postAppearanceChange();
    tellIfUnsaved(saved);
}

// Stores the raw text, commas included; nothing is split or checked here.
void QRVNSettingsWindow::sessionNamesChanged()
{
    tellIfUnsaved(defaults().setValue(kSessionNames, sessionNamesField->text()));
}

void QRVNSettingsWindow::inboxEnabledChanged()
{
    tellIfUnsaved(AppSettings::setInboxEnabled(inboxCheckbox->isChecked()));
}

void QRVNSettingsWindow::autoMergeEnabledChanged()
{
    tellIfUnsaved(defaults().setValue(kAutoConfirm, autoMergeCheckbox->isChecked()));
}

// A popup row is also the position in agentIDs. The range check covers the row that says no agent
// is installed: it is row 0 while agentIDs is empty, so nothing is stored.
void QRVNSettingsWindow::primaryAgentChanged()
{
    const int index = primaryAgentPopup->currentIndex();
    if (index >= 0 && index < agentIDs.size())
        tellIfUnsaved(defaults().setValue(kPrimaryAgent, agentIDs.at(index)));
}

void QRVNSettingsWindow::agentFallbackChanged()
{
    tellIfUnsaved(defaults().setValue(kAutoFallback, agentFallbackCheckbox->isChecked()));
}

// Starts or stops the pings at once, after the value is stored and whether or not the write
// succeeded.
void QRVNSettingsWindow::telemetryEnabledChanged()
{
    const bool on = telemetryCheckbox->isChecked();
    const bool saved = defaults().setValue(kTelemetry, on);
    if (on)
        TelemetryPing::shared().start();
    else
        TelemetryPing::shared().stop();
    tellIfUnsaved(saved);
}

// The value is stored first because refreshDiagnosticsStatus reads the setting, not the checkbox.
// The uploader's skipUnsent is called whichever way the box was switched.
void QRVNSettingsWindow::diagnosticsEnabledChanged()
{
    const bool saved = defaults().setValue(kDiagnostics, diagnosticsCheckbox->isChecked());
    DiagUploader::shared().skipUnsent();
    refreshDiagnosticsStatus();
    tellIfUnsaved(saved);
}

// Alerts once per run of failures, across all settings: the first failed write shows the sheet,
// later ones stay silent, and a successful one rearms it. Fail, fail, success, fail gives two
// alerts. Without this the names field could raise one for every letter typed.
void QRVNSettingsWindow::tellIfUnsaved(bool saved)
{
    if (saved) {
        m_toldUnsaved = false;
        return;
    }
    if (m_toldUnsaved)
        return;
    m_toldUnsaved = true;
    // The reason is the shared file's last one; another thread's write may have come
    // between, so only the alert, not the reason, hangs on this change.
    const QString failure = defaults().lastWriteFailure().value_or(QStringLiteral("reason unknown"));
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Couldn't save settings");
    alert.informativeText = defaults().filePath() + QStringLiteral(" could not be written (") + failure
        + QStringLiteral("). The change holds only until Quorvane quits.");
    alert.style = DialogPresenter::Style::warning;
    DialogPresenter::shared().showSheet(alert, this, [](int) {});
}

void QRVNSettingsWindow::diagnosticsShowLogs()
{
    const QString folder = Diag::store().directory();
    // The folder is made first so that there is something to reveal; mode 0700 gives access to its
    // owner only.
    AtomicFile::makeDirs(folder, 0700);
    UrlOpener::shared().reveal(folder);
}

// Fills agentIDs and the popup from the same filtered list, so that row n stands for agentIDs[n].
// The saved primary is never overwritten here: if it is not installed, the first installed agent
// is shown in its place, and the saved one returns once the cache lists it again.
void QRVNSettingsWindow::refreshAgentsSection()
{
    const InstalledAgentsCache::Agents installed = m_cache->filter(AgentRegistry::all());
    agentIDs.clear();
    for (const auto &agent : installed)
        agentIDs.append(agent->id());
    // Clearing and refilling moves the current index; the blocker keeps listeners from seeing the
    // half-built list.
    const QSignalBlocker blocker(primaryAgentPopup);
    primaryAgentPopup->clear();
    // Stays empty when no agent is installed, which makes updateAgentVersionLabel hide its label.
    std::optional<QString> effective;
    if (installed.isEmpty()) {
        primaryAgentPopup->addItem(kNoAgent);
        primaryAgentPopup->setEnabled(false);
    } else {
        for (const auto &agent : installed)
            primaryAgentPopup->addItem(agent->displayName());
        // With a single agent there is nothing to choose, so it is shown in a disabled popup.
        primaryAgentPopup->setEnabled(installed.size() >= 2);
        const QString saved = AppSettings::spawnPrimaryAgentID();
        effective = agentIDs.contains(saved) ? saved : agentIDs.first();
        primaryAgentPopup->setCurrentIndex(int(agentIDs.indexOf(*effective)));
    }
    updateAgentStatusLabel(agentIDs);
    updateAgentVersionLabel(effective);
}

void QRVNSettingsWindow::updateAgentStatusLabel(const QStringList &installedIDs)
{
    const QString saved = AppSettings::spawnPrimaryAgentID();
    // The empty list has to be handled first, because the last branch takes its first element.
    if (installedIDs.isEmpty()) {
        agentStatusLabel->setText(QStringLiteral("No agent is installed — Agents ▸ Check Dependencies… to add one."));
        agentStatusLabel->show();
    } else if (installedIDs.contains(saved)) {
        agentStatusLabel->hide();
    } else {
        agentStatusLabel->setText(QStringLiteral("Primary is set to ") + displayName(saved) +
                                  QStringLiteral(", which isn't installed — spawned workers use ") +
                                  displayName(installedIDs.first()) +
                                  QStringLiteral(" until it's reinstalled or you pick another primary."));
        agentStatusLabel->show();
    }
}

// Hides the label both when there is no agent in effect and when the cache has no version for it,
// so no blank line is left in the layout.
void QRVNSettingsWindow::updateAgentVersionLabel(const std::optional<QString> &effectiveID)
{
    const std::optional<QString> version =
        effectiveID ? m_cache->version(*AgentRegistry::provider(*effectiveID)) : std::nullopt;
    agentVersionLabel->setText(version.value_or(QString()));
    agentVersionLabel->setVisible(version.has_value());
}

// Reads the setting and the uploader's saved state anew on each call. When sending is off it
// returns before loading that state, so no earlier result is shown.
void QRVNSettingsWindow::refreshDiagnosticsStatus()
{
    const bool enabled = AppSettings::diagnosticsUploadEnabled();
    diagnosticsSendButton->setEnabled(enabled);
    if (!enabled) {
        diagnosticsStatusLabel->setText(QStringLiteral("Off — events are only kept on this computer"));
        return;
    }
    DiagUploader &uploader = DiagUploader::shared();
    // A state that cannot be loaded is replaced by a default one instead of being reported as an
    // error.
    const DiagUploadState state = DiagUploadState::load(uploader.stateURL(uploader.mode())).value_or(DiagUploadState{});
    QString text;
    if (state.lastSuccess) {
        const QLocale locale;
        // The date's order is fixed by the pattern, while the time follows the user's locale and
        // time zone.
        text = QStringLiteral("Last sent ") +
               locale.toString(state.lastSuccess->toLocalTime(),
                               QStringLiteral("MMM d, yyyy, ") + locale.timeFormat(QLocale::ShortFormat));
        // A success and an error can both be recorded; the text then gives the last success and
        // adds the failure.
        if (state.lastError)
            text += QStringLiteral(" · last attempt failed: ") + *state.lastError;
    } else if (state.lastError) {
        text = QStringLiteral("Not sent yet — last attempt failed: ") + *state.lastError;
    } else {
        text = QStringLiteral("Not sent yet");
    }
    diagnosticsStatusLabel->setText(text);
}

// Disables the button and shows progress until the uploader reports back; each kind of outcome
// gets its own status text.
void QRVNSettingsWindow::diagnosticsSendNow()
{
    diagnosticsSendButton->setEnabled(false);
    diagnosticsStatusLabel->setText(QStringLiteral("Sending…"));
    // The callback may run after the window has been destroyed, so it holds a guarded pointer and
    // checks it before touching any label.
    QPointer<QRVNSettingsWindow> self(this);
    DiagUploader::shared().sendNow([self](DiagUploader::Outcome outcome) {
        if (!self)
            return;
        QString text;
        if (const auto *sent = std::get_if<DiagUploader::Sent>(&outcome)) {
            text = QStringLiteral("Sent ") + QString::number(sent->events) + QStringLiteral(" event(s)");
            if (sent->id)
                text += QStringLiteral(" — report #") + QString::number(*sent->id);
        } else if (const auto *failed = std::get_if<DiagUploader::Failed>(&outcome)) {
            text = QStringLiteral("Not sent: ") + failed->message + QStringLiteral(" — will retry later");
        } else {
            // The two other alternatives are ruled out by now. If Outcome gained a fourth,
            // std::get would throw here.
            switch (std::get<DiagUploader::Quiet>(outcome)) {
            case DiagUploader::Quiet::disabled:
                text = QStringLiteral("Diagnostics sending is off");
                break;
            case DiagUploader::Quiet::busy:
                text = QStringLiteral("Another upload is in progress");
                break;
            case DiagUploader::Quiet::notDue:
            case DiagUploader::Quiet::nothingToSend:
                text = QStringLiteral("Nothing new to send");
                break;
            }
        }
        self->diagnosticsStatusLabel->setText(text);
        // Follows the stored setting instead of simply enabling the button, since sending may have
        // been switched off during the upload.
        self->diagnosticsSendButton->setEnabled(AppSettings::diagnosticsUploadEnabled());
    });
}

#include "moc_QRVNSettingsWindow.cpp"
