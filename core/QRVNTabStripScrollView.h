#pragma once
// The tab strip's scroll area: it only scrolls sideways, turns a mostly vertical wheel or
// touchpad movement into sideways scrolling, and fades out the edge past which more tabs
// lie, so that a cut tab reads as "more this way" rather than as the strip's end.

#include <QScrollArea>

#include <functional>

class QRVNTabStripScrollView : public QScrollArea
{
public:
    explicit QRVNTabStripScrollView(QWidget *parent = nullptr);

    // How wide each fade is: a tab scrolled into view keeps clear of it.
    static constexpr int fadeWidth = 18;
    bool hasTabsPastLeft() const;
    bool hasTabsPastRight() const;
    // After the visible width changed, so the strip can fit its tabs to it again.
    std::function<void()> onViewportResized;
    // After the strip was scrolled, or its width or the visible width changed.
    std::function<void()> onEdgesChanged;

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateEdges();

    QWidget *m_leftFade;
    QWidget *m_rightFade;
};
