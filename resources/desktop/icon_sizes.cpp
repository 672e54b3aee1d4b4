// Build tool: writes the program icon at the sizes of the desktop's icon
// theme. Usage: icon_sizes SOURCE.png SIZE OUTPUT.png
//
// The icon is 16-colour pixel art: each size is a whole-number enlargement
// of a drawing, repeating its pixels, so the edges stay sharp and no colour
// is added. Other sizes are refused rather than smoothed.
#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QString>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE.png SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QImage source = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    const int size = std::atoi(argv[2]);
    if (source.isNull() || source.width() != source.height() || size <= 0) {
        std::fprintf(stderr, "%s: cannot read a square icon from %s\n", argv[0], argv[1]);
        return 1;
    }
    if (size % source.width() != 0) {
        std::fprintf(stderr, "%s: %d px is no whole enlargement of the %d px %s\n", argv[0], size, source.width(),
                     argv[1]);
        return 1;
    }
    const QImage scaled = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (!scaled.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
