#pragma once
// A vertical list whose rows start at the top and keep their own heights, for use as
// the content of a scroll area (lists that grow downward from their first row).

#include <QWidget>

#include <functional>

class QVBoxLayout;

class FlippedStack : public QWidget
{
public:
    explicit FlippedStack(QWidget *parent = nullptr);
    void addArrangedSubview(QWidget *view);
    // Removes and deletes every row.
    void removeAllArrangedSubviews();
    // Puts the rows `make` returns in place of every row (deleted). The list is hidden
    // meanwhile, and `make` runs then, so that its new rows (children of the list) show
    // with it; a scroll area holding the list sees no range for a moment, so keeping
    // its place is the caller's part.
    void replaceArrangedSubviews(const std::function<QList<QWidget *>()> &make);
    QList<QWidget *> arrangedSubviews() const;

private:
    QVBoxLayout *m_layout;
};
