#include "platform/shell/shell_open.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

bool ShellOpenDocument(const char* path)
{
    // Only a full path names a file whatever the viewer's own folder is.
    if (path == nullptr || path[0] != '/')
        return false;
    // The URL is made from the path's bytes, escaped, so that it leads to
    // the same file whatever the names are written in (decoding them as
    // text would turn a byte that is not valid there into another name), and
    // a command line on the way cannot split or interpret it.
    const QByteArray encoded = QByteArray(path).toPercentEncoding("/");
    return QDesktopServices::openUrl(QUrl::fromEncoded("file://" + encoded, QUrl::StrictMode));
}
