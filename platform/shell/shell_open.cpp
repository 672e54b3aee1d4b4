#include "platform/shell/shell_open.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>

bool ShellOpenDocument(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    // The bytes are the file system's; QFile decodes them the way it will
    // encode them again, and the URL escapes what a command line would not
    // survive.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(path)));
}
