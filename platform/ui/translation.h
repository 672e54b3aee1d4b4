#pragma once
// The program's texts in the user's language. The dialogs' templates, window
// texts, message boxes and window menu hold English texts; this layer shows
// each in the language of the catalogue that LoadTranslations installed, and
// the English text itself where the catalogue has none. A text is marked for
// the translation tools where it is written, with
// QT_TRANSLATE_NOOP("Reflasher", "..."), the one context all of them share.
#include <string>
#include <vector>

#include <QString>

namespace platform::ui {

inline constexpr const char* kTextContext = "Reflasher";

// The languages the user asks for, most wanted first, as gettext reads the
// locale settings: the locale for messages is the first of LC_ALL,
// LC_MESSAGES and LANG that is set; under "C" or "POSIX" (or none) the
// program speaks English and LANGUAGE counts for nothing; otherwise the
// colon-separated list in LANGUAGE comes first, then that locale. Encoding
// and modifier ("de_DE.UTF-8@euro") are left off: "de_DE".
std::vector<std::string> UserLanguages();

// Installs the catalogue "<name>_<language>.qm" for the first of the user's
// languages that has one (a language "en..." before it keeps the program
// English), looked for in strFolder, or where the program is installed when
// strFolder is empty; with it Qt's own translations in that language, for
// the standard buttons. Returns the language of the catalogue, empty when
// the program stays English. Call after the application object exists;
// calling it again replaces the earlier catalogues.
std::string LoadTranslations(const char* pszName, const std::string& strFolder = {});

// A program text as this layer shows it (null: empty).
QString TranslatedText(const char* pszText);
// The same as UTF-8, the encoding of every text handed to this layer, for
// a text that is joined with others before it is shown.
std::string Translate(const char* pszText);

}  // namespace platform::ui
