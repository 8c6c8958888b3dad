#include "QRVNFileEditor.h"

#include "Platform/AtomicFile.h"
#include "Platform/DialogPresenter.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Theme.h"
#include "WindowText.h"

#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace {
QPlainTextEdit *makeText(QWidget *parent)
{
    auto *text = new QPlainTextEdit(parent);
    text->setFrameShape(QFrame::NoFrame);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    WindowText::setBackground(text, Theme::bg());
    WindowText::setTextColour(text, Theme::text1());
    auto *layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
    return text;
}

bool looksBinary(const QByteArray &bytes)
{
    return bytes.left(8192).contains('\0');
}
}

QRVNFileEditor::QRVNFileEditor(const QString &path, QWidget *parent)
    : QWidget(parent), m_text(makeText(this)), m_path(path)
{
    applyFontSize();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_readOnly = true;
        m_text->setPlainText(QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + file.errorString());
    } else {
        const QByteArray bytes = file.readAll();
        if (looksBinary(bytes)) {
            // Binary content is never shown as text, so it can never be saved over.
            m_readOnly = true;
            m_text->setPlainText(QStringLiteral("Binary file — not shown"));
        } else {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = utf8.decode(bytes);
            if (utf8.hasError()) {
                m_latin1 = true;
                text = QString::fromLatin1(bytes);
            }
            m_text->setPlainText(text);
        }
    }
    m_text->setReadOnly(m_readOnly);
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] { setDirty(!m_readOnly); });
}

QRVNFileEditor::QRVNFileEditor(const QString &hostPath, const QString &hostName, QWidget *parent)
    : QWidget(parent), m_text(makeText(this)), m_path(hostPath), m_readOnly(true)
{
    applyFontSize();
    m_text->setReadOnly(true);
    m_text->setPlainText(QStringLiteral("Loading from ") + hostName + QStringLiteral("…"));
}

QRVNFileEditor::~QRVNFileEditor() = default;

void QRVNFileEditor::applyFontSize()
{
    m_text->setFont(WindowText::monospaced(qRound(fontSize)));
}

void QRVNFileEditor::setDirty(bool dirty)
{
    if (m_dirty == dirty)
        return;
    m_dirty = dirty;
    if (onDirtyChange)
        onDirtyChange();
}

bool QRVNFileEditor::save()
{
    if (m_readOnly)
        return false;
    if (writeBack())
        return true;
    DialogPresenter::shared().runAlert({QStringLiteral("Couldn't save file"), m_path, {QStringLiteral("OK")},
                                        DialogPresenter::Style::warning},
                                       this);
    return false;
}

bool QRVNFileEditor::writeBack()
{
    if (m_readOnly)
        return false;
    const QString text = m_text->toPlainText();
    // Characters Latin-1 cannot hold would be lost silently: such a file goes back as UTF-8.
    bool fitsLatin1 = m_latin1;
    for (qsizetype i = 0; fitsLatin1 && i < text.size(); ++i)
        fitsLatin1 = text.at(i).unicode() < 0x100;
    const QByteArray bytes = fitsLatin1 ? text.toLatin1() : text.toUtf8();
    // Through a link to the file it names: replacing the link itself would cut it.
    const QFileInfo info(m_path);
    const QString target = info.exists() ? info.canonicalFilePath() : m_path;
    struct stat st;
    const int mode = ::stat(QFile::encodeName(target).constData(), &st) == 0 ? int(st.st_mode & 07777) : 0644;
    if (!AtomicFile::write(target, bytes, mode))
        return false;
    setDirty(false);
    return true;
}

void QRVNFileEditor::showHostContent(const HostWorkspaceMirror::FileContent &content)
{
    if (content.binary || !content.text) {
        m_text->setPlainText(QStringLiteral("Binary file — not shown"));
        return;
    }
    QString text = *content.text;
    if (content.truncated)
        text += QStringLiteral("\n\n[Truncated: the file has ") + QString::number(content.size) +
                QStringLiteral(" bytes]");
    m_text->setPlainText(text);
}

void QRVNFileEditor::showHostError(const QString &error)
{
    m_text->setPlainText(error);
}
