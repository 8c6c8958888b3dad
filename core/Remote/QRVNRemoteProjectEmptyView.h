#pragma once
// The terminal area of a remote project window with no active session: which project on
// which host, the state of the link, and three buttons to start work there.

#include <QWidget>

#include <functional>

class HostProjectLink;
class QLabel;
class QPushButton;
struct RemoteProject;

class QRVNRemoteProjectEmptyView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNRemoteProjectEmptyView(QWidget *parent = nullptr);

    std::function<void()> onNewSession;
    std::function<void()> onCrown;
    std::function<void()> onAgent;

    using QWidget::update;
    void update(const RemoteProject &project, const HostProjectLink *link);

    QLabel *title() const { return m_title; }
    QLabel *detail() const { return m_detail; }
    QLabel *status() const { return m_status; }
    QLabel *note() const { return m_note; }
    QPushButton *crownButton() const { return m_crownButton; }
    QPushButton *agentButton() const { return m_agentButton; }
    QPushButton *tmuxButton() const { return m_tmuxButton; }

private:
    QLabel *m_title;
    QLabel *m_detail;
    QLabel *m_status;
    QLabel *m_note;
    QPushButton *m_crownButton;
    QPushButton *m_agentButton;
    QPushButton *m_tmuxButton;
};
