// The program's icon at each size of the desktop's icon theme is one of the
// two drawings enlarged by repeating its pixels, so it stays as sharp as the
// art: a smoothed size would hold blended pixels the drawing does not have.
// Usage: icon_pixels_test ICON_DIR APP_ID DRAWING.png...
#include <cstdio>

#include <QImage>
#include <QString>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ICON_DIR APP_ID DRAWING.png...\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const QString appId = QString::fromLocal8Bit(argv[2]);
    int failures = 0;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QString path = QStringLiteral("%1/hicolor/%2x%2/apps/%3.png").arg(dir).arg(size).arg(appId);
        const QImage icon = QImage(path).convertToFormat(QImage::Format_ARGB32);
        if (icon.isNull() || icon.width() != size || icon.height() != size) {
            std::printf("FAIL: %s is no %d px icon\n", qPrintable(path), size);
            ++failures;
            continue;
        }
        bool crisp = false;
        for (int i = 3; i < argc && !crisp; ++i) {
            const QImage drawing = QImage(QString::fromLocal8Bit(argv[i])).convertToFormat(QImage::Format_ARGB32);
            if (!drawing.isNull() && size % drawing.width() == 0)
                crisp = icon == drawing.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        }
        if (!crisp) {
            std::printf("FAIL: the %d px icon is no pixel-repeating enlargement of a drawing\n", size);
            ++failures;
        }
    }
    if (failures == 0)
        std::printf("PASS: every size repeats a drawing's pixels\n");
    return failures == 0 ? 0 : 1;
}
