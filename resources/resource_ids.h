#pragma once
// Numeric identifiers of the program's built-in resources: the data, the
// dialog templates and the string. The dialogs' control ids are the
// program's own (app/resource.h).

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
