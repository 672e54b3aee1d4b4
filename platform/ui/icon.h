#pragma once
// What an HICON stands for.
#include <QIcon>

#include "platform/ui/win_ui.h"

struct IconResource {
    QIcon icon;
};

namespace platform::ui {
// Loads (once) the icon with this resource id; null if none.
HICON LoadIconResource(UINT nID);
}  // namespace platform::ui
