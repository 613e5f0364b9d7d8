// The records of upgrades under way and their history, in a directory of the test's own: what a later
// start finds of an upgrade that was cut short, and that nothing in the directory can stop an upgrade.

#include "files/StateDir.h"
#include "workflow/UpgradeRecords.h"

#include "../common/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

UpgradeRecords::Record record(const QString& serial) {
    UpgradeRecords::Record r;
    r.serial = serial;
    r.product = QStringLiteral("Lx-50");
    r.from = QStringLiteral("2.3.1");
    r.to = QStringLiteral("2.4.0");
    return r;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestUpgradeRecords : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString dir_;

private slots:
    void init() {
        dir_ = tmp_.path() + QStringLiteral("/state/veltaro-upgrade");
        QDir(dir_).removeRecursively();
        UpgradeRecords::set_directory(dir_);
    }

    void state_directory_data() {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_STATE_HOME")
            << QByteArray("/x/state") << QByteArray("/home/u") << "/x/state/veltaro-upgrade";
        QTest::newRow("unset: ~/.local/state")
            << QByteArray() << QByteArray("/home/u") << "/home/u/.local/state/veltaro-upgrade";
        QTest::newRow("relative XDG_STATE_HOME is ignored")
            << QByteArray("state") << QByteArray("/home/u") << "/home/u/.local/state/veltaro-upgrade";
    }
    void state_directory() {
        QFETCH(QByteArray, xdg);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        const QByteArray old_xdg = qgetenv("XDG_STATE_HOME");
        const QByteArray old_home = qgetenv("HOME");
        xdg.isNull() ? qunsetenv("XDG_STATE_HOME") : qputenv("XDG_STATE_HOME", xdg);
        qputenv("HOME", home);
        const QString found = Files::state_directory();
        qputenv("XDG_STATE_HOME", old_xdg);
        qputenv("HOME", old_home);
        QCOMPARE(found, expected);
    }

    // Written before the download, the unit's only; finished means gone, with one history line.
    void begin_then_finished() {
        QVERIFY(UpgradeRecords::begin(record("AB12")));
        QVERIFY(QFileInfo(dir_).isDir());
        QCOMPARE(QFileInfo(dir_).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
        const auto open = UpgradeRecords::unfinished("AB12");
        QVERIFY(open);
        QCOMPARE(open->from, QString("2.3.1"));
        QCOMPARE(open->to, QString("2.4.0"));
        QCOMPARE(open->state, QString("writing"));
        QVERIFY(open->started.isValid());
        QVERIFY(!UpgradeRecords::unfinished("CD34"));
        QCOMPARE(UpgradeRecords::all_unfinished().size(), size_t(1));

        UpgradeRecords::finished("AB12");
        QVERIFY(!UpgradeRecords::unfinished("AB12"));
        QVERIFY(UpgradeRecords::all_unfinished().empty());
        const QStringList history = UpgradeRecords::history();
        QCOMPARE(history.size(), 1);
        const QStringList fields = history[0].split(" | ");
        QCOMPARE(fields.size(), 7);
        QVERIFY2(QDateTime::fromString(fields[0], Qt::ISODate).isValid(), qPrintable(fields[0]));
        QCOMPARE(fields.mid(1, 5), QStringList({"AB12", "Lx-50", "2.3.1 → 2.4.0", "succeeded", "-"}));
        QVERIFY2(fields[6].endsWith(" s"), qPrintable(fields[6]));

        // A unit that was only checked has no record: no line.
        UpgradeRecords::finished("CD34");
        QCOMPARE(UpgradeRecords::history().size(), 1);
    }

    // A failure keeps the record (the unit may hold a part of the image) and is in the history once;
    // reading the unit again adds nothing.
    void failed_stays_unfinished() {
        QVERIFY(UpgradeRecords::begin(record("AB12")));
        UpgradeRecords::failed("AB12", "LIBUSB_ERROR_PIPE\nsecond | line");
        const auto open = UpgradeRecords::unfinished("AB12");
        QVERIFY(open);
        QCOMPARE(open->state, QString("failed"));
        UpgradeRecords::note_interrupted("AB12");
        const QStringList history = UpgradeRecords::history();
        QCOMPARE(history.size(), 1);
        const QStringList fields = history[0].split(" | ");
        QCOMPARE(fields.size(), 7);
        QCOMPARE(fields[4], QString("failed"));
        QCOMPARE(fields[5], QString("LIBUSB_ERROR_PIPE second / line"));
    }

    // The program was killed: the next reading of the unit finds the record and notes it, once.
    void interrupted_noted_once() {
        QVERIFY(UpgradeRecords::begin(record("AB12")));
        UpgradeRecords::note_interrupted("AB12");
        UpgradeRecords::note_interrupted("AB12");
        QVERIFY(UpgradeRecords::unfinished("AB12"));
        QStringList history = UpgradeRecords::history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0].split(" | ")[4], QString("interrupted"));
        QCOMPARE(history[0].split(" | ")[6], QString("-"));
        // Upgraded after all: the record goes, the success is the second line.
        QVERIFY(UpgradeRecords::begin(record("AB12")));
        UpgradeRecords::finished("AB12");
        history = UpgradeRecords::history();
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[1].split(" | ")[4], QString("succeeded"));
    }

    void history_keeps_latest() {
        const int limit = UpgradeRecords::history_limit;
        UpgradeRecords::history_limit = 3;
        for (int i = 0; i < 5; ++i)
            UpgradeRecords::append_history(record(QString("U%1").arg(i)), "failed", "x",
                                           QDateTime::currentDateTimeUtc());
        UpgradeRecords::history_limit = limit;
        const QStringList history = UpgradeRecords::history();
        QCOMPARE(history.size(), 3);
        QCOMPARE(history[0].split(" | ")[1], QString("U2"));
        QCOMPARE(history[2].split(" | ")[1], QString("U4"));
    }

    // A damaged record is logged and counts as none; the next upgrade replaces it.
    void damaged_record_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("\x00\xff{garbage", 10);
        QTest::newRow("cut short") << QByteArray("{\"serial\": \"AB12\", \"sta");
        QTest::newRow("another serial's path")
            << QByteArray("{\"serial\": \"../x\", \"state\": \"writing\"}");
        QTest::newRow("empty") << QByteArray();
    }
    void damaged_record() {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(dir_));
        QVERIFY(write(dir_ + "/upgrade-AB12.json", content));
        LogCapture log;
        QVERIFY(!UpgradeRecords::unfinished("AB12"));
        QVERIFY(log.contains("upgrade-AB12.json\" is damaged; ignored"));
        QVERIFY(UpgradeRecords::all_unfinished().empty());
        QVERIFY(UpgradeRecords::begin(record("AB12")));
        QVERIFY(UpgradeRecords::unfinished("AB12"));
        UpgradeRecords::finished("AB12");
        QCOMPARE(UpgradeRecords::history().size(), 1);
    }

    // A state directory that cannot be made (its parent is a file) is logged and changes nothing else.
    void unwritable_directory() {
        QVERIFY(write(tmp_.path() + "/file", "x"));
        UpgradeRecords::set_directory(tmp_.path() + "/file/veltaro-upgrade");
        LogCapture log;
        QVERIFY(!UpgradeRecords::begin(record("AB12")));
        QVERIFY(log.contains("cannot be written; going on without it"));
        QVERIFY(!UpgradeRecords::unfinished("AB12"));
        UpgradeRecords::failed("AB12", "x");
        UpgradeRecords::finished("AB12");
        UpgradeRecords::note_interrupted("AB12");
        QVERIFY(UpgradeRecords::history().isEmpty());
    }

    // Every serial the listing gives is kept, up to the 126 characters a USB string holds; anything that
    // could name another file is refused, and said.
    void serials_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("kept");
        QTest::newRow("one character") << "A" << true;
        QTest::newRow("64 characters") << QString(64, 'B') << true;
        QTest::newRow("65 characters") << QString(65, 'C') << true;
        QTest::newRow("126 characters") << QString(125, 'D') + 'e' << true;
        QTest::newRow("127 characters") << QString(127, 'E') << false;
        QTest::newRow("a path") << "../../x" << false;
        QTest::newRow("empty") << "" << false;
    }
    void serials() {
        QFETCH(QString, serial);
        QFETCH(bool, kept);
        LogCapture log;
        QCOMPARE(UpgradeRecords::begin(record(serial)), kept);
        if (!kept) {
            QVERIFY2(log.contains("No upgrade record can be kept for the serial"),
                     qPrintable(log.lines().join('\n')));
            QVERIFY(!QFileInfo::exists(dir_));
            return;
        }
        // Cut short and found again: recognised, noted, and finished at last.
        const auto open = UpgradeRecords::unfinished(serial);
        QVERIFY(open);
        QCOMPARE(open->serial, serial);
        QCOMPARE(UpgradeRecords::all_unfinished().size(), size_t(1));
        QVERIFY(!UpgradeRecords::unfinished(serial.left(serial.size() - 1) + 'x'));
        UpgradeRecords::note_interrupted(serial);
        UpgradeRecords::finished(serial);
        QVERIFY(!UpgradeRecords::unfinished(serial));
        const QStringList history = UpgradeRecords::history();
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0].split(" | ")[1], serial);
        QCOMPARE(history[1].split(" | ")[4], QString("succeeded"));
    }

    void nothing_kept_without_directory() {
        UpgradeRecords::set_directory(QString());
        QVERIFY(!UpgradeRecords::begin(record("AB12")));
        QVERIFY(!UpgradeRecords::unfinished("AB12"));
        QVERIFY(UpgradeRecords::history().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUpgradeRecords)
#include "tst_upgrade_records.moc"
