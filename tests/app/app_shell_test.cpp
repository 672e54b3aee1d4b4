// The application shell: names derived from the executable's path, and the
// program's start without a display.
#include <QProcess>
#include <QTest>

#include "platform/ui/win_app.h"
#include "reflash_version.h"

// Checks the application object in two ways. The name tests build a CWinApp in this process, give
// it a path and read back the application name, the help file path and the registered instance.
// The other tests start the real executable as a child process with the display variables removed,
// then compare its exit status and its two output streams. The test itself runs on a core
// application without a GUI, so it needs no display either.
class AppShellTest : public QObject {
    Q_OBJECT

private slots:
    void moduleNames_data()
    {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("helpPath");
        // Without an extension the whole file name is kept and .HLP is appended to the path.
        QTest::newRow("no extension") << "/usr/lib/reflash/reflash" << "reflash" << "/usr/lib/reflash/reflash.HLP";
        QTest::newRow("with extension") << "/opt/Tools/Update.exe" << "Update" << "/opt/Tools/Update.HLP";
        // Only a dot after the last slash may start an extension. Cutting at the last dot of the
        // whole path would leave /home/u/ here.
        QTest::newRow("dot in a folder name")
            << "/home/u/.local/bin/reflash" << "reflash" << "/home/u/.local/bin/reflash.HLP";
        QTest::newRow("dot in a folder, extension in the name")
            << "/srv/Setup.files/Update.exe" << "Update" << "/srv/Setup.files/Update.HLP";
        // Just the last dot counts: .4 is dropped and reflash.v1 remains, both as the name and in
        // front of .HLP.
        QTest::newRow("two dots in the name") << "/x/reflash.v1.4" << "reflash.v1" << "/x/reflash.v1.HLP";
        // A leading dot belongs to the name; treating it as the start of an extension would leave
        // no name at all.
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
        // Constructing the object is enough to register it as the current application, so each
        // data row sees its own.
        QCOMPARE(AfxGetApp(), &app);
    }

    void givenAppNameIsKept()
    {
        // A name passed to the constructor takes precedence over the one SetModulePath would
        // derive, which would be reflash here.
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
        // This has to go as well: a test run that sets it to offscreen would pass it on, and the
        // program would then start without a display.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(REFLASH_EXE), {});
        QVERIFY(program.waitForFinished(20000));
        // An abort inside Qt would be reported as CrashExit, so this tells a deliberate exit from
        // a crash.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        // Status 1 stands for a missing display, while a wrong command line gives 2 in the table
        // below.
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        // One newline means one complete line, so extra diagnostics from Qt would fail the test
        // too.
        QCOMPARE(err.count(u'\n'), 1);
        QVERIFY(err.contains(QStringLiteral("no display")));
        QVERIFY(err.contains(QStringLiteral("xvfb-run")));
        QVERIFY(err.contains(QStringLiteral("reflash-send")));
    }

    // Help, version and a wrong command line are answered on the terminal,
    // never by a window: with no display at all, as with one.
    void commandLineAnsweredWithoutAWindow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");  // a part of standard output
        QTest::addColumn<QString>("err");  // a part of standard error
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "reflash-send --help" << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << "  -v, --version" << "";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "reflash " REFLASH_VERSION "\n" << "";
        // The Qt option takes a value, so the parser has to step over both -style and fusion to
        // reach -v, and must not take fusion for a stray argument.
        QTest::newRow("-v after a Qt option") << QStringList{"-style", "fusion", "-v"} << 0 << "reflash " REFLASH_VERSION << "";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "" << "reflash: unknown option --bogus\n";
        QTest::newRow("an argument") << QStringList{"file.syx"} << 2 << "" << "Try 'reflash --help'";
    }
    void commandLineAnsweredWithoutAWindow()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // Every row runs twice and must give the same answer, first with no platform to draw on
        // and then with one.
        for (const bool display : {false, true}) {
            QProcess program;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            if (display)
                env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            program.setProcessEnvironment(env);
            program.start(QStringLiteral(REFLASH_EXE), args);
            // A window would stay open: the program is killed after the wait.
            const bool ended = program.waitForFinished(10000);
            // Ended before the check below, because a failing QVERIFY2 leaves the function at
            // once.
            if (!ended)
                program.kill();
            QVERIFY2(ended, "still running: it opened its window");
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), status);
            const QString gotOut = QString::fromLocal8Bit(program.readAllStandardOutput());
            const QString gotErr = QString::fromLocal8Bit(program.readAllStandardError());
            QVERIFY2(gotOut.contains(out), qPrintable(gotOut));
            // A successful answer must leave standard error empty; a refused command line must
            // explain itself there.
            QVERIFY2(status == 0 ? gotErr.isEmpty() : gotErr.contains(err), qPrintable(gotErr));
            // On a refusal nothing may reach standard output, where a script reading the program's
            // answer could mistake it for a result.
            if (status != 0)
                QCOMPARE(gotOut, QString());
        }
    }
};

// Provides a QCoreApplication only, which is enough for QProcess.
QTEST_GUILESS_MAIN(AppShellTest)
#include "app_shell_test.moc"
