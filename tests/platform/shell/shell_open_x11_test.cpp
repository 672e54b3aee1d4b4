// Opening a page on a real X display (Xvfb): the desktop's viewer is a fake
// xdg-open, first on PATH, that records the arguments it was started with.
// Whatever the path holds, the viewer must get exactly one argument, the
// page's file URL, and no shell may interpret the path on the way.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/shell/shell_open.h"

class ShellOpenX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under xvfb-run with QT_QPA_PLATFORM=xcb");
        const QString bin = m_dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        const QString fake = bin + "/xdg-open";
        QFile script(fake);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Records the argument count, then each argument on a line of its own.
        script.write("#!/bin/sh\n"
                     "out=\"$REFLASH_TEST_OPENED\"\n"
                     "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.part\"\n"
                     "mv \"$out.part\" \"$out\"\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
        qputenv("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toLocal8Bit());
        QCOMPARE(QStandardPaths::findExecutable("xdg-open"), fake);
    }

    void handsTheViewerThePagesFileUrl_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "tools";
        QTest::newRow("dot in folder name") << "Setup.files";
        QTest::newRow("spaces and shell syntax") << "my tools $(touch PWNED) `touch PWNED` ; touch PWNED &";
        QTest::newRow("quotes, hash, percent") << "it's \"#1\" 100%";
        QTest::newRow("non-ASCII") << QString::fromUtf8("Gerät ünd ñ");
    }

    void handsTheViewerThePagesFileUrl()
    {
        QFETCH(QString, folder);
        const QString dir = m_dir.filePath(folder);
        QVERIFY(QDir().mkpath(dir));
        const QString page = dir + "/reflash.htm";
        const QString record = m_dir.filePath(QString("opened-%1").arg(++m_count));
        qputenv("REFLASH_TEST_OPENED", record.toLocal8Bit());

        QVERIFY(ShellOpenDocument(QFile::encodeName(page).constData()));

        // The viewer is started, not waited for: its record arrives later.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(record); }, 10000));
        QFile in(record);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = in.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("1"));
        const QUrl url(QString::fromUtf8(lines.value(1)));
        QCOMPARE(url.scheme(), QString("file"));
        QCOMPARE(url.toLocalFile(), page);
        QVERIFY2(!QFileInfo::exists(QDir::current().filePath("PWNED")) && !QFileInfo::exists(dir + "/PWNED"),
                 "a shell ran the path");
    }

    // A folder name that is no valid text (byte 0xE9): the URL leads to
    // those very bytes, not to a name with a replacement character.
    void handsTheViewerAFolderNameThatIsNotText()
    {
        const QByteArray dir = QFile::encodeName(m_dir.path()) + "/caf\xE9";
        QCOMPARE(::mkdir(dir.constData(), 0755), 0);
        const QByteArray page = dir + "/reflash.htm";
        const QString record = m_dir.filePath(QString("opened-%1").arg(++m_count));
        qputenv("REFLASH_TEST_OPENED", record.toLocal8Bit());

        QVERIFY(ShellOpenDocument(page.constData()));

        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(record); }, 10000));
        QFile in(record);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = in.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("1"));
        const QUrl url = QUrl::fromEncoded(lines.value(1));
        QCOMPARE(url.scheme(), QString("file"));
        QCOMPARE(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()), page);
    }

    // Qt cannot remove the folder that is not text by its name.
    void cleanupTestCase() { ::rmdir((QFile::encodeName(m_dir.path()) + "/caf\xE9").constData()); }

private:
    QTemporaryDir m_dir{QDir::tempPath() + "/reflash-open-XXXXXX"};
    int m_count = 0;
};

QTEST_MAIN(ShellOpenX11Test)
#include "shell_open_x11_test.moc"
