// The program in the user's language: which language the locale settings
// ask for, the German catalogue in the real dialogs and boxes (each text
// whole in its control), and English wherever no translation applies.
#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/dialog_harness.h"
#include "tests/support/scripted_session.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"
#include "resources/resource_table.h"
#include "reflash_version.h"

using namespace dialogtest;
using platform::scripted::ScriptedDevice;

Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Constructed before main runs, as a namespace-scope object, and alive until the last test has
// finished.
CWinApp g_testApp;

// UseLocale pairs this list with its arguments by position, so the order here and the order of its
// parameters must change together.
const char* const kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the four locale variables (null: unset) and loads the catalogues
// they ask for, from the build tree.
std::string UseLocale(const char* language, const char* all, const char* messages, const char* lang)
{
    // Same order as kLocaleVariables, since the loop below uses one index for both.
    const char* values[] = {language, all, messages, lang};
    for (int i = 0; i < 4; ++i) {
        // Null removes the variable, while an empty string sets it to nothing. The two stay
        // distinct so that a row can check how an empty LC_ALL is treated.
        if (values[i] == nullptr)
            unsetenv(kLocaleVariables[i]);
        else
            setenv(kLocaleVariables[i], values[i], 1);
    }
    // The environment must be complete before this call, because the languages are worked out from
    // it. The result names the language whose catalogue was taken and is empty when the texts stay
    // English.
    return platform::ui::LoadTranslations(REFLASH_TRANSLATIONS_NAME, REFLASH_QM_DIR);
}

// The text as drawn, without access key marks: "&Starten" becomes "Starten". Every ampersand goes,
// a doubled one too, so this suits texts that use it only as a mark.
QString Shown(const QString& text) { return QString(text).remove(u'&'); }

// The labels and buttons of a window whose text does not fit its control
// under the window's font: wider than the label (or running out of the
// window), or than the button less its margins; or taller than the control.
QStringList CutTexts(QWidget* window)
{
    QStringList cut;
    // In the window's own coordinates, starting at 0,0. geometry() is relative to a widget's
    // parent, so the containment checks below hold for controls that are direct children of the
    // window.
    const QRect inside = window->rect();
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // A hidden or empty label has nothing that could be cut off.
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const QFontMetrics fm(label->font());
        // QLabel treats an ampersand as an access key mark only when it has a buddy. Without one
        // the character is drawn and takes up width, so it stays in the measured text.
        const QString text = label->buddy() != nullptr ? Shown(label->text()) : label->text();
        const QRect room = label->contentsRect();
        // The text is measured as a single line: its full advance against the width, one font
        // height against the height. The last test catches a label that has room for its text but
        // reaches past the window's edge.
        if (fm.horizontalAdvance(text) > room.width() || fm.height() > room.height() ||
            !inside.contains(label->geometry()))
            cut << QStringLiteral("label \"%1\": %2 px in %3 x %4")
                       .arg(label->text())
                       .arg(fm.horizontalAdvance(text))
                       .arg(room.width())
                       .arg(room.height());
    }
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        const QFontMetrics fm(button->font());
        QStyle* style = button->style();
        // Margin and frame are taken from the button's own style and count on both sides. With a
        // margin of 4 and a frame of 2 this gives 12 pixels, so a text 60 pixels wide needs a
        // button of at least 72.
        const int margins = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                                 style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button));
        const int needed = fm.horizontalAdvance(Shown(button->text())) + margins;
        if (needed > button->width() || fm.height() > button->height() || !inside.contains(button->geometry()))
            cut << QStringLiteral("button \"%1\": %2 px in %3 x %4")
                       .arg(button->text())
                       .arg(needed)
                       .arg(button->width())
                       .arg(button->height());
    }
    // An empty list means that everything visible fits. Otherwise each entry carries the text and
    // its measurements for the failure message.
    return cut;
}

// Opens the window's context menu with a synthetic right click and reads the entries from the
// popup. The menu must still be open when sendEvent returns, as it is looked up only afterwards;
// with no popup the result is an empty list.
QStringList WindowMenuEntries(QWidget* window)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), window->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(window, &event);
    QStringList entries;
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        // Separators are left out, so a position in the result counts real entries only.
        // everyTextFits relies on this when it picks the third one.
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                entries << action->text();
        // Closed once the texts are copied, because an open popup would keep taking the input
        // meant for the dialog.
        menu->close();
    }
    return entries;
}

// Gives a null string when the control is missing or is not a label, so a caller's comparison
// fails instead of the test crashing.
QString LabelText(CDialog& dlg, int id)
{
    auto* label = qobject_cast<QLabel*>(Control(dlg, id));
    return label != nullptr ? label->text() : QString();
}

// The line breaks and leading spaces belong to the expected text and must match the catalogue's
// entry.
const QString kGermanNotice = QString::fromUtf8("Bitte warten Sie, bis das KV-51 neu gestartet ist.\n\n"
                                                "  Ist das nicht innerhalb von 1 Minute geschehen,\n"
                                                "          ist die Aktualisierung fehlgeschlagen und muss\n"
                                                "          wiederholt werden.\n");

}  // namespace

// Each test function, and each data row, runs between init and cleanup, so it gets a fresh
// scripted session and leaves no locale behind. A test sets its locale first, then adds ports,
// then builds the dialog, because the dialog takes its texts and its port list from what is in
// place by then.
class TranslationTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the class; begin and end bracket each run, and restartSystem gives a
    // test a second start without ports.
    ScriptedSession m_session;

    std::shared_ptr<ScriptedDevice> AddManualPort() { return m_session.addManualPort(); }

private slots:
    void init() { m_session.begin(); }

    void cleanup()
    {
        // With all four variables unset no catalogue is taken, as the "nothing set" row checks, so
        // the next test starts in English. This also runs after a test that failed halfway.
        UseLocale(nullptr, nullptr, nullptr, nullptr);
        m_session.end();
    }

    // gettext's order: LC_ALL, LC_MESSAGES, LANG name the locale; LANGUAGE
    // goes before it, unless the locale is C.
    void userLanguages_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("all");
        QTest::addColumn<QString>("messages");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("loaded");  // the catalogue LoadTranslations takes
        // A null QString, which the test turns into an unset variable. It differs from the "" of
        // the last row, which sets the variable to an empty value.
        const QString unset;
        QTest::newRow("nothing set") << unset << unset << unset << unset << QStringList() << "";
        // The encoding suffix is cut off: de_DE.UTF-8 asks for de_DE.
        QTest::newRow("LANG") << unset << unset << unset << "de_DE.UTF-8" << QStringList{"de_DE"} << "de_DE";
        // Only the strongest locale variable counts; LANG's French is not added as a second
        // choice. The loaded name keeps the territory that was asked for.
        QTest::newRow("LC_MESSAGES before LANG") << unset << unset << "de_AT.UTF-8" << "fr_FR.UTF-8"
                                                 << QStringList{"de_AT"} << "de_AT";
        QTest::newRow("LC_ALL before all") << unset << "fr_FR.UTF-8" << "de_DE.UTF-8" << "de_DE.UTF-8"
                                           << QStringList{"fr_FR"} << "";
        // The locale's own language follows the LANGUAGE list. There is no French catalogue, so
        // the search moves on to the second item, de.
        QTest::newRow("LANGUAGE first") << "fr:de" << unset << unset << "fr_FR.UTF-8"
                                        << QStringList{"fr", "de", "fr_FR"} << "de";
        // English needs no catalogue, so reaching it ends the search. German comes later in the
        // list but must not be loaded for someone who prefers English.
        QTest::newRow("LANGUAGE, English first") << "en_GB:de" << unset << unset << "de_DE.UTF-8"
                                                 << QStringList{"en_GB", "de", "de_DE"} << "";
        QTest::newRow("LANGUAGE ignored under C") << "de" << unset << unset << "C.UTF-8" << QStringList() << "";
        // LC_ALL outranks LANG, so the locale is POSIX here although LANG names a German one, and
        // LANGUAGE is dropped with it.
        QTest::newRow("LANGUAGE ignored under POSIX") << "de" << "POSIX" << unset << "de_DE.UTF-8" << QStringList()
                                                      << "";
        // The leading and trailing colons make empty items, which are skipped, and the @euro
        // modifier is cut from both sources.
        QTest::newRow("modifier, empty items") << "::de_CH@euro:" << unset << unset << "de_DE@euro"
                                               << QStringList{"de_CH", "de_DE"} << "de_CH";
        QTest::newRow("no catalogue") << unset << unset << unset << "fr_FR.UTF-8" << QStringList{"fr_FR"} << "";
        QTest::newRow("empty LC_ALL counts as unset") << unset << "" << unset << "de_DE.UTF-8"
                                                      << QStringList{"de_DE"} << "de_DE";
    }
    void userLanguages()
    {
        QFETCH(QString, language);
        QFETCH(QString, all);
        QFETCH(QString, messages);
        QFETCH(QString, lang);
        QFETCH(QStringList, expected);
        QFETCH(QString, loaded);
        // The returned pointer points into keep, which therefore has to outlive the use of it. The
        // test is isNull rather than isEmpty, so that an empty value still reaches setenv.
        auto arg = [](const QString& s, QByteArray& keep) -> const char* {
            keep = s.toUtf8();
            return s.isNull() ? nullptr : keep.constData();
        };
        // One buffer for each argument: all four pointers are in use at once during UseLocale, and
        // a shared buffer would be overwritten.
        QByteArray k1, k2, k3, k4;
        const std::string took = UseLocale(arg(language, k1), arg(all, k2), arg(messages, k3), arg(lang, k4));
        QStringList languages;
        // Asked for separately from the load, so that a failure shows whether the order of
        // languages or the choice of catalogue is wrong.
        for (const std::string& l : platform::ui::UserLanguages())
            languages << QString::fromStdString(l);
        QCOMPARE(languages, expected);
        QCOMPARE(QString::fromStdString(took), loaded);
    }

    // Under a German locale every text of the dialog, its window menu, its
    // questions and boxes and the About box is German, Qt's buttons too;
    // names and the version line stay as they are.
    void germanDialog()
    {
        QCOMPARE(UseLocale(nullptr, nullptr, nullptr, "de_DE.UTF-8"), std::string("de_DE"));
        // Added before the dialog is built, so that the port is in its list. The transfer stays
        // pending until the test calls complete().
        auto dev = AddManualPort();
        ObservedReflashDlg dlg;
        BoxAnswerer boxes;
        QString aboutTitle;
        QStringList aboutLabels, aboutButtons;
        RunDialog(dlg, boxes, [&] {
            QWidget* w = dlg.GetWidget();
            QCOMPARE(w->windowTitle(), QStringLiteral("Brenmark Reflasher"));
            QCOMPARE(LabelText(dlg, IDC_INTRO),
                     QString::fromUtf8("Aktualisiert die AVR-Software Ihres KV-51 auf Version 1.4"));
            QCOMPARE(LabelTexts(w), (QStringList{LabelText(dlg, IDC_INTRO),
                                                 QString::fromUtf8("&MIDI-Ausgang wählen, an dem Ihr Gerät angeschlossen ist:"),
                                                 QString::fromUtf8("Bitte vor dem Aktualisieren die Anleitung lesen."),
                                                 QString::fromUtf8("Das Gerät während der Aktualisierung nicht trennen.")}));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Starten"));
            QCOMPARE(Button(dlg, IDC_EXIT)->text(), QStringLiteral("&Beenden"));
            QCOMPARE(Button(dlg, IDC_INSTRUCTIONS)->text(), QStringLiteral("A&nleitung"));
            QCOMPARE(Bar(dlg)->accessibleName(), QStringLiteral("Fortschritt der Aktualisierung"));
            QCOMPARE(Ports(dlg)->itemText(0), QStringLiteral("KV Port"));
            QCOMPARE(WindowMenuEntries(w), (QStringList{QStringLiteral("&Verschieben"),
                                                        QString::fromUtf8("&Schließen\tAlt+F4"),
                                                        QString::fromUtf8("Ü&ber Reflash...")}));

            // A transfer: the button, then the exit question with Qt's own
            // German buttons, answered No.
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Abbrechen"));
            QStringList questionButtons;
            ExpectedBox question{QString::fromUtf8("Möchten Sie das Programm wirklich beenden?"),
                                 QString::fromUtf8("Übertragung läuft..."), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Question, QMessageBox::No};
            // The buttons exist only while the box is open, so their texts are collected from
            // inside it and compared afterwards.
            question.whileOpen = [&] {
                for (QAbstractButton* b : TopMessageBox()->buttons())
                    questionButtons << b->text();
            };
            // Must be announced before the click: the question is shown and answered within
            // click(), which is why allAnswered() can be checked straight after it.
            boxes.expect(question);
            Button(dlg, IDC_EXIT)->click();
            QVERIFY(boxes.allAnswered());
            // The order of a box's buttons depends on the platform's style, so they are sorted
            // before the comparison.
            questionButtons.sort();
            QCOMPARE(questionButtons, (QStringList{QStringLiteral("&Ja"), QStringLiteral("&Nein")}));
            boxes.expect({QString::fromUtf8("Möchten Sie wirklich abbrechen?"), QString::fromUtf8("Übertragung läuft..."),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Question, QMessageBox::No});
            // During a transfer the same button asks to cancel. The answer is No, so the transfer
            // is still running for the completion step.
            Button(dlg, IDC_UPDATE)->click();
            QVERIFY(boxes.allAnswered());

            // The completion notice.
            g_now = sendTime + kWholeWaitMs;
            boxes.expect({kGermanNotice, QString::fromUtf8("Übertragung abgeschlossen..."), QMessageBox::Ok,
                          QMessageBox::Information, QMessageBox::Ok});
            QVERIFY(dev->complete());
            // Three boxes so far: the exit question, the cancel question and this notice. The
            // notice does not come from a click, so it has to be waited for.
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 3; }, 5000));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Starten"));

            // A device that cannot be opened: the transmitter's record.
            dev->failOpen = true;
            QString okText;
            ExpectedBox failure{QString::fromUtf8("Der MIDI-Ausgang konnte nicht geöffnet werden"),
                                QString::fromUtf8("MIDI-Gerätefehler"), QMessageBox::Ok, QMessageBox::Critical,
                                QMessageBox::Ok};
            failure.whileOpen = [&] { okText = TopMessageBox()->button(QMessageBox::Ok)->text(); };
            boxes.expect(failure);
            Button(dlg, IDC_UPDATE)->click();
            QVERIFY(boxes.allAnswered());
            QCOMPARE(okText, QStringLiteral("OK"));

            // The About box.
            QTimer reader;
            // The About box is modal, so a timer reads and closes it from within the event loop
            // while it is open.
            QObject::connect(&reader, &QTimer::timeout, [&] {
                QWidget* about = QApplication::activeModalWidget();
                // Ticks also arrive before the About box is up, when the active modal widget is
                // the dialog itself or nothing. Message boxes are left to the BoxAnswerer.
                if (about == nullptr || about == w || qobject_cast<QMessageBox*>(about) != nullptr)
                    return;
                aboutTitle = about->windowTitle();
                aboutLabels = LabelTexts(about);
                for (QPushButton* b : about->findChildren<QPushButton*>())
                    aboutButtons << b->text();
                about->close();
            });
            reader.start(5);
            QVERIFY(PickFromWindowMenu(w, QString::fromUtf8("Ü&ber Reflash...")));
            // Waits until the dialog is the active modal window again, so that the About box is
            // gone before the run ends.
            QVERIFY(WaitFor([&] { return !aboutTitle.isEmpty() && QApplication::activeModalWidget() == w; }, 5000));
        });
        // Compared after the dialog has closed, which is why these variables are declared outside
        // the lambda.
        QCOMPARE(aboutTitle, QString::fromUtf8("Über Reflasher"));
        QCOMPARE(aboutLabels, (QStringList{QStringLiteral(REFLASH_VERSION_LINE),
                                           QStringLiteral("Copyright (C) " REFLASH_MAKER_LEGAL_NAME)}));
        QCOMPARE(aboutButtons, QStringList{QStringLiteral("OK")});
    }

    // The boxes of the instructions and of a missing image, and the empty
    // port list, in German.
    void germanBoxesAndEmptyList()
    {
        UseLocale(nullptr, nullptr, nullptr, "de_DE.UTF-8");
        // A table without entries: the image cannot be found, so Update reports an internal error.
        // It stays in force until the function ends.
        resources::ScopedResourceTable noImage(std::vector<resources::ResourceEntry>{});
        AddManualPort();
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            boxes.expect({QString::fromUtf8("Das Software-Abbild konnte nicht geladen werden."),
                          QStringLiteral("Interner Fehler"), QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok});
            RunDialog(dlg, boxes, [&] {
                Button(dlg, IDC_UPDATE)->click();
                QVERIFY(boxes.allAnswered());
            });
        }
        m_session.restartSystem();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            // With no port the list holds a placeholder as its first item, and that text is
            // translated as well.
            QCOMPARE(Ports(dlg)->itemText(0), QString::fromUtf8("<Kein MIDI-Ausgang verfügbar>"));
        });
    }

    // In every language the program has, and in English, the fixed-size
    // dialog and the About box show each text whole under the default font:
    // idle, during a transfer (Cancel), with no port, and the About box.
    void everyTextFits_data()
    {
        QTest::addColumn<QString>("language");
        // An empty name stands for English, matching what UseLocale returns when it takes no
        // catalogue.
        QTest::newRow("en") << QString();
        const QDir folder(QStringLiteral(REFLASH_QM_DIR));
        const QString prefix = QStringLiteral(REFLASH_TRANSLATIONS_NAME "_");
        // The rows come from the catalogues found in the folder, so a new language is covered
        // without a change here.
        for (const QString& file : folder.entryList({prefix + "*.qm"}, QDir::Files, QDir::Name)) {
            // Leaves only the language: with the prefix removed "de.qm" remains, and dropping its
            // last three characters gives "de".
            const QString language = file.mid(prefix.size()).chopped(3);
            QTest::newRow(qPrintable(language)) << language;
        }
        // Without this check an empty or wrong folder would leave just the English row, and the
        // test would pass having measured no translation.
        QVERIFY(folder.exists(prefix + "de.qm"));
    }
    void everyTextFits()
    {
        QFETCH(QString, language);
        // The row de becomes the locale de.UTF-8, while English uses the C locale.
        const QByteArray lang = language.isEmpty() ? QByteArray("C.UTF-8") : language.toUtf8() + ".UTF-8";
        // Ensures that the catalogue under test is really loaded; otherwise the English texts
        // would be measured in its place.
        QCOMPARE(QString::fromStdString(UseLocale(nullptr, nullptr, nullptr, lang.constData())), language);
        QStringList cut;
        auto dev = AddManualPort();
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            RunDialog(dlg, boxes, [&] {
                QWidget* w = dlg.GetWidget();
                cut << CutTexts(w);
                Button(dlg, IDC_UPDATE)->click();
                QVERIFY(dev->isOpen());
                // Measured again because the Update button now shows its Cancel text, whose width
                // differs.
                cut << CutTexts(w);
                QTimer reader;
                bool read = false;
                QObject::connect(&reader, &QTimer::timeout, [&] {
                    QWidget* about = QApplication::activeModalWidget();
                    if (about == nullptr || about == w)
                        return;
                    cut << CutTexts(about);
                    read = true;
                    about->close();
                });
                reader.start(5);
                const QStringList entries = WindowMenuEntries(w);
                QCOMPARE(entries.size(), 3);
                // Picked by position, since the text differs in each language. The count checked
                // above guards the index.
                QVERIFY(PickFromWindowMenu(w, entries.at(2)));  // About
                QVERIFY(WaitFor([&] { return read && QApplication::activeModalWidget() == w; }, 5000));
            });
        }
        // Starts again without ports, for the measurement of the dialog with no port to offer. The
        // first dialog is already destroyed.
        m_session.restartSystem();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] { cut << CutTexts(dlg.GetWidget()); });
        // Findings from all states are gathered first, so one failure lists every text that is cut
        // and not just the first.
        QCOMPARE(cut.join(u'\n'), QString());
    }

    // Without a catalogue for the user's language the texts are the English
    // ones, exactly; with one, a text it lacks stays English.
    void fallsBackToEnglish()
    {
        QCOMPARE(UseLocale(nullptr, nullptr, nullptr, "fr_FR.UTF-8"), std::string());
        AddManualPort();
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            RunDialog(dlg, boxes, [&] {
                // Compared in full, access key marks included, so a changed English source text is
                // noticed here.
                QCOMPARE(LabelText(dlg, IDC_INTRO),
                         QStringLiteral("This program will update your KV-51 AVR software to ver. 1.4"));
                QCOMPARE(LabelTexts(dlg.GetWidget()),
                         (QStringList{LabelText(dlg, IDC_INTRO),
                                      QStringLiteral("Select the MIDI output &port that your device is connected to:"),
                                      QStringLiteral("Please read instructions before attempting update."),
                                      QStringLiteral("Do not disconnect the device while update is in progress.")}));
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
                QCOMPARE(Button(dlg, IDC_EXIT)->text(), QStringLiteral("E&xit"));
                QCOMPARE(Button(dlg, IDC_INSTRUCTIONS)->text(), QStringLiteral("&Instructions"));
                QCOMPARE(WindowMenuEntries(dlg.GetWidget()),
                         (QStringList{"&Move", "&Close\tAlt+F4", "&About Reflash..."}));
            });
        }
        // The language changes within the running process, and the lookups below use the new
        // catalogue at once.
        QCOMPARE(UseLocale(nullptr, nullptr, nullptr, "de_DE.UTF-8"), std::string("de_DE"));
        // A text without an entry comes back unchanged.
        QCOMPARE(platform::ui::TranslatedText("A text no catalogue has"), QStringLiteral("A text no catalogue has"));
        QCOMPARE(platform::ui::TranslatedText("Brenmark Reflasher"), QStringLiteral("Brenmark Reflasher"));
        // Shows that the German catalogue is in use, so the unchanged text above comes from the
        // fallback and not from a catalogue that failed to load.
        QCOMPARE(platform::ui::TranslatedText("Load in progress..."), QString::fromUtf8("Übertragung läuft..."));
    }
};

// Supplies main with the application object that the widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TranslationTest)
#include "translation_test.moc"
