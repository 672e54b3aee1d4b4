#pragma once
// Hands a document to the desktop's viewer for its type, in place of the
// shell's "open" verb. Returns at once: the viewer is started detached and
// not waited for. The path travels as a file URL, never through a shell.
// The path is the file system's bytes and must be absolute.
// Call on the window's thread, with a QGuiApplication running.

// True when the desktop started a viewer (or took the request); false when
// it has none to start. A viewer that starts and then fails is not seen here.
bool ShellOpenDocument(const char* path);
