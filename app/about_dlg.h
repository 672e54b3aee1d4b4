#pragma once
// The About box: the program icon, the product and version line and the
// maker's copyright notice. Opened only from the update dialog's window menu.
#include "platform/ui/dialog.h"

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
};

// The dialog template IDD_ABOUTBOX.
extern const DialogTemplate g_AboutBoxTemplate;
