#include "platform/ui/win_app.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <QApplication>
#include <QIcon>

#include "platform/shell/shell_path.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/ui_resources.h"

namespace {
CWinApp* g_pApp = nullptr;
int g_nQuitCode = 0;
}  // namespace

namespace platform::ui {

ModuleNames DeriveModuleNames(const std::string& strExePath)
{
    const std::size_t slash = strExePath.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = strExePath.find_last_of('.');
    // Only a "." inside the file name starts an extension; a leading one
    // marks a hidden file.
    if (dot == std::string::npos || dot <= nameStart)
        dot = strExePath.size();
    ModuleNames names;
    names.appName = strExePath.substr(nameStart, dot - nameStart);
    names.helpFilePath = strExePath.substr(0, dot) + ".HLP";
    return names;
}

}  // namespace platform::ui

CWinApp::CWinApp(const char* lpszAppName)
{
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName.c_str();
        m_bAppNameGiven = true;
    }
    g_pApp = this;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
        g_pApp = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return g_nQuitCode; }

void CWinApp::SetModulePath(const std::string& strExePath)
{
    const platform::ui::ModuleNames names = platform::ui::DeriveModuleNames(strExePath);
    if (!m_bAppNameGiven) {
        m_strAppName = names.appName;
        m_pszAppName = m_strAppName.c_str();
    }
    // Only a full path names the program's folder: anything else would put
    // the page wherever the program was started from.
    if (!strExePath.empty() && strExePath.front() == '/') {
        m_strHelpFilePath = names.helpFilePath;
        m_pszHelpFilePath = m_strHelpFilePath.c_str();
    } else {
        m_strHelpFilePath.clear();
        m_pszHelpFilePath = nullptr;
    }
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return platform::ui::LoadIconResource(nIDResource);
}

CWinApp* AfxGetApp() { return g_pApp; }

void PostQuitMessage(int nExitCode)
{
    g_nQuitCode = nExitCode;
    // exit(), not quit(): quit() does nothing unless QApplication::exec runs,
    // and here only the dialog's own loop (and boxes above it) run.
    QCoreApplication::exit(nExitCode);
}

int AfxWinMain(int argc, char** argv)
{
    // Without any display Qt would abort with a long message; say it plainly.
    auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr || *value == '\0';
    };
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "%s: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                             "to run without one, start it under a virtual X server: xvfb-run -a %s\n",
                     argv[0], argv[0]);
        return 1;
    }
    QApplication app(argc, argv);
    CWinApp* pApp = AfxGetApp();
    if (pApp == nullptr)
        return -1;
    pApp->SetModulePath(ExecutablePath());
    if (pApp->InitApplication() && pApp->InitInstance()) {
        // This program does all its work in InitInstance's dialog; an
        // application that returns TRUE gets an event loop of its own.
        QApplication::exec();
    }
    return pApp->ExitInstance();
}

namespace platform::ui {
namespace {

std::map<UINT, std::string>& Strings()
{
    static std::map<UINT, std::string> table;
    return table;
}

std::map<UINT, QIcon (*)()>& IconLoaders()
{
    static std::map<UINT, QIcon (*)()> table;
    return table;
}

}  // namespace

bool RegisterStrings(std::span<const StringResource> strings)
{
    for (const StringResource& s : strings)
        Strings()[s.id] = s.text;
    return true;
}

bool RegisterIcon(UINT id, QIcon (*load)())
{
    IconLoaders()[id] = load;
    return true;
}

HICON LoadIconResource(UINT nID)
{
    static std::map<UINT, std::unique_ptr<IconResource>> icons;
    if (auto it = icons.find(nID); it != icons.end())
        return it->second.get();
    if (auto it = IconLoaders().find(nID); it != IconLoaders().end()) {
        auto icon = std::make_unique<IconResource>();
        icon->icon = it->second();
        if (!icon->icon.isNull())
            return icons.emplace(nID, std::move(icon)).first->second.get();
    }
    return nullptr;
}

}  // namespace platform::ui

BOOL CString::LoadString(UINT nID)
{
    const auto& table = platform::ui::Strings();
    auto it = table.find(nID);
    if (it == table.end())
        return FALSE;
    m_str = it->second;
    return TRUE;
}

void platform::ui::SetDesktopEntryName(const char* pszName)
{
    QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(pszName));
}
