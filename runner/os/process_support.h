#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tovra::os {

// Attaches to the parent's console; when there is none and a debugger is
// attached, opens a console for standard output and error, then calls
// `resyncEngineStreams`. Failures are ignored. Nothing to do outside Windows.
void attachDebugConsole(const std::function<void()> &resyncEngineStreams);

// Opens a new console and points standard output and error at it.
void openDebugConsole(const std::function<void()> &resyncEngineStreams);

// Single-threaded COM apartment for the main thread (nothing outside Windows).
void initializeCom();
void releaseCom();

// The command-line words after the program name, each as UTF-8; a word that is
// not valid text becomes the empty text. On Windows the command line is read
// from the process and `argc`/`argv` are ignored; an unsplittable line gives none.
std::vector<std::string> readCommandLineWords(int argc, char **argv);

// Without a session bus in the environment, every D-Bus client of the process
// (Qt's accessibility and tray code, the keychain) would start one through
// dbus-launch. Points them at the user's standard bus instead
// ($XDG_RUNTIME_DIR/bus), which they use when it exists and which fails at once
// when it does not. An address already set is kept. Nothing to do on Windows.
void avoidSessionBusAutolaunch();

// Hands back to the system what a process hidden to the tray need not hold: on
// Windows its working set is emptied; elsewhere the free heap is returned and the
// read-only file pages (code, constants, fonts) that only this process maps are
// paged out, where the kernel can. Whatever is used again comes back on demand.
void trimWorkingSet();

// The D-Bus address of the socket at `path`, escaped as addresses require (not on Windows).
std::string unixBusAddress(const std::string &path);

} // namespace tovra::os
