#pragma once
// The program's own command line, answered on the terminal before any
// window or display is touched: --help, --version, and a wrong option.
// Qt's own options (-platform, -style, -display and the rest) pass on to Qt.

// The exit status when the command line has been answered (0 for help and
// version, 2 for a wrong one); -1 when the program is to start.
int AnswerCommandLine(int argc, char** argv);

// With no display to show a window on: one line saying so, pointing to
// the terminal's way of updating. The exit status then; -1 when a display
// (or a Qt platform, named in the environment or by -platform) is there.
int RefuseWithoutDisplay(int argc, char** argv);
