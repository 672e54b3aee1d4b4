#pragma once
// The application object and the program's start and end on Qt Widgets:
// AfxWinMain creates the Qt application, fills in the names derived from the
// executable's path, runs InitInstance and returns the exit status.
#include <string>

#include "platform/ui/win_ui.h"

class CWnd;

class CWinApp {
public:
    // The one application object registers itself; the name may be null.
    explicit CWinApp(const char* lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitApplication();
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    // The program icon with this resource id; shared, never destroyed. Null
    // when the program carries no such icon.
    HICON LoadIcon(UINT nIDResource) const;

    // Derives m_pszAppName and m_pszHelpFilePath from the executable's full
    // path. AfxWinMain calls it with the path the system reports, as bytes.
    // A path that is empty or not absolute leaves m_pszHelpFilePath null.
    void SetModulePath(const std::string& strExePath);

    const char* m_pszAppName = nullptr;
    const char* m_pszHelpFilePath = nullptr;
    CWnd* m_pMainWnd = nullptr;

private:
    std::string m_strAppName;
    std::string m_strHelpFilePath;
    bool m_bAppNameGiven = false;
};

CWinApp* AfxGetApp();

// The program's entry: returns the process exit status (the code of the
// last PostQuitMessage, 0 if none was posted).
int AfxWinMain(int argc, char** argv);

// Ends the running modal loops (the update dialog's and any box above it),
// so that DoModal returns; code becomes the exit status.
void PostQuitMessage(int nExitCode);

namespace platform::ui {

// The desktop entry the program's windows belong to (its file name without
// ".desktop"), so that desktops show the entry's icon and name for them; the
// app id under Wayland. Call before the first window is created.
void SetDesktopEntryName(const char* pszName);

struct ModuleNames {
    std::string appName;       // the file name without its extension
    std::string helpFilePath;  // the full path with ".HLP" in place of the extension
};
// The extension is what follows the last "." of the file name, never a "."
// of a folder name; a name without one (or starting with its only ".") gets
// ".HLP" appended.
ModuleNames DeriveModuleNames(const std::string& strExePath);

}  // namespace platform::ui
