#pragma once
// Hands a document to the desktop's viewer for its type, in place of the
// shell's "open" verb. Returns at once: the viewer is started detached and
// not waited for. The path travels as a file URL, never through a shell.
// The path is the file system's bytes and must be absolute.
// Call on the window's thread, with a QGuiApplication running.

// TRUE when the desktop accepted the request. The program does not act on it.
bool ShellOpenDocument(const char* path);
