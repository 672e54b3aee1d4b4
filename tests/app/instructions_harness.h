#pragma once
// What the Instructions tests of the update dialog share: a journal of what
// the user saw, one help request run in the dialog's real modal loop, the
// application object with its child run (the test binary started as the
// program itself, asking for help once), and the check that the four files
// hold the built-in bytes. Include it once per test program: it defines the
// program's one application object.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QByteArray>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app/reflash_dlg.h"
#include "tests/support/builtin_image.h"
#include "tests/support/dialog_harness.h"
#include "tests/support/files.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/win_app.h"
#include "resources/load_resource.h"

namespace instructionstest {

inline const QByteArray kFailureBox = "box Instructions...|Failed to create HTML file.|error";
inline const char* const kPictures[] = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif"};

// What the user saw, in order: "box CAPTION|TEXT|ICON" and "open PATH", the
// path as the bytes the viewer's URL leads to (a folder name need not be text).
class Journal : public QObject {
    Q_OBJECT

public:
    Journal()
    {
        m_watch.setInterval(2);
        connect(&m_watch, &QTimer::timeout, this, &Journal::noteBox);
        m_watch.start();
    }

    QList<QByteArray> events;

    int opened() const
    {
        int n = 0;
        for (const QByteArray& e : events)
            n += e.startsWith("open ") ? 1 : 0;
        return n;
    }

    // Records the box on top, once; also called by whoever answers a box,
    // so that none goes unrecorded.
    void noteBox()
    {
        QMessageBox* box = dialogtest::TopMessageBox();
        if (box == nullptr || box == m_lastBox)
            return;
        m_lastBox = box;
        const char* icon = box->icon() == QMessageBox::Critical ? "error" : "other";
        events << "box " + box->windowTitle().toUtf8() + "|" + box->text().toUtf8() + "|" + icon;
    }

    // Records the box on top and answers it with OK.
    bool answerBox()
    {
        QMessageBox* box = dialogtest::TopMessageBox();
        if (box == nullptr)
            return false;
        noteBox();
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->close();
        return true;
    }

public slots:
    void openUrl(const QUrl& url)
    {
        events << "open " + QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    }

private:
    QTimer m_watch;
    QPointer<QMessageBox> m_lastBox;
};

// The journal's line for a page opened at `path`.
inline QByteArray Opened(const QString& path) { return "open " + QFile::encodeName(path); }

using Dialog = dialogtest::ObservedReflashDlg;
using dialogtest::Script;

// A dialog with one MIDI port to show; `device` is the port's device.
struct Session {
    platform::scripted::ScriptedMidiSystem system;
    std::shared_ptr<platform::scripted::ScriptedDevice> device = system.addPort("KV-51 MIDI");
    Dialog dlg;
    Script script;
};

inline void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

// Runs the dialog with the script, as the application object runs it (the
// program's main window); returns the script's failure, if any.
inline QString RunDialog(Dialog& dlg, Script& script)
{
    script.then("the dialog ends", [] { return true; }, [&dlg] { dlg.EndDialog(IDCANCEL); });
    CWinApp* pApp = AfxGetApp();
    pApp->m_pMainWnd = &dlg;
    script.start();
    dlg.DoModal();
    pApp->m_pMainWnd = nullptr;
    return script.failure();
}

// How the user asks for help.
enum class Ask { Button, F1 };

// One help request in the running dialog; any box is answered; then a
// moment in which a further box or page would show.
inline QString Request(Journal& journal, Ask ask)
{
    Session s;
    s.script.then("the dialog", [&] { return s.dlg.window() != nullptr && s.dlg.window()->isVisible(); },
                  [&] {
                      if (ask == Ask::F1)
                          QTest::keyClick(s.dlg.window(), Qt::Key_F1);
                      else
                          Click(s.dlg.control(IDC_INSTRUCTIONS));
                  });
    auto answered = std::make_shared<bool>(false);
    s.script.then("the page opened or a box", [&journal, answered] {
        if (journal.answerBox())
            *answered = true;
        return journal.opened() > 0 || *answered;
    });
    s.script.then("a moment for anything further", [&journal, t = std::make_shared<QElapsedTimer>()] {
        if (!t->isValid())
            t->start();
        journal.answerBox();
        return t->elapsed() > 300;
    });
    return RunDialog(s.dlg, s.script);
}

// The application object the dialogs rely on, as the program's own: in a
// child run it carries out one help request and prints the journal.
class TestApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        if (m_bChild)
            RunChild();
        return FALSE;
    }
    bool m_bChild = false;
    Ask m_ask = Ask::Button;
    int m_nChildResult = 1;

private:
    void RunChild()
    {
        Journal journal;
        QDesktopServices::setUrlHandler("file", &journal, "openUrl");
        const QString failure = Request(journal, m_ask);
        QDesktopServices::unsetUrlHandler("file");
        for (const QByteArray& e : journal.events)
            std::printf("%s\n", e.constData());
        if (!failure.isEmpty())
            std::printf("failure %s\n", failure.toLocal8Bit().constData());
        std::fflush(stdout);
        m_nChildResult = failure.isEmpty() ? 0 : 1;
    }
};
inline TestApp g_app;

// The options that make the test binary a child run: it starts as the
// program does (the page path from its own path) and asks for help once.
inline const char* const kChildByButton = "--child-instructions";
inline const char* const kChildByF1 = "--child-help";

// In main, first: runs the child run the options ask for and returns its
// exit code; -1 when this is no child run.
inline int RunAsChild(int argc, char** argv)
{
    if (argc != 2)
        return -1;
    if (std::strcmp(argv[1], kChildByButton) == 0)
        g_app.m_ask = Ask::Button;
    else if (std::strcmp(argv[1], kChildByF1) == 0)
        g_app.m_ask = Ask::F1;
    else
        return -1;
    g_app.m_bChild = true;
    AfxWinMain(1, argv);  // starts as the program does
    return g_app.m_nChildResult;
}

inline QByteArray Resource(UINT id, UINT type)
{
    return testsupport::ResourceBytes<QByteArray>(id, type);
}

inline QByteArray ReadAll(const std::filesystem::path& path)
{
    const std::string s = testsupport::ReadFile(path);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Empty when the pictures and the page in `dir` hold the built-in bytes;
// else which one differs.
inline QString CheckInstructions(const std::filesystem::path& dir, const std::string& pageName = "reflash.htm")
{
    const UINT ids[] = {IDR_LOGO_GIF, IDR_KEYS_GIF, IDR_RUNLIGHT_GIF};
    for (int i = 0; i < 3; ++i) {
        const QByteArray expected = Resource(ids[i], RT_RCDATA);
        if (expected.isEmpty() || ReadAll(dir / kPictures[i]) != expected)
            return QString(kPictures[i]) + " differs from its resource";
    }
    const QByteArray html = Resource(IDR_INSTRUCTIONS, RT_HTML);
    if (html.isEmpty() || ReadAll(dir / pageName) != html)
        return QString::fromStdString((dir / pageName).string()) + " differs from the page resource";
    return {};
}

}  // namespace instructionstest
