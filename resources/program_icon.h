#pragma once
// The program icon IDR_MAINFRAME, 32 x 32 and 16 x 16 in 16 colours. Its files
// are also Qt resources: ":/icons/reflash-32.png", ":/icons/reflash-16.png" and
// ":/icons/reflash.ico" (both sizes in one file).
#include <QIcon>

QIcon ProgramIcon();
