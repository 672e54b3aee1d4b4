#pragma once
// Numeric identifiers of the dialogs' controls and the window-menu command;
// those of the built-in resources come from resources/.
#include "resources/resource_ids.h"

// Controls of the update dialog
#define IDC_PORT 1000
#define IDC_EXIT 1001
#define IDC_UPDATE 1002
#define IDC_INSTRUCTIONS 1003
#define IDC_PROGRESS 1004
#define IDC_INTRO 1009

// Controls of the About box
#define IDC_VERSION 1008

// System-menu command
#define IDM_ABOUTBOX 0x0010
