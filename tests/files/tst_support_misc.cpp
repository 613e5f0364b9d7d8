/*
 * Tests the support_misc helpers: deleting a file, making one executable, loading text, stripping
 * one character, printing a Platform value and the build switches. Every slot writes its files
 * through write() into the one QTemporaryDir the test object holds, so files from earlier slots
 * stay there during the run. LogCapture collects log output as "level: text" lines, which the
 * slots compare exactly. The platform rows are data-driven: platform_data() fills the table and
 * QTest runs platform() once for each row.
 */
#include "files/support_misc.h"

#include "../common/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestSupportMisc : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    // Creates or truncates the file `name` in the temporary directory with the given bytes and
    // returns its full path. The QFile closes when it goes out of scope, so the bytes are on disk
    // before the caller uses the path.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

private slots:
    void ensureFileIsDeleted() {
        const QString file = write("stale.bin", "x");
        support_misc::ensure_file_is_deleted(file);
        QVERIFY(!QFile::exists(file));
        support_misc::ensure_file_is_deleted(file); // missing: nothing happens

        // A directory passed to ensure_file_is_deleted is left in place, as the isDir() check
        // below shows.
        QVERIFY(QDir(dir_.path()).mkdir("adir"));
        support_misc::ensure_file_is_deleted(dir_.filePath("adir"));
        QVERIFY(QFileInfo(dir_.filePath("adir")).isDir());
    }

    void markFileExecutable() {
        const QString file = write("tool", "#!/bin/sh\n");
        // The file starts read-only (0444) so the test can show that execute bits are added while
        // the read bits stay: 0444 becomes 0555.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0444) == 0);
        LogCapture log;
        QVERIFY(support_misc::mark_file_executable(file));
        // Value-initialised so that no field holds garbage if stat fails before the QVERIFY stops
        // the slot.
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(file).constData(), &st) == 0);
        // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits and drops
        // the file-type bits of st_mode.
        QCOMPARE(int(st.st_mode & 07777), 0555);
        QCOMPARE(log.lines(),
                 QStringList{"debug: Changing file permissions to make it executable: \"" + file + "\""});

        log.clear();
        const QString missing = dir_.filePath("missing");
        QVERIFY(!support_misc::mark_file_executable(missing));
        QCOMPARE(log.lines(), QStringList{"warning: Failed to mark file (doesn't exist) as executable: \"" +
                                          missing + "\""});
    }

    void loadTextFile() {
        // The five bytes "ab\0cd" load as "ab": text stops at the embedded NUL.
        QCOMPARE(support_misc::load_text_file(write("nul.txt", QByteArray("ab\0cd", 5))), QString("ab"));
        // Multi-byte UTF-8 sequences are decoded, as the comparison with QString::fromUtf8 shows.
        QCOMPARE(support_misc::load_text_file(write("utf8.txt", "gr\xc3\xbc\xc3\x9f\n")),
                 QString::fromUtf8("grüß\n"));
        const QString missing = dir_.filePath("missing.txt");
        // A missing file is reported by throwing a QString, not by an empty result. QFAIL fails
        // the slot if the call returns normally.
        try {
            support_misc::load_text_file(missing);
            QFAIL("no exception");
        } catch (const QString& text) {
            QCOMPARE(text, "Couldn't open file: " + missing);
        }
    }

    void removeCarriageReturns() {
        // Every CR is removed, including a trailing one with no LF after it: "a\r\nb\r" becomes
        // "a\nb".
        QCOMPARE(support_misc::remove_carriage_returns("a\r\nb\r", QChar(13)), QString("a\nb"));
        // The character to remove is a parameter and the match is case-sensitive: removing 'a'
        // from "aAa" leaves "A".
        QCOMPARE(support_misc::remove_carriage_returns("aAa", QChar('a')), QString("A"));
        QCOMPARE(support_misc::maybe_use_file_instead_of_resource(":resources/x"), QString(":resources/x"));
    }

    void platform_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<bool>("isThisBuild");
        QTest::newRow("Linux") << int(support_misc::Linux) << "Linux" << true;
        QTest::newRow("macOS") << int(support_misc::macOS) << "macOS" << false;
        QTest::newRow("windows") << int(support_misc::windows) << "windows" << false;
        QTest::newRow("unknown") << int(support_misc::unknown) << "unknown" << false;
        // The value 7 is outside the named values. It prints as nothing and matches no build.
        QTest::newRow("outside") << 7 << "" << false;
    }
    void platform() {
        QFETCH(int, platform);
        QFETCH(QString, printed);
        QFETCH(bool, isThisBuild);
        QString text;
        // The quoting of the stream is left as it was: the string after it is still quoted.
        QDebug(&text) << support_misc::Platform(platform) << QString("q");
        // Both sides are trimmed because QDebug puts spaces between items. For the "outside" row
        // the expected text trims to just "\"q\"", which also shows the stream still quotes
        // strings.
        QCOMPARE(text.trimmed(), (printed + " \"q\"").trimmed());
        // Only the Linux row expects true, so this slot assumes a Linux build, as buildSwitches
        // checks directly.
        QCOMPARE(support_misc::compiled_for_platform(support_misc::Platform(platform)), isThisBuild);
    }

    void buildSwitches() {
        // With no argument the function returns the platform of this build.
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::Linux);
#ifdef SERVICE_BUILD
        // The switches must agree with the macros this test file is compiled with.
        QVERIFY(have_service_build());
#else
        QVERIFY(!have_service_build());
#endif
#ifdef DEBUG
        QVERIFY(support_misc::compiled_w_DEBUG);
#else
        QVERIFY(!support_misc::compiled_w_DEBUG);
#endif
    }

    void showResourcesListsTheTree() {
        LogCapture log;
        support_misc::show_resources();
        // show_resources logs resource paths in quotes. Two known entries under :resources are
        // enough to show that the tree is walked.
        QVERIFY(log.contains("\":resources/firmware.bin\""));
        QVERIFY(log.contains("\":resources/settings_GUI.json\""));
    }
};

QTEST_GUILESS_MAIN(TestSupportMisc)
#include "tst_support_misc.moc"
