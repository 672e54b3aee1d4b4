#pragma once
// The application object: runs the update dialog as the main window and
// ends the program when it ends.
#include "platform/ui/win_app.h"

class CReflashApp : public CWinApp {
public:
    CReflashApp();
    BOOL InitInstance() override;
};

extern CReflashApp theApp;
