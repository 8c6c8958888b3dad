#pragma once
// One tab of the pane's strip: a session tab (state dot that pulses while the session
// calls for the owner, title, second line, close button, branch stripe) or a file tab
// (title, folder line, close button). Tabs are never updated in place: the strip makes
// new ones whenever what they show changed. Clicks go out as callbacks.

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVariantAnimation;

// A line of a few runs of text in their own fonts and colours; when it does not fit, the
// last run that may give way is cut (the runs after it stay whole). Clicks and double
// clicks go to callbacks.
class QRVNTabText : public QWidget
{
public:
    // middle: "abc…xyz"; fileName: the start, "…" and the end with the extension.
    enum class Cut { none, middle, fileName };
    struct Run
    {
        QString text;
        QFont font;
        std::optional<QColor> colour; // none: the label colour of the palette
        Cut cut = Cut::middle;
    };
    explicit QRVNTabText(QWidget *parent = nullptr);
    void setRuns(const QList<Run> &runs);
    // All the runs' text, whole.
    QString text() const;
    // The text as it is drawn at the present width.
    QString shownText() const;
    std::function<void()> onClick;
    std::function<void()> onDoubleClick;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    // Each run's text as drawn `available` pixels wide.
    QStringList shownRuns(int available) const;

    QList<Run> m_runs;
};

class QRVNTabDot : public QWidget
{
public:
    explicit QRVNTabDot(QWidget *parent = nullptr);
    ~QRVNTabDot() override;
    // A calling dot pulses (opacity 0.3 to 1.0 and back, 1.4 s each way) and glows.
    void setLook(const QColor &colour, bool calling);
    bool isPulsing() const { return m_pulse != nullptr; }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
    bool m_calling = false;
    double m_opacity = 1.0;
    QVariantAnimation *m_pulse = nullptr;
};

class QRVNTab : public QWidget
{
public:
    enum class Kind { session, file };
    QRVNTab(Kind kind, bool active, QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    bool isActive() const { return m_active; }
    QRVNTabText *title() const { return m_title; }
    QRVNTabText *subtitle() const { return m_subtitle; }
    QPushButton *closeButton() const { return m_close; }
    QRVNTabDot *dot() const { return m_dot; }
    // The branch's colour line along the bottom; none without a branch.
    void setStripe(const std::optional<QColor> &colour);
    std::optional<QColor> stripe() const { return m_stripe; }
    // Built when the menu opens, so its items show the session as it is then.
    std::function<void(const QPoint &globalPos)> onContextMenu;

    QSize sizeHint() const override;
    // The width that shows all of the title and second line: a session tab is never drawn
    // wider than 140, a file tab as wide as its whole file name needs.
    int naturalWidth() const;
    // The narrowest the strip may draw it when tabs do not fit: a file tab gives way down
    // to 180, a session tab not at all.
    int floorWidth() const;
    // The width the strip chose for it; none: its natural width.
    void setFitWidth(std::optional<int> width);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void place();

    Kind m_kind;
    bool m_active;
    QRVNTabDot *m_dot = nullptr;
    QRVNTabText *m_title;
    QRVNTabText *m_subtitle;
    QPushButton *m_close;
    std::optional<QColor> m_stripe;
    std::optional<int> m_fitWidth;
};
