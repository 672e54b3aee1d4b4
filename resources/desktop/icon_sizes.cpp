// Build tool: writes the program icon at the sizes of the desktop's icon
// theme. Usage: icon_sizes SOURCE.png SIZE OUTPUT.png
//
// The icon is 16-colour pixel art. Whole-number enlargements repeat pixels,
// so the edges stay sharp; other sizes are smoothed.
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
    const bool whole = size % source.width() == 0;
    const QImage scaled = size == source.width()
                              ? source
                              : source.scaled(size, size, Qt::IgnoreAspectRatio,
                                              whole ? Qt::FastTransformation : Qt::SmoothTransformation);
    if (!scaled.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
