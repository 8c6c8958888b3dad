#pragma once
// A file tab's editor: a local file, editable and saved back in the encoding it was
// read in, or a host's file, read-only, filled in when the host answers.

#include <QWidget>

#include <functional>

class QPlainTextEdit;
namespace HostWorkspaceMirror {
struct FileContent;
}

class QRVNFileEditor : public QWidget
{
public:
    explicit QRVNFileEditor(const QString &path, QWidget *parent = nullptr);
    QRVNFileEditor(const QString &hostPath, const QString &hostName, QWidget *parent = nullptr);
    ~QRVNFileEditor() override;

    double fontSize = 13; // points
    void applyFontSize();
    QPlainTextEdit *textView() const { return m_text; }
    bool isDirty() const { return m_dirty; }
    bool isReadOnly() const { return m_readOnly; }
    std::function<void()> onDirtyChange;

    // Writes the text back; on failure shows "Couldn't save file" and returns false.
    bool save();
    // The same write with nothing shown, for when no one is there to read an alert.
    bool writeBack();
    const QString &path() const { return m_path; }
    void showHostContent(const HostWorkspaceMirror::FileContent &content);
    void showHostError(const QString &error);

private:
    void setDirty(bool dirty);

    QPlainTextEdit *m_text;
    QString m_path;
    bool m_latin1 = false; // the file was not UTF-8 and is written back as Latin-1
    bool m_dirty = false;
    bool m_readOnly = false;
};
