#pragma once
// Window, dialog and message-box constants and small types the program's
// dialogs are written in terms of. Each is a bit or a number that the dialog
// layer (dialog.h) reads from the templates and the calls.
#include <cstdint>

#include "platform/win_types.h"

using INT_PTR = std::intptr_t;

// Window styles
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_CONTEXTHELP = 0x00000400;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000;

// Dialog styles
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_MODALFRAME = 0x80;

// Static controls
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD SS_ETCHEDHORZ = 0x10;
constexpr DWORD SS_NOPREFIX = 0x80;

// Buttons, combo boxes
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD CBS_DROPDOWNLIST = 0x3;

// Message boxes
constexpr UINT MB_OK = 0x00;
constexpr UINT MB_YESNO = 0x04;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_DEFBUTTON2 = 0x100;  // the second button (No) is the default

// Dialog and message-box results
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Combo-box results and notifications
constexpr int CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1;  // the user chose an item

// Menus and system commands
constexpr UINT MF_STRING = 0x0;
constexpr UINT MF_SEPARATOR = 0x800;
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_CLOSE = 0xF060;

// Window icons
constexpr int ICON_SMALL = 0;
constexpr int ICON_BIG = 1;

// Context of a help request (F1, or the title bar's help button).
constexpr int HELPINFO_WINDOW = 1;
struct HELPINFO {
    UINT cbSize = sizeof(HELPINFO);
    int iContextType = HELPINFO_WINDOW;
    int iCtrlId = 0;
    DWORD_PTR dwContextId = 0;
    int MousePosX = 0;
    int MousePosY = 0;
};

// A shared icon loaded from the program's resources; never destroyed.
struct IconResource;
using HICON = const IconResource*;
