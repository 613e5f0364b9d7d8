// The gadget program's side of FunctionFS without a kernel: the blocks it writes to ep0, and the one ep0
// operation that answers each request, fed the unit's requests as the kernel hands them over.
#include "gadget_protocol.h"

#include <QtTest>

using emulated_unit::Setup;

namespace {

// One request of the host: its SETUP packet and, for an OUT request, its data.
struct Request {
    Setup setup;
    // Only OUT requests carry data. out() turns its size into wLength.
    QByteArray data;
};

// 0xA1 is a device-to-host class request to the interface. The 6 bytes are the size of the DFU
// status reply.
Request getstatus() {
    return {{0xA1, emulated_unit::GETSTATUS, 0, 0, 6}, {}};
}
// 0x21 is a host-to-device class request to the interface. Empty data gives wLength 0, so there is
// no data stage.
Request out(uint8_t request, uint16_t value, const QByteArray& data = {}) {
    return {{0x21, request, value, 0, static_cast<uint16_t>(data.size())}, data};
}
// The block number goes in wValue and the wanted byte count in wLength.
Request upload(uint16_t block, uint16_t length) {
    return {{0xA1, emulated_unit::UPLOAD, block, 0, length}, {}};
}
QByteArray set_address(uint32_t address) {
    // A five-byte command: byte 0x21 followed by the address, least significant byte first.
    const char bytes[] = {0x21, char(address), char(address >> 8), char(address >> 16), char(address >> 24)};
    return QByteArray(bytes, sizeof bytes);
}

// As the gadget program does: the answer, and the data handed on once the read took them.
gadget::Ep0 send(emulated_unit::Unit& unit, const Request& request) {
    // Mirrors the gadget program. The data go to the unit only when the step is a read that takes
    // them, and a later refusal is only logged as a warning, not failed.
    const gadget::Ep0 step = gadget::on_setup(unit, request.setup);
    if (step.takes_data) {
        const std::vector<uint8_t> data(request.data.begin(), request.data.end());
        if (!gadget::on_data(unit, request.setup, data))
            qWarning("the unit refused data it had accepted");
    }
    return step;
}

QByteArray le32(uint32_t value) {
    QByteArray bytes;
    // Little-endian, like put32 in gadget_protocol.cpp, so expected headers can be built the same
    // way.
    for (int i = 0; i < 4; ++i)
        bytes.append(char(value >> (8 * i)));
    return bytes;
}

} // namespace

// Registered so that a QVector<Request> can be a QTest data column.
Q_DECLARE_METATYPE(QVector<Request>)

class TestGadgetProtocol : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString unitDir(const QByteArray& knobs) {
        // Each call makes a fresh numbered directory, so no two units share a flash file.
        const QString dir = dir_.path() + "/" + QString::number(++units_);
        QDir().mkpath(dir);
        QFile flash(dir + "/flash.bin");
        flash.open(QIODevice::WriteOnly);
        // Writes 4096 bytes of the varying pattern i × 7, truncated to a byte, so a comparison
        // with the file shows that an upload read the right offsets.
        for (int i = 0; i < 4096; ++i)
            flash.putChar(char(i * 7));
        flash.close();
        QFile file(dir + "/knobs");
        file.open(QIODevice::WriteOnly);
        file.write(knobs);
        return dir;
    }
    int units_ = 0;

private slots:
    // Interface 0 with four alternate settings (five with extra_listing_line) at full and high speed, the
    // DFU functional descriptor after the last, and their names in the string block.
    void blocks_data() {
        QTest::addColumn<QByteArray>("knobs");
        QTest::addColumn<int>("alts");
        QTest::newRow("a bootloader's four") << QByteArray() << 4;
        QTest::newRow("extra_listing_line") << QByteArray("extra_listing_line=1\n") << 5;
    }
    void blocks() {
        QFETCH(QByteArray, knobs);
        QFETCH(int, alts);
        emulated_unit::Knobs k;
        QVERIFY(emulated_unit::parse_knobs(unitDir(knobs).toStdString() + "/knobs", &k));

        const std::vector<uint8_t> d = gadget::descriptors(k);
        const QByteArray blob(reinterpret_cast<const char*>(d.data()), int(d.size()));
        // Each speed has 9 bytes per alternate setting plus the 9-byte functional descriptor: 45
        // bytes with 4 settings, 54 with 5.
        const int speed = 9 * alts + 9;
        QCOMPARE(blob.size(), 20 + 2 * speed);
        // The header is five 32-bit words. The magic and flags words are pinned to 3 here, and
        // both descriptor counts are alts + 1.
        QCOMPARE(blob.left(20), le32(3) + le32(uint32_t(blob.size())) + le32(3) + le32(uint32_t(alts + 1)) +
                                    le32(uint32_t(alts + 1)));
        const QByteArray fs = blob.mid(20, speed);
        QCOMPARE(blob.mid(20 + speed), fs);
        for (int n = 0; n < alts; ++n)
            QCOMPARE(fs.mid(9 * n, 9), QByteArray::fromHex("0904000" + QByteArray::number(n) + "00fe01020" +
                                                           QByteArray::number(n + 1)));
        // The functional descriptor ends each speed's block.
        QCOMPARE(fs.right(9), QByteArray::fromHex("09210bff0000081a01"));

        const std::vector<uint8_t> s = gadget::strings(k);
        const QByteArray strings(reinterpret_cast<const char*>(s.data()), int(s.size()));
        // Four 32-bit words, then the 2-byte language code 0x0409: 18 bytes before the names.
        QCOMPARE(strings.left(18), le32(2) + le32(uint32_t(strings.size())) + le32(uint32_t(alts)) + le32(1) +
                                       QByteArray::fromHex("0904"));
        const QList<QByteArray> names = strings.mid(18).split('\0');
        QCOMPARE(names.size(), alts + 1); // the last NUL ends the list
        // Names are in setting order: first is setting 0, at(2) is setting 2.
        QCOMPARE(names.first(), QByteArray("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"));
        QCOMPARE(names.at(2), QByteArray("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"));
    }

    // After the requests before it, the last request's answer on ep0: which operation, whether it stalls,
    // how many bytes, the state byte of a status reply, and whether the unit has left.
    void answers_data() {
        QTest::addColumn<QByteArray>("knobs");
        QTest::addColumn<QVector<Request>>("requests");
        QTest::addColumn<int>("op");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("state"); // of a status reply; -1 for none
        QTest::addColumn<bool>("left");
        // The operations are stored as ints because the QTest columns are int.
        const int write = gadget::Ep0::write, read = gadget::Ep0::read, nothing = gadget::Ep0::nothing;
        const Request abort = out(emulated_unit::ABORT, 0), clrstatus = out(emulated_unit::CLRSTATUS, 0);
        const Request address = out(emulated_unit::DNLOAD, 0, set_address(0x08000000));

        QTest::newRow("status in dfuIDLE: sent")
            << QByteArray() << QVector<Request>{getstatus()} << write << false << 6 << 2 << false;
        QTest::newRow("ABORT: the status stage read")
            << QByteArray() << QVector<Request>{abort} << read << false << 0 << -1 << false;
        QTest::newRow("CLRSTATUS out of dfuERROR: an OUT request stalled by a write")
            << QByteArray() << QVector<Request>{clrstatus} << write << true << 0 << -1 << false;
        QTest::newRow("a command: its data taken")
            << QByteArray() << QVector<Request>{address} << read << false << 5 << -1 << false;
        QTest::newRow("a command in dfuERROR: stalled before its data")
            << QByteArray() << QVector<Request>{clrstatus, address} << write << true << 0 << -1 << false;
        QTest::newRow("a command's status: dfuDNBUSY")
            << QByteArray() << QVector<Request>{address, getstatus()} << write << false << 6 << 4 << false;
        QTest::newRow("UPLOAD block 1: an IN request stalled by a read")
            << QByteArray() << QVector<Request>{upload(1, 2048)} << read << true << 0 << -1 << false;
        QTest::newRow("a request to the device, not the interface: stalled")
            << QByteArray() << QVector<Request>{{{0xA0, emulated_unit::GETSTATUS, 0, 0, 6}, {}}} << read
            << true << 0 << -1 << false;
        // The address is set and completed by two status polls, and ABORT returns the unit to
        // idle. Block 2 then reads from the set address, so it matches the first 2048 bytes of
        // flash.
        QTest::newRow("UPLOAD after SET_ADDRESS: the flash's first block")
            << QByteArray() << QVector<Request>{address, getstatus(), getstatus(), abort, upload(2, 2048)}
            << write << false << 2048 << -1 << false;
        // A DNLOAD with no data is the leave request. Its status reply reports state 7, and only
        // after that does the unit count as left.
        QTest::newRow("leave: the status answers dfuMANIFEST, then the unit leaves")
            << QByteArray() << QVector<Request>{out(emulated_unit::DNLOAD, 0), getstatus()} << write << false
            << 6 << 7 << true;
        QTest::newRow("no_status_after_leave: no answer, the unit leaves")
            << QByteArray("no_status_after_leave=1\n")
            << QVector<Request>{out(emulated_unit::DNLOAD, 0), getstatus()} << nothing << false << 0 << -1
            << true;
        QTest::newRow("vanishes_during_verify: no answer to the second block")
            << QByteArray("vanishes_during_verify=1\n")
            << QVector<Request>{address, getstatus(), getstatus(), abort, upload(2, 2048), upload(3, 2048)}
            << nothing << false << 0 << -1 << true;
        QTest::newRow("vanishes_during_download: no answer to the second block written")
            << QByteArray("vanishes_during_download=1\n")
            << QVector<Request>{address,
                                getstatus(),
                                getstatus(),
                                out(emulated_unit::DNLOAD, 2, QByteArray(2048, 0)),
                                getstatus(),
                                getstatus(),
                                out(emulated_unit::DNLOAD, 3, QByteArray(2048, 0)),
                                getstatus()}
            << nothing << false << 0 << -1 << true;
    }
    void answers() {
        QFETCH(QByteArray, knobs);
        QFETCH(QVector<Request>, requests);
        QFETCH(int, op);
        QFETCH(bool, stall);
        QFETCH(int, length);
        QFETCH(int, state);
        QFETCH(bool, left);
        const QString dir = unitDir(knobs);
        emulated_unit::Knobs k;
        QVERIFY(emulated_unit::parse_knobs(dir.toStdString() + "/knobs", &k));
        emulated_unit::Unit unit(dir.toStdString(), "3574364C3034", k);
        // As serve() does, because FunctionFS does not say which alternate setting the host chose.
        unit.accept_any_alt();

        gadget::Ep0 step;
        // Every earlier request changes the unit's state, but only the step answering the last
        // request is checked.
        for (const Request& request : requests)
            step = send(unit, request);
        QCOMPARE(int(step.op), op);
        QCOMPARE(step.stall, stall);
        // For a write, the length is the number of bytes sent; for a read, the number of bytes
        // asked for. A stalled step has 0 either way.
        QCOMPARE(int(step.op == gadget::Ep0::write ? step.data.size() : step.length), length);
        if (state >= 0)
            QCOMPARE(int(step.data.at(4)), state);
        QCOMPARE(unit.left(), left);
        // Only the upload rows expect 2048 bytes.
        if (length == 2048) { // what the flash file holds
            QFile flash(dir + "/flash.bin");
            QVERIFY(flash.open(QIODevice::ReadOnly));
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(step.data.data()), 2048), flash.read(2048));
        }
    }

    // Without a knob of the kind, the data of a block reach the flash: programmed by AND into the erased
    // sector, and the unit comes back from "leave" as a new session.
    void download_reaches_the_flash() {
        const QString dir = unitDir({});
        emulated_unit::Unit unit(dir.toStdString(), "3574364C3034", {});
        unit.accept_any_alt();
        const QByteArray block(2048, '\x5a');
        // The erase command comes first, so the block written later lands on erased bytes.
        const QByteArray erase = QByteArray::fromHex("4100000008");
        const Request abort = out(emulated_unit::ABORT, 0);
        for (const Request& request :
             QVector<Request>{out(emulated_unit::DNLOAD, 0, erase), getstatus(), getstatus(),
                              out(emulated_unit::DNLOAD, 0, set_address(0x08000000)), getstatus(),
                              getstatus(), out(emulated_unit::DNLOAD, 2, block), getstatus(), getstatus(),
                              abort, out(emulated_unit::DNLOAD, 0), getstatus()})
            QVERIFY(send(unit, request).op != gadget::Ep0::nothing);
        QVERIFY(unit.left());
        // A plain leave, not a departure for good, so come_back() below can start a new session.
        QVERIFY(!unit.for_good());
        QFile flash(dir + "/flash.bin");
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // Programming by AND onto 0xFF leaves 0x5A as written.
        QCOMPARE(flash.read(2048), block);
        // The rest of the first 16 KiB sector still reads 0xFF from the erase.
        QCOMPARE(flash.read(16 * 1024 - 2048), QByteArray(16 * 1024 - 2048, '\xff'));
        unit.come_back();
        QVERIFY(!unit.left());
        // The new session answers a status request with state 2, as a fresh unit does in the first
        // row of answers_data.
        QCOMPARE(int(send(unit, getstatus()).data.at(4)), 2);
    }
};

QTEST_GUILESS_MAIN(TestGadgetProtocol)
#include "tst_gadget_protocol.moc"
