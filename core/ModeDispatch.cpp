/*
 * Maps the first command-line word to a process mode through a fixed table, and separately
 * supplies the text for the version and help words. The two functions do not know of each other:
 * choose sees "--version" as an unknown word and picks the windowed application, so printedAnswer
 * has to be asked first.
 */
#include "ModeDispatch.h"

ModeChoice ModeDispatch::choose(const QStringList &cliArgs)
{
    if (cliArgs.isEmpty())
        return {};
    // Both spellings of rollback lead to the same mode.
    static const std::pair<const char *, ProcessMode> table[] = {
        {"mcp-bridge", ProcessMode::mcpBridge}, {"host", ProcessMode::host},
        {"host-stop", ProcessMode::hostStop},   {"host-attach", ProcessMode::hostAttach},
        {"--rollback", ProcessMode::rollback},  {"rollback", ProcessMode::rollback},
    };
    const QString &first = cliArgs.first();
    for (const auto &[word, mode] : table) {
        // The mode word itself is cut off: "host --wait-for-lock" gives the host mode with
        // "--wait-for-lock" as its one argument.
        if (first == QLatin1String(word))
            return {mode, cliArgs.mid(1)};
    }
    // An unknown word is no error; its words are not passed on in the choice.
    return {};
}

std::optional<QString> ModeDispatch::printedAnswer(const QStringList &cliArgs, const QString &version)
{
    // A second word rules out an answer, so "--version x" prints nothing here.
    if (cliArgs.size() != 1)
        return std::nullopt;
    const QString &word = cliArgs.first();
    if (word == QLatin1String("--version"))
        return QStringLiteral("Quorvane ") + version + QLatin1Char('\n');
    if (word == QLatin1String("--help") || word == QLatin1String("-h"))
        return QStringLiteral("Usage: quorvane\n"
                              "       quorvane host [--wait-for-lock]\n"
                              "       quorvane host-stop [--by NAME] [--end-shells]\n"
                              "       quorvane host-attach\n"
                              "       quorvane rollback --to VERSION [--with-prefs]\n"
                              "       quorvane --version | --help\n"
                              "\n"
                              "Runs command-line AI coding agents side by side, each in a terminal tab.\n"
                              "With no word, or any other word, the windowed application starts.\n");
    return std::nullopt;
}
