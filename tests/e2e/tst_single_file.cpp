// The built program is one file: copied alone into an empty directory, it still unpacks the tool, its
// library and both firmware images, and the unpacked tool runs; a copy of it with one byte of its
// carried image changed names that file as damaged, and its bench writes and verifies nothing with it.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <csignal>

namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSingleFile : public QObject {
    Q_OBJECT
    // The environment of a program of its own in `dir`: its own temporary, runtime and state
    // directories, no other program's lock or working directory.
    static QProcessEnvironment environment(const QTemporaryDir& dir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VELTARO_UNITS_DIR", dir.filePath("units"));
        env.insert("TMPDIR", dir.filePath("tmp"));
        env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
        env.insert("XDG_STATE_HOME", dir.filePath("state"));
        return env;
    }
    static bool make_directories(const QTemporaryDir& dir) {
        return QDir(dir.path()).mkdir("tmp") && QDir(dir.path()).mkdir("run") &&
               QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner);
    }

private slots:
    void copiedProgramUnpacksEverything() {
        QTemporaryDir dir;
        const QString program = dir.filePath("veltaro-upgrade");
        QVERIFY(QFile::copy(UPGRADE_BINARY_DIR "/veltaro-upgrade", program));
        QProcess run;
        QVERIFY(make_directories(dir));
        run.setProcessEnvironment(environment(dir));
        run.setWorkingDirectory(dir.path());
        run.start(program, {"-s"});
        QByteArray err;
        // Start-up logs each file it unpacks and then the window's readiness; no need to wait longer.
        QTRY_VERIFY_WITH_TIMEOUT((err += run.readAllStandardError()).contains("Starting sm_A"), 20000);
        run.terminate();
        QVERIFY(run.waitForFinished(30000));
        QCOMPARE(run.exitCode(), 128 + SIGTERM);
        for (const char* name : {"firmware.dfu", "firmware.bin", "dfu-util", "libusb-1.0.so.0"})
            QVERIFY2(err.contains(QByteArray("Extracted  \"") + name + "\""), name);
        QVERIFY(!err.contains("Failed to extract"));
        // Ended by a signal, it still removes its working directory.
        const QRegularExpressionMatch m =
            QRegularExpression("executable: \"(.*/upgrade_[^/\"]+)/dfu-util\"").match(QString::fromUtf8(err));
        QVERIFY(m.hasMatch());
        QVERIFY(!QFileInfo::exists(m.captured(1)));
    }

    // As a damaged download or disk would leave it: the bench names the file and checks no unit with it.
    void damagedCopyOnTheBench() {
        QTemporaryDir dir;
        QVERIFY(make_directories(dir));
        // The carried image's own resource: its bytes after their length (rcc: 32 bits, big-endian); the
        // DfuSe file holds the same bytes after a header of its own.
        QByteArray program = read_all(UPGRADE_BINARY_DIR "/veltaro-upgrade");
        const QByteArray image = read_all(UPGRADE_FIRMWARE_BIN);
        QByteArray length(4, '\0');
        qToBigEndian(quint32(image.size()), length.data());
        const int at = program.indexOf(length + image);
        QVERIFY(at > 0);
        program[at + 4 + 4096] = char(program[at + 4 + 4096] ^ 0x20);
        QFile copy(dir.filePath("veltaro-upgrade"));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(program) == program.size());
        copy.close();
        QVERIFY(copy.setPermissions(copy.permissions() | QFileDevice::ExeOwner));
        // An up-to-date unit: the bench verifies it at once, unless it has no sound image to do it with.
        QProcessEnvironment env = environment(dir);
        env.insert("VELTARO_SIM_FIRMWARE", UPGRADE_FIRMWARE_BIN);
        QProcess setup;
        setup.setProcessEnvironment(env);
        setup.start(UPGRADE_SOURCE_DIR "/simulator/dfu-util_simulator.sh",
                    {"--dfu-util-command", "setup_prepared_config", "current"});
        QVERIFY(setup.waitForFinished(30000) && setup.exitCode() == 0);
        const QString flash = dir.filePath("units/units/3574364C3034/flash.bin");
        const QByteArray before = read_all(flash);
        QVERIFY(!before.isEmpty());

        QProcess run;
        run.setProcessEnvironment(env);
        run.setWorkingDirectory(dir.path());
        run.start(copy.fileName(), {"-s", "--station"});
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += run.readAllStandardError())
                .contains("failed: \"the program is damaged (its file firmware.bin is not as "
                          "it was built)\""),
            30000);
        run.terminate();
        QVERIFY(run.waitForFinished(30000));
        QVERIFY2(err.contains("Carried file damaged: \"") && err.contains("/firmware.bin\" SHA-256 expected"),
                 err.constData());
        QVERIFY(
            err.contains("Bench: the program is damaged: its file \"firmware.bin\" is not as it was built."));
        QVERIFY(!err.contains("\" verified"));
        QCOMPARE(read_all(flash), before);
    }
};

QTEST_GUILESS_MAIN(TestSingleFile)
#include "tst_single_file.moc"
