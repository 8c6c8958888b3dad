#pragma once
// The small translucent panel listing tmux's main keys, shown over a terminal after
// Control-B. Passive: the terminal view places, shows and hides it.

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QRVNTmuxCheatsheet : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNTmuxCheatsheet(QWidget *parent = nullptr);

    // (key, action) rows in display order.
    const QList<QPair<QString, QString>> &entries() const { return m_entries; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void build();
    QWidget *row(const QString &key, const QString &action);

    QList<QPair<QString, QString>> m_entries;
};
