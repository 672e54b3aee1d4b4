// The application shell: names derived from the executable's path, and the
// program's start without a display.
#include <QProcess>
#include <QTest>

#include "platform/ui/win_app.h"

class AppShellTest : public QObject {
    Q_OBJECT

private slots:
    void moduleNames_data()
    {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("helpPath");
        QTest::newRow("no extension") << "/usr/lib/reflash/reflash" << "reflash" << "/usr/lib/reflash/reflash.HLP";
        QTest::newRow("with extension") << "/opt/Tools/Update.exe" << "Update" << "/opt/Tools/Update.HLP";
        QTest::newRow("dot in a folder name")
            << "/home/u/.local/bin/reflash" << "reflash" << "/home/u/.local/bin/reflash.HLP";
        QTest::newRow("dot in a folder, extension in the name")
            << "/srv/Setup.files/Update.exe" << "Update" << "/srv/Setup.files/Update.HLP";
        QTest::newRow("two dots in the name") << "/x/reflash.v1.4" << "reflash.v1" << "/x/reflash.v1.HLP";
        QTest::newRow("hidden file") << "/x/.reflash" << ".reflash" << "/x/.reflash.HLP";
    }

    void moduleNames()
    {
        QFETCH(QString, exe);
        QFETCH(QString, appName);
        QFETCH(QString, helpPath);
        CWinApp app;
        app.SetModulePath(exe.toStdString());
        QCOMPARE(QString::fromLocal8Bit(app.m_pszAppName), appName);
        QCOMPARE(QString::fromLocal8Bit(app.m_pszHelpFilePath), helpPath);
        QCOMPARE(AfxGetApp(), &app);
    }

    void givenAppNameIsKept()
    {
        CWinApp app("Given");
        app.SetModulePath("/x/reflash");
        QCOMPARE(QString::fromLocal8Bit(app.m_pszAppName), QStringLiteral("Given"));
    }

    // No display at all: one line that says so, instead of Qt's abort.
    void noDisplay()
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(REFLASH_EXE), {});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(err.count(u'\n'), 1);
        QVERIFY(err.contains(QStringLiteral("no display")));
        QVERIFY(err.contains(QStringLiteral("xvfb-run")));
    }
};

QTEST_GUILESS_MAIN(AppShellTest)
#include "app_shell_test.moc"
