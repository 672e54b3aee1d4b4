#pragma once
// What an HICON stands for.
#include <QIcon>

#include "platform/ui/win_ui.h"

struct IconResource {
    QIcon icon;
};

namespace platform::ui {
// The icon registered under this resource id (RegisterIcon), loaded once;
// null if none is registered or it does not load.
HICON LoadIconResource(UINT nID);
}  // namespace platform::ui
