// Which language the user wants, and the catalogues that bring it.
#include "platform/ui/translation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace platform::ui {
namespace {

// An unset variable and an empty one both come back as an empty string, so callers have one case
// to test.
std::string Env(const char* pszName)
{
    const char* value = std::getenv(pszName);
    return value == nullptr ? std::string() : std::string(value);
}

// "de_DE.UTF-8@euro" -> "de_DE"
std::string LanguageOf(const std::string& strLocale) { return strLocale.substr(0, strLocale.find_first_of(".@")); }

// The underscore matters: "en_GB" counts as English, while a longer code that merely starts with
// "en" does not.
bool IsEnglish(const std::string& strLanguage)
{
    return strLanguage == "en" || strLanguage.rfind("en_", 0) == 0;
}

// The catalogues in use; replaced together.
std::unique_ptr<QTranslator> g_pProgram;
std::unique_ptr<QTranslator> g_pQt;

void RemoveTranslators()
{
    for (auto* p : {&g_pProgram, &g_pQt}) {
        // A slot is empty before the first load, or when no Qt catalogue was found. A filled one
        // is taken out of the application before its translator is destroyed.
        if (*p)
            QCoreApplication::removeTranslator(p->get());
        p->reset();
    }
}

}  // namespace

std::vector<std::string> UserLanguages()
{
    std::string strLocale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        strLocale = Env(name);
        if (!strLocale.empty())
            break;
    }
    const std::string strMessages = LanguageOf(strLocale);
    // The encoding is already cut off here, so "C.UTF-8" is caught as "C" too.
    if (strMessages.empty() || strMessages == "C" || strMessages == "POSIX")
        return {};
    std::vector<std::string> languages;
    // Skips empty entries and repeats, so a language keeps its first, most wanted place.
    auto add = [&languages](const std::string& strLanguage) {
        if (strLanguage.empty())
            return;
        for (const std::string& known : languages)
            if (known == strLanguage)
                return;
        languages.push_back(strLanguage);
    };
    const std::string strList = Env("LANGUAGE");
    // For "de:fr" the pieces start at 0 and 3; the last end is clamped to the size, 5, so start
    // becomes 6 and the loop ends. An empty list gives one empty piece, which add drops.
    for (std::size_t start = 0; start <= strList.size();) {
        const std::size_t end = std::min(strList.find(':', start), strList.size());
        add(LanguageOf(strList.substr(start, end - start)));
        start = end + 1;
    }
    add(strMessages);
    return languages;
}

std::string LoadTranslations(const char* pszName, const std::string& strFolder)
{
    // Done before anything can fail, so every empty return below leaves the program in English.
    RemoveTranslators();
    QStringList folders;
    if (!strFolder.empty()) {
        folders << QString::fromLocal8Bit(strFolder);
    } else {
        // Installed, the program lives in lib/<program>/ and its catalogues
        // in share/<program>/translations; in the build tree it is one level
        // less deep.
        const QString strDir = QCoreApplication::applicationDirPath();
        const QString strShare = QStringLiteral("/share/%1/translations").arg(QString::fromLocal8Bit(pszName));
        folders << strDir + QStringLiteral("/../..") + strShare << strDir + QStringLiteral("/..") + strShare;
    }
    for (const std::string& strLanguage : UserLanguages()) {
        // English needs no catalogue and ends the search: with "en:de" German is never tried.
        if (IsEnglish(strLanguage))
            return {};
        auto pProgram = std::make_unique<QTranslator>();
        const QString strFile = QString::fromLocal8Bit(pszName) + u'_' + QString::fromLocal8Bit(strLanguage);
        bool bLoaded = false;
        for (const QString& folder : folders) {
            // QTranslator also tries shorter names, so a request ending in "_de_DE" can be met by
            // a "_de" file; the function still returns "de_DE".
            if (pProgram->load(strFile, folder)) {
                bLoaded = true;
                break;
            }
        }
        if (!bLoaded)
            continue;
        // Qt's own texts (Yes, No, OK) in the same language; without them
        // the program's texts still are.
        auto pQt = std::make_unique<QTranslator>();
        if (pQt->load(QStringLiteral("qtbase_") + QString::fromLocal8Bit(strLanguage),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(pQt.get());
            g_pQt = std::move(pQt);
        }
        // Installed after Qt's catalogue because the latest translator is asked first. The
        // application does not own it, so the global must keep it alive.
        QCoreApplication::installTranslator(pProgram.get());
        g_pProgram = std::move(pProgram);
        return strLanguage;
    }
    return {};
}

// The lookup happens at each call, so a string fetched before LoadTranslations does not change
// afterwards.
QString TranslatedText(const char* pszText)
{
    if (pszText == nullptr)
        return {};
    return QCoreApplication::translate(kTextContext, pszText);
}

std::string Translate(const char* pszText) { return TranslatedText(pszText).toStdString(); }

}  // namespace platform::ui
