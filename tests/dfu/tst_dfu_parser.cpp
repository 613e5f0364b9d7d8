// The listing parser and the scan verdict, against listings as dfu-util 0.9 and 0.11 print them.

#include "LogCapture.h"
#include "dfu/UnitOperations.h"

#include <QtTest>

namespace {

// The banner dfu-util 0.9 prints before its listing; the rows made of it alone expect
// no_dfu_device and no serials, so none of its lines may count as a device line.
const QString banner_09 =
    QStringLiteral("dfu-util 0.9\n\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");
const QString banner_011 =
    QStringLiteral("dfu-util 0.11\n\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");
const QString deducing = QStringLiteral("Deducing device DFU version from functional descriptor length\n");

// Names of the alternate settings indexed by alt number, so unit_line(serial, 3) prints
// alt_names[3]; the alt given to unit_line must stay within 0 to 3.
const char* const alt_names[] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"};

// One listing line of an STM32 bootloader; alt 3 is listed first. The tool prints the alternate
// setting's name, the unit's own string, as the unit gives it.
QString unit_line(const QString& serial, int alt, int devnum = 7,
                  const QString& path = QStringLiteral("1-1.4"), const QString& ver = QStringLiteral("2200"),
                  const QString& name = QString()) {
    // The placeholders are filled in turn, and the last call fills %5 and %6 in one pass, so a
    // name holding quotes, line breaks or "%6" reaches the listing unchanged, as
    // units_own_strings_data needs. A null name picks the table entry; an empty but non-null name
    // would print name="". For example unit_line(A, 2) prints ver=2200, devnum=7, path="1-1.4",
    // alt=2 and alt_names[2].
    return QStringLiteral("Found DFU: [0483:df11] ver=%1, devnum=%2, cfg=1, intf=0, path=\"%3\", alt=%4, "
                          "name=\"%5\", serial=\"%6\"\n")
        .arg(ver)
        .arg(devnum)
        .arg(path)
        .arg(alt)
        .arg(name.isNull() ? QLatin1String(alt_names[alt]) : name, serial);
}

// A unit whose alt 3 (listed first) has the given name.
QString unit_named(const QString& serial, const QString& name, int devnum = 7,
                   const QString& path = QStringLiteral("1-1.4")) {
    // Only the first line, alt 3, carries the given name; the three after it keep the table names,
    // so the unit still has its four lines in the order unit() gives.
    QString out = unit_line(serial, 3, devnum, path, QStringLiteral("2200"), name);
    for (int alt = 2; alt >= 0; --alt)
        out += unit_line(serial, alt, devnum, path);
    return out;
}

// One unit as the tool lists it: four lines, alt 3 down to 0, sharing serial, devnum and path. The
// rows expect exactly this count of one serial to give one_dfu_device, while three, five or eight
// lines of one serial give invalid_dfu_device.
QString unit(const QString& serial, int devnum = 7, const QString& path = QStringLiteral("1-1.4")) {
    QString out;
    for (int alt = 3; alt >= 0; --alt)
        out += unit_line(serial, alt, devnum, path);
    return out;
}

// Lines of one serial whose alt runs 3, 2, 1, 0 and then again from 3, as 3 - i % 4 gives: i = 5
// gives alt 2. Used for line counts other than a single unit's four.
QString repeat(const QString& serial, int lines) {
    QString out;
    for (int i = 0; i < lines; ++i)
        out += unit_line(serial, 3 - i % 4);
    return out;
}

const QString A = QStringLiteral("3574364C3034");
const QString B = QStringLiteral("206A36883136");

} // namespace

// Each slot ending in _data fills a table of named rows, and Qt Test runs the slot of the same
// name without it once per row, reading the columns back with QFETCH.
class TestDfuParser : public QObject {
    Q_OBJECT

private slots:
    void listings_data();
    void listings();
    void units_by_port_data();
    void units_by_port();
    void units_own_strings_data();
    void units_own_strings();
    void line_without_serial_is_logged();
    void status_names();
    void patterns();
    void parse_two_unit_listing();
};

// The serials column takes a serial each time it differs from the previous device line's, so four
// lines of A then four of B give {A, B} and alternating lines give {A, B, A, B}. nr_of_devices
// equals that list's length in every row except where a line without a readable serial ends the
// parse; there it is 0 while serials keeps what came before.
void TestDfuParser::listings_data() {
    QTest::addColumn<QString>("listing");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<int>("nr_of_devices");

    // Short names for the verdicts keep each row on a line; they are ints because the status
    // column is int and listings() compares int(parser.status).
    const int none = DfuUtilParser::no_dfu_device;
    const int one = DfuUtilParser::one_dfu_device;
    const int invalid = DfuUtilParser::invalid_dfu_device;
    const int multiple = DfuUtilParser::multiple_dfu_devices;

    QTest::newRow("empty") << QString() << none << QStringList{} << 0;
    QTest::newRow("0.9 banner only") << banner_09 << none << QStringList{} << 0;
    QTest::newRow("0.11 banner only") << banner_011 << none << QStringList{} << 0;
    QTest::newRow("0.9 one unit") << banner_09 + deducing + unit(A) << one << QStringList{A} << 1;
    // Another devnum and path than the default give the same verdict and serial, so neither field
    // takes part in it.
    QTest::newRow("0.11 one unit") << banner_011 + unit(A, 12, "3-2") << one << QStringList{A} << 1;
    // A serial in lower case is kept as printed, not upper-cased.
    QTest::newRow("0.11 one unit, lower-case serial") << banner_011 + unit(QStringLiteral("0039002b3137510c"))
                                                      << one << QStringList{"0039002b3137510c"} << 1;
    // Every line end becomes "\r\n"; the '\r' falls after the serial's closing quote, and the row
    // expects serial A unchanged and the unit counted.
    QString crlf = banner_09 + unit(A);
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QTest::newRow("CRLF line ends") << crlf << one << QStringList{A} << 1;
    // chopped(1) drops the last '\n', so the last device line ends where the text ends and must
    // still count.
    QTest::newRow("no final line end") << banner_011 + unit(A).chopped(1) << one << QStringList{A} << 1;
    QTest::newRow("two units") << banner_011 + unit(A, 7, "1-1.4") + unit(B, 9, "1-1.3") << multiple
                               << QStringList{A, B} << 2;
    // Only four lines, two per serial, yet four entries and multiple_dfu_devices, since each
    // change of serial starts a new entry.
    QTest::newRow("two units interleaved")
        << banner_011 + unit_line(A, 3) + unit_line(B, 3) + unit_line(A, 2) + unit_line(B, 2) << multiple
        << QStringList{A, B, A, B} << 4;
    QTest::newRow("serials A, B, A") << unit_line(A, 3) + unit_line(B, 2) + unit_line(A, 1) << multiple
                                     << QStringList{A, B, A} << 3;
    // Serials are compared as written, case included, so these two lines are two units.
    QTest::newRow("ab12 and AB12 differ")
        << unit_line("ab12", 3) + unit_line("AB12", 2) << multiple << QStringList{"ab12", "AB12"} << 2;
    // Any count of lines of one serial other than four is invalid; eight lines, two units' worth,
    // are too, which units_by_port_data contrasts with the bench's two units.
    QTest::newRow("three lines") << repeat(A, 3) << invalid << QStringList{A} << 1;
    QTest::newRow("five lines") << repeat(A, 5) << invalid << QStringList{A} << 1;
    QTest::newRow("eight lines of one serial") << repeat(A, 8) << invalid << QStringList{A} << 1;

    // Devices that are not a unit in DFU mode.
    const QString other_vendor =
        QStringLiteral("Found DFU: [1d50:6017] ver=0100, devnum=4, cfg=1, intf=0, path=\"1-2\", alt=0, "
                       "name=\"Black Magic DFU\", serial=\"7ABA4D9A\"\n");
    // The unit's IDs, but "Found Runtime" instead of "Found DFU"; in the row below it adds nothing
    // to the one unit.
    const QString runtime = QStringLiteral("Found Runtime: [0483:df11] ver=2200, devnum=8, cfg=1, intf=0, "
                                           "path=\"1-1.2\", alt=0, name=\"UNKNOWN\", serial=\"5A8C1234\"\n");
    // Only lines with the IDs [0483:df11] count; another vendor's DFU device alone gives
    // no_dfu_device.
    QTest::newRow("other vendor only") << banner_011 + other_vendor << none << QStringList{} << 0;
    QTest::newRow("other vendor and a unit")
        << banner_011 + other_vendor + unit(A) + runtime << one << QStringList{A} << 1;
    // The same four lines with ver=0200 instead of ver=2200 give no_dfu_device, so the ver field
    // takes part in recognising a unit's line.
    QString ver_0200 = unit(B);
    ver_0200.replace(QStringLiteral("ver=2200"), QStringLiteral("ver=0200"));
    QTest::newRow("ver=0200 ignored") << banner_011 + ver_0200 << none << QStringList{} << 0;
    // A leading space is enough to have every line passed over: the prefix must start the line.
    QString indented = unit(A);
    indented.replace(QStringLiteral("Found DFU"), QStringLiteral(" Found DFU"));
    QTest::newRow("prefix not at line start") << indented << none << QStringList{} << 0;
    // The product ID in capitals is not recognised, so the IDs are matched case-sensitively here.
    QString lower = unit(A);
    lower.replace(QStringLiteral("0483:df11"), QStringLiteral("0483:DF11"));
    QTest::newRow("product in capitals ignored") << lower << none << QStringList{} << 0;

    // Warnings printed when a device cannot be opened.
    const QString access =
        QStringLiteral("Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)\n");
    // The warning printed when a device cannot be opened is not a device line: with it alone the
    // verdict is no_dfu_device and nothing is logged.
    QTest::newRow("cannot open the only unit") << banner_011 + access << none << QStringList{} << 0;
    QTest::newRow("cannot open one of two units")
        << banner_011 + access + unit(A) << one << QStringList{A} << 1;

    // A unit whose serial cannot be read stops the parse.
    QString no_serial = unit_line(A, 1);
    // Only the alt 1 line of A loses its serial, which becomes UNKNOWN.
    no_serial.replace(QStringLiteral("serial=\"") + A + QLatin1Char('"'),
                      QStringLiteral("serial=\"UNKNOWN\""));
    // Two good lines of A, the unreadable line, then A's alt 0 line: the verdict is no_dfu_device
    // and nr_of_devices 0, while serials keeps the A seen before; listings() expects one log line
    // for it.
    QTest::newRow("two lines, then no serial")
        << repeat(A, 2) + no_serial + unit_line(A, 0) << none << QStringList{A} << 0;
    QTest::newRow("serial not hexadecimal") << banner_011 + no_serial << none << QStringList{} << 0;
    // An empty serial is treated like UNKNOWN: no serial recorded, one log line.
    QTest::newRow("empty serial") << unit_line(QString(), 3) << none << QStringList{} << 0;
}

// The same listing goes through the parser and through scan_for_devices, which must agree: scan
// code 0 only for one_dfu_device, and the scanned devices' serials equal parser.serials in every
// row, the multiple and invalid ones included.
void TestDfuParser::listings() {
    QFETCH(QString, listing);
    QFETCH(int, status);
    QFETCH(QStringList, serials);
    QFETCH(int, nr_of_devices);

    // The constructor does the whole parse; its verdict and lists are read from public members.
    const DfuUtilParser parser(listing);
    QCOMPARE(int(parser.status), status);
    QCOMPARE(QStringList(parser.serials.begin(), parser.serials.end()), serials);
    QCOMPARE(parser.nr_of_devices, nr_of_devices);

    // Created after the parser, so it catches only what scan_for_devices logs.
    LogCapture log;
    const DFU::ScanResult scan = DFU::scan_for_devices(listing);
    QCOMPARE(scan.code, status == DfuUtilParser::one_dfu_device ? 0 : 1);
    QStringList scanned;
    for (const DFU::DeviceItem& item : scan.devices)
        scanned << item.serial;
    QCOMPARE(scanned, serials);
    // Only a line without a readable serial is logged; the normal poll is silent.
    QCOMPARE(log.lines().size(), listing.contains(QStringLiteral("serial=\"UNKNOWN\"")) ||
                                         listing.contains(QStringLiteral("serial=\"\""))
                                     ? 1
                                     : 0);
}

// units lists every unit once per port and serial, from scan.units; devices lists the single-unit
// scan's entries, one per change of serial, each with the path of its first line.
void TestDfuParser::units_by_port_data() {
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QStringList>("units"); // "path serial"
    QTest::addColumn<QStringList>("devices");

    QTest::newRow("one unit") << banner_011 + unit(A, 12, "3-2") << QStringList{"3-2 " + A}
                              << QStringList{"3-2 " + A};
    QTest::newRow("two units") << banner_011 + unit(A, 7, "1-1.4") + unit(B, 9, "1-1.3")
                               << QStringList{"1-1.4 " + A, "1-1.3 " + B}
                               << QStringList{"1-1.4 " + A, "1-1.3 " + B};
    // Serials taken from the chip can repeat: the single-unit verdict sees one serial on eight lines,
    // the bench two units.
    QTest::newRow("one serial on two ports")
        << banner_011 + unit(A, 7, "1-1.4") + unit(A, 8, "1-1.5") << QStringList{"1-1.4 " + A, "1-1.5 " + A}
        << QStringList{"1-1.4 " + A};
    // Three lines on two ports: units names each port and serial once, while devices has an entry
    // per change of serial.
    QTest::newRow("two units interleaved")
        << unit_line(A, 3, 7, "1-1.4") + unit_line(B, 3, 8, "1-1.5") + unit_line(A, 2, 7, "1-1.4")
        << QStringList{"1-1.4 " + A, "1-1.5 " + B} << QStringList{"1-1.4 " + A, "1-1.5 " + B, "1-1.4 " + A};
    // All four lines of B's unit on 1-1.3 get UNKNOWN for a serial.
    QString no_serial = unit(B, 9, "1-1.3");
    no_serial.replace(B, QStringLiteral("UNKNOWN"));
    // The unreadable unit comes first, so the single-unit scan records nothing, yet the bench
    // still finds A on 1-1.4 from the lines after it.
    QTest::newRow("a unit without serial hides no other")
        << no_serial + unit(A) << QStringList{"1-1.4 " + A} << QStringList{};
    // Without a path field the path is empty and the "path serial" text starts with the space.
    QString no_path = unit(A);
    no_path.replace(QStringLiteral("path=\"1-1.4\", "), QString());
    QTest::newRow("no path printed") << no_path << QStringList{" " + A} << QStringList{" " + A};
}

// Every unit of the listing, by port and serial, whatever the verdict of the single-unit scan.
void TestDfuParser::units_by_port() {
    QFETCH(QString, listing);
    QFETCH(QStringList, units);
    QFETCH(QStringList, devices);
    const auto text = [](const std::vector<DFU::DeviceItem>& items) {
        QStringList out;
        for (const DFU::DeviceItem& item : items)
            out << item.path + QLatin1Char(' ') + item.serial;
        return out;
    };
    // Takes the line that the unreadable unit makes the scan log; its content is not checked here.
    LogCapture log;
    const DFU::ScanResult scan = DFU::scan_for_devices(listing);
    QCOMPARE(text(scan.units), units);
    QCOMPARE(text(scan.devices), devices);
}

// A unit's own strings (its alternate settings' names, its serial) may hold anything; dfu-util 0.11
// prints them as they are, quotes and line breaks included. Such a line is refused: the unit counts as
// not readable on this poll in the single-unit window, the bench keeps it by its other lines, and no
// line gives a unit another unit's serial or a port it is not on.
void TestDfuParser::units_own_strings_data() {
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QStringList>("serials"); // the single-unit verdict's, which is then no_dfu_device
    QTest::addColumn<QStringList>("units");   // the bench's, "path serial"

    // The name closes the quoted field and opens a serial field holding B; the row expects neither
    // B nor a second unit, only A on its port from its other three lines.
    QTest::newRow("a name holding another serial")
        << banner_011 + unit_named(A, QStringLiteral("x\", serial=\"") + B) << QStringList{}
        << QStringList{"1-1.4 " + A};
    // The break splits the alt 3 line in two; neither half gives a unit, and the verdict becomes
    // no_dfu_device.
    QTest::newRow("a name holding a line break") << banner_011 + unit_named(A, QStringLiteral("abc\ndef"))
                                                 << QStringList{} << QStringList{"1-1.4 " + A};
    // The break's second part has the tool's form, on a port where no unit is.
    const QString forged = QStringLiteral("abc\nFound DFU: [0483:df11] ver=2200, devnum=9, cfg=1, intf=0, "
                                          "path=\"1-1.9\", alt=3, name=\"x");
    // The text after the break, followed by the rest of the line that unit_line appends, reads as
    // a full device line for port 1-1.9 with devnum 9 and A's serial; the row expects no unit on
    // 1-1.9.
    QTest::newRow("a line break making a line on another port")
        << banner_011 + unit_named(A, forged) << QStringList{} << QStringList{"1-1.4 " + A};
    // B's four real lines follow the broken one and B is kept on 1-1.5, so the refusal covers the
    // broken line alone, while the single-unit verdict stays no_dfu_device.
    QTest::newRow("the break ends where its line does")
        << banner_011 + unit_named(A, forged) + unit(B, 8, "1-1.5") << QStringList{}
        << QStringList{"1-1.4 " + A, "1-1.5 " + B};
    // forged.mid(4) drops "abc\n", so the first half ends in a closing quote and the second half
    // starts with "Found DFU"; it is refused just the same.
    QTest::newRow("a name ending in a quote, then a break")
        << banner_011 + unit_named(A, QStringLiteral("x\"\n") + forged.mid(4)) << QStringList{}
        << QStringList{"1-1.4 " + A};
    // A USB string descriptor holds at most 253 bytes after its two-byte header, 126 UTF-16
    // characters; a serial of that length is accepted.
    const QString longest = QString(126, QLatin1Char('A'));
    QTest::newRow("a serial as long as a USB string can be")
        << banner_011 + unit(longest) << QStringList{longest} << QStringList{"1-1.4 " + longest};
    // One character longer: no serial, no unit, and one log line.
    QTest::newRow("a serial longer") << banner_011 + unit(longest + QLatin1Char('A')) << QStringList{}
                                     << QStringList{};
}

// The serials column decides the expected verdict: empty means no_dfu_device, otherwise
// one_dfu_device. The log is captured before the parser runs, so the parser's own log line counts
// here.
void TestDfuParser::units_own_strings() {
    QFETCH(QString, listing);
    QFETCH(QStringList, serials);
    QFETCH(QStringList, units);
    LogCapture log;
    const DfuUtilParser parser(listing);
    QCOMPARE(int(parser.status),
             int(serials.isEmpty() ? DfuUtilParser::no_dfu_device : DfuUtilParser::one_dfu_device));
    QCOMPARE(QStringList(parser.serials.begin(), parser.serials.end()), serials);
    QStringList found;
    for (const DFU::DeviceItem& unit : parser.units)
        found << unit.path + QLatin1Char(' ') + unit.serial;
    QCOMPARE(found, units);
    // A refused line is logged once, as a line without a readable serial is.
    QCOMPARE(log.lines().size(), serials.isEmpty() ? 1 : 0);
}

// A line without a path and with serial UNKNOWN, after two good lines and ended by "\r\n": the
// verdict is no_dfu_device and the line is logged once at debug level.
void TestDfuParser::line_without_serial_is_logged() {
    const QString line = QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, alt=0, "
                                        "name=\"@Internal Flash  /0x08000000/04*016Kg\", serial=\"UNKNOWN\"");
    LogCapture log;
    const DfuUtilParser parser(repeat(A, 2) + line + QStringLiteral("\r\n"));
    QCOMPARE(parser.status, DfuUtilParser::no_dfu_device);
    // The expected entry is the line as the debug stream quotes a string: inner quotes escaped,
    // the '\r' before the '\n' shown as \r, the '\n' itself left out.
    QString escaped = line;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    QCOMPARE(log.lines(), QStringList{QStringLiteral("debug: \"") + escaped + QStringLiteral("\\r\"")});
}

// status_as_string names the four verdicts in enum order 0 to 3; the loop depends on that order.
void TestDfuParser::status_names() {
    const QStringList expected{"no_dfu_device", "one_dfu_device", "invalid_dfu_device",
                               "multiple_dfu_devices"};
    for (int s = 0; s < 4; ++s) {
        // A parser of an empty listing, only to have an object whose status can be set by hand.
        DfuUtilParser parser{QString()};
        parser.status = DfuUtilParser::Status(s);
        QCOMPARE(parser.status_as_string(), expected[s]);
    }
}

// Pins the length of both pattern strings; a change to either pattern must change the count here.
void TestDfuParser::patterns() {
    QCOMPARE(DfuUtilParser::prefix_RE.size(), 34);
    QCOMPARE(DfuUtilParser::extract_serial_RE.size(), 32);
}

// Figures for the note: the listing is parsed on every poll, every 500 ms.
void TestDfuParser::parse_two_unit_listing() {
    const QString listing = banner_011 + unit(A, 7, "1-1.4") + unit(B, 9, "1-1.3");
    int status = 0;
    // QBENCHMARK repeats the block as often as it needs for a measurement; the status is copied
    // out so the parse has a visible result, checked after the loop.
    QBENCHMARK {
        const DfuUtilParser parser(listing);
        status = parser.status;
    }
    QCOMPARE(status, int(DfuUtilParser::multiple_dfu_devices));
}

QTEST_GUILESS_MAIN(TestDfuParser)
#include "tst_dfu_parser.moc"
