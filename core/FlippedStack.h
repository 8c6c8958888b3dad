#pragma once
// A vertical list whose rows start at the top and keep their own heights, for use as
// the content of a scroll area (lists that grow downward from their first row).

#include <QWidget>

class QVBoxLayout;

class FlippedStack : public QWidget
{
public:
    explicit FlippedStack(QWidget *parent = nullptr);
    void addArrangedSubview(QWidget *view);
    // Removes and deletes every row.
    void removeAllArrangedSubviews();
    QList<QWidget *> arrangedSubviews() const;

private:
    QVBoxLayout *m_layout;
};
