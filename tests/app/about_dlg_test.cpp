// The About box, opened from the update dialog's window menu in the real
// modal loops, offscreen.
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include "app/about_dlg.h"
#include "app/reflash_dlg.h"
#include "tests/support/dialog_harness.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/win_app.h"

using dialogtest::Script;
using Dialog = dialogtest::ObservedReflashDlg;

namespace {

CWinApp g_app;


// The update dialog runs as the application's main window, as the program
// runs it: the About box then belongs to it.
void RunAsMainWindow(CReflashDlg& dlg, Script& script)
{
    g_app.m_pMainWnd = &dlg;
    script.start();
    dlg.DoModal();
    g_app.m_pMainWnd = nullptr;
}

QWidget* AboutBox() { return dialogtest::ModalTitled("About Reflasher"); }

// Pages asked for; while the About box is open there must be none.
class Opened : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void openUrl(const QUrl&) { ++count; }
};

}  // namespace

class AboutDlgTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        g_app.SetModulePath(m_tmp.filePath("reflash").toStdString());
        QDesktopServices::setUrlHandler("file", &m_opened, "openUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }

    // What the box shows, that it blocks the update dialog and lets a
    // running transfer go on, and each way of closing it.
    void opensOverARunningTransferAndCloses_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("OK") << "ok";
        QTest::newRow("Enter") << "enter";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close box") << "close";
    }
    void opensOverARunningTransferAndCloses()
    {
        QFETCH(QString, way);
        platform::scripted::ScriptedMidiSystem system;
        auto device = system.addPort("KV-51 MIDI");
        device->completion = platform::scripted::ScriptedDevice::Completion::Manual;
        Dialog dlg;
        m_opened.count = 0;

        QStringList labels;
        bool iconShown = false;
        QString focused;
        int tabStops = -1;
        bool linesFit = true;
        bool mainBlocked = false;
        bool transferMovedUnderneath = false;
        bool mainActiveAfter = false;
        bool mainEnabledAfter = false;
        QString updateTextAfter;
        int blockedOpened = -1;

        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr && dlg.window()->isVisible(); },
                    [&] { QTest::mouseClick(dlg.control(IDC_UPDATE), Qt::LeftButton); });
        script.then("the transfer", [&] { return dlg.updateText() == "&Cancel" && device->holdsBlock(); }, [&] {
            QVERIFY(dialogtest::PickFromWindowMenu(dlg.window(), "&About Reflash..."));
        });
        script.then("the About box", [] { return AboutBox() != nullptr; }, [&] {
            QWidget* about = AboutBox();
            labels = dialogtest::LabelTexts(about);
            for (QLabel* l : about->findChildren<QLabel*>()) {
                if (!l->pixmap().isNull())
                    iconShown = true;
                // Each line is shown whole, clear of the OK button.
                QPushButton* ok = dialogtest::ButtonWithText(about, "OK");
                if (!l->text().isEmpty() && (l->sizeHint().width() > l->width() ||
                                             (ok != nullptr && l->geometry().intersects(ok->geometry()))))
                    linesFit = false;
            }
            focused = QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->property("text").toString()
                                                              : QString();
            tabStops = 0;
            for (QWidget* w : about->findChildren<QWidget*>())
                tabStops += (w->focusPolicy() & Qt::TabFocus) != 0 && w->isVisible() ? 1 : 0;
            // Clicks on the update dialog go nowhere while the box is open.
            dialogtest::SystemClick(dlg.control(IDC_INSTRUCTIONS));
            dialogtest::SystemClick(dlg.control(IDC_UPDATE));
            mainBlocked = QGuiApplication::modalWindow() == about->windowHandle();
            device->complete();
        });
        // The device's report reaches the dialog under the box.
        script.then("the bar moving under the box", [&] { return dlg.progress() > 0 && AboutBox() != nullptr; }, [&] {
            transferMovedUnderneath = true;
            QWidget* about = AboutBox();
            if (way == "ok")
                QTest::mouseClick(dialogtest::ButtonWithText(about, "OK"), Qt::LeftButton);
            else if (way == "enter")
                QTest::keyClick(about, Qt::Key_Return);
            else if (way == "escape")
                QTest::keyClick(about, Qt::Key_Escape);
            else
                about->windowHandle()->close();
        });
        script.then("the box gone", [] { return QApplication::activeModalWidget() != nullptr && AboutBox() == nullptr; });
        script.then("the update dialog active again", [&] {
            return QApplication::activeWindow() == dlg.window(); },
                    [&] {
                        mainActiveAfter = true;
                        mainEnabledAfter = dlg.window()->isEnabled();
                        updateTextAfter = dlg.updateText();
                        blockedOpened = m_opened.count;
                        // The same click as above now gets through.
                        dialogtest::SystemClick(dlg.control(IDC_INSTRUCTIONS));
                    });
        script.then("the page after the box", [&] { return m_opened.count > blockedOpened; });
        script.then("the dialog ends", [] { return true; }, [&] { dlg.EndDialog(IDCANCEL); });
        RunAsMainWindow(dlg, script);
        QCOMPARE(script.failure(), QString());

        QVERIFY2(labels.contains("ReflashBrenmark KV-51 Version 1.4"), qPrintable(labels.join(" / ")));
        QVERIFY(!labels.contains("Reflasher"));
        QVERIFY2(labels.filter("Copyright").size() == 1, qPrintable(labels.join(" / ")));
        QVERIFY(iconShown);
        QVERIFY(linesFit);
        QCOMPARE(focused, QString("OK"));
        QCOMPARE(tabStops, 1);
        QVERIFY(mainBlocked);
        QCOMPARE(blockedOpened, 0);  // the Instructions click did not get through
        QCOMPARE(m_opened.count, 1);
        QCOMPARE(device->openCount(), 1);  // nor the Update click
        QVERIFY(transferMovedUnderneath);
        QVERIFY(mainActiveAfter);
        QVERIFY(mainEnabledAfter);
        QCOMPARE(updateTextAfter, QString("&Cancel"));  // the transfer is still on
    }

    // F1 in the box asks for the program's help, as F1 in the update dialog
    // does: the instructions page opens, and the box stays open.
    void f1InTheBoxOpensTheInstructions()
    {
        platform::scripted::ScriptedMidiSystem system;
        system.addPort("KV-51 MIDI");
        Dialog dlg;
        m_opened.count = 0;
        int openedWithBoxOpen = -1;
        bool noOtherBox = false;

        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr && dlg.window()->isVisible(); },
                    [&] { QVERIFY(dialogtest::PickFromWindowMenu(dlg.window(), "&About Reflash...")); });
        script.then("the About box", [] { return AboutBox() != nullptr; },
                    [] { QTest::keyClick(AboutBox(), Qt::Key_F1); });
        script.then("the page", [&] { return m_opened.count > 0 || dialogtest::TopMessageBox() != nullptr; }, [&] {
            openedWithBoxOpen = m_opened.count;
            noOtherBox = dialogtest::TopMessageBox() == nullptr && AboutBox() != nullptr;
            if (QMessageBox* box = dialogtest::TopMessageBox())
                box->button(QMessageBox::Ok)->click();
        });
        script.then("back in the About box", [] { return AboutBox() != nullptr; },
                    [&] { QTest::keyClick(AboutBox(), Qt::Key_Escape); });
        script.then("the box gone", [] { return AboutBox() == nullptr; });
        script.then("the dialog ends", [] { return true; }, [&] { dlg.EndDialog(IDCANCEL); });
        RunAsMainWindow(dlg, script);
        QCOMPARE(script.failure(), QString());

        QCOMPARE(openedWithBoxOpen, 1);
        QVERIFY(noOtherBox);
        QVERIFY(QFileInfo::exists(m_tmp.filePath("reflash.htm")));
        QCOMPARE(m_opened.count, 1);
    }

    // The window menu is the only way in: the update dialog has no button
    // for the box.
    void onlyTheWindowMenuOpensTheBox()
    {
        platform::scripted::ScriptedMidiSystem system;
        Dialog dlg;
        QStringList buttons;
        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] {
            for (QPushButton* b : dlg.window()->findChildren<QPushButton*>())
                buttons << b->text();
        });
        script.then("the dialog ends", [] { return true; }, [&] { dlg.EndDialog(IDCANCEL); });
        RunAsMainWindow(dlg, script);
        QCOMPARE(script.failure(), QString());
        QCOMPARE(buttons.filter("About", Qt::CaseInsensitive), QStringList());
    }

private:
    QTemporaryDir m_tmp{QDir::tempPath() + "/reflash-about-XXXXXX"};
    Opened m_opened;
};

QTEST_MAIN(AboutDlgTest)
#include "about_dlg_test.moc"
