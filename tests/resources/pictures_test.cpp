// The pictures and the program icon decoded with Qt's own image readers.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "resources/resource_ids.h"
#include "resources/load_resource.h"
#include "resources/program_icon.h"

namespace {

QByteArray Load(UINT id)
{
    DWORD length = 0;
    BYTE* block = LoadResourceData(id, length, RT_RCDATA);
    QByteArray bytes(reinterpret_cast<const char*>(block), block ? qsizetype(length) : 0);
    std::free(block);
    return bytes;
}

struct Decoded {
    QList<QSize> sizes;
    std::vector<int> delays;  // ms each frame is shown
    int loops = 0;
};

Decoded Decode(QByteArray bytes, const QByteArray& format)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    Decoded d;
    d.loops = reader.loopCount();
    // An animation reader moves on with every read; the icon reader hands out
    // its current image until told to jump, so read no more than it announces.
    const bool animation = reader.supportsAnimation();
    const int count = reader.imageCount();
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !animation && !reader.jumpToImage(i))
            break;
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        d.sizes.append(frame.size());
        d.delays.push_back(reader.nextImageDelay());
    }
    return d;
}

}  // namespace

TEST(Pictures, DecodeToTheirSizesAndFrames)
{
    struct Case {
        const char* name;
        UINT id;
        QSize size;
        std::vector<int> delays;
        bool loopsForever;
    };
    const Case cases[] = {
        {"bm_logo.gif", IDR_LOGO_GIF, QSize(141, 32), {0}, false},
        {"presetarrowup.gif", IDR_KEYS_GIF, QSize(117, 70), {0}, false},
        {"runninglight.gif", IDR_RUNLIGHT_GIF, QSize(200, 86), {500, 500, 1000}, true},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(Load(c.id), "gif");
        ASSERT_EQ(d.sizes.size(), qsizetype(c.delays.size())) << c.name;
        for (const QSize& s : d.sizes)
            EXPECT_EQ(s, c.size) << c.name;
        if (c.delays.size() > 1) {
            EXPECT_EQ(d.delays, c.delays) << c.name;
            // Qt reports an endless loop as -1.
            EXPECT_EQ(d.loops, -1) << c.name;
        }
    }
}

TEST(ProgramIcon, HoldsBothSizesIn16Colours)
{
    const QIcon icon = ProgramIcon();
    QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));

    for (const char* png : {":/icons/reflash-32.png", ":/icons/reflash-16.png"}) {
        const QImage image(QString::fromLatin1(png));
        ASSERT_FALSE(image.isNull()) << png;
        EXPECT_EQ(image.format(), QImage::Format_Indexed8) << png;
        EXPECT_LE(image.colorCount(), 16) << png;
        EXPECT_TRUE(image.hasAlphaChannel()) << png;
    }

    QFile ico(QStringLiteral(":/icons/reflash.ico"));
    ASSERT_TRUE(ico.open(QIODevice::ReadOnly));
    const Decoded d = Decode(ico.readAll(), "ico");
    EXPECT_EQ(d.sizes, (QList<QSize>{QSize(32, 32), QSize(16, 16)}));
}

int main(int argc, char** argv)
{
    // Also when CTest lists the tests, which it does without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
