#pragma once
// Numeric identifiers of the program's built-in resources, dialogs, strings and controls.

// Dialog templates
#define IDD_ABOUTBOX 100
#define IDD_REFLASH_DIALOG 102

// Strings
#define IDS_ABOUTBOX 101

// Icon and data
#define IDR_MAINFRAME 128
#define IDR_IMAGE 130
#define IDR_INSTRUCTIONS 131
#define IDR_LOGO_GIF 132
#define IDR_KEYS_GIF 133
#define IDR_RUNLIGHT_GIF 134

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
