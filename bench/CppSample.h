#pragma once
// One stretch of C++ (comments, strings, numbers, types) with %N where its copies are
// numbered, for the benches that colour source text.

#include <QString>

inline QString cppSampleBlock()
{
    return QStringLiteral(
        "/* Widget %N: keeps the rows of a list.\n   Owned by its panel. */\n"
        "class Widget%N : public QWidget\n{\npublic:\n"
        "    explicit Widget%N(QWidget *parent = nullptr) : QWidget(parent) {}\n"
        "    int count() const { return m_rows.size() * 3 + 0x1F + 2.5e-3; } // rows and slack\n"
        "    QString name() const { return QStringLiteral(\"widget-%N \\\"quoted\\\" //not a comment\"); }\n"
        "    enum Kind : int { plain = 1, fancy = 42 };\n"
        "    struct Row { int height = 28; bool selected = false; const char *label = \"r\"; };\n"
        "private:\n    std::vector<Row> m_rows; // rows: Row\n};\n\n");
}
