#pragma once
// The parts only some owners use load the first time they are needed: the media player's
// engines (Qt Multimedia, Qt's web engine) and dictation's recogniser (PocketSphinx).
// Linked into the executable they would be mapped and relocated before every start, in
// host mode and the MCP bridge too. Each module is a library carried inside the
// executable and loaded from memory, so the executable stays the one file that is
// installed, copied to a host, updated and rolled back, and a module can never be of
// another build than the code that calls it.
//
// A module links against Qt and the system's libraries only, never against the core:
// what it offers is declared in a header of its own (MediaModule.h, WebViewModule.h,
// SpeechModule.h) as plain interfaces behind C entry points.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ModuleLoader {
// `window` is the windowed application itself: everything that draws, carried by the
// executable alone, so that host mode and the MCP bridge start without Qt's GUI libraries.
enum class Module { media, webView, speech, window };

// The module's entry point `symbol`, loading the module on first use; null, with the
// reason in `why`, when the module or a library it needs cannot be loaded. Safe from
// any thread.
void *entry(Module module, const char *symbol, QString *why);

template<typename Function>
Function entryAs(Module module, const char *symbol, QString *why)
{
    return reinterpret_cast<Function>(entry(module, symbol, why));
}

// Whether the module is loaded in this process (for tests and benchmarks).
bool isLoaded(Module module);

// The module's library as this build carries it (not copied).
QByteArray libraryBytes(Module module);
// What names the module's code by function, file and line: the library itself, or for
// the window module, which is carried without its debug information, a file of that
// information alone (the same addresses; the tools that read one read the other).
QByteArray debugInfoBytes(Module module);
// The module a loaded object's name in /proc/<pid>/maps stands for (it is loaded from
// an anonymous memory file, gone with the process), if it is one of ours.
std::optional<Module> moduleOfMappedObject(const QString &object);
}
