/*
 * Tests the GUI settings loader: Settings::make_GUI and the Settings::GUI constructor turn a JSON
 * document into ordered label and circle records, label() and text() look records up by id, the
 * QString conversions and debug streaming render them, and fill_text puts values into a text. Each
 * slot ending in _data fills the rows that QFETCH and QTEST read in the slot of the same name. Two
 * tests read the shipped resource file and the program's own source tree, so they follow any
 * change to either.
 */
#include "ui/Settings.h"

#include "../common/LogCapture.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

// QtTest runs the private slots in declaration order, calling each X_data before X so that X runs
// once per row.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void shippedFile();
    void everyIdInTheCodeIsARecord();
    void labelFactory_data();
    void labelFactory();
    void circleFactory_data();
    void circleFactory();
    void documents_data();
    void documents();
    void lookUp();
    void renderings_data();
    void renderings();
    void streams();
    void fillText_data();
    void fillText();
    void missingFileThrows();
};

void TestSettings::shippedFile() {
    // The leading colon makes this a Qt resource path, so the settings file must be built into
    // this test program.
    const Settings::GUI gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(gui.valid);
    // At least fifteen, because the first fifteen records are checked by position below; more may
    // follow.
    QVERIFY(gui.labels.size() >= 15);
    QCOMPARE(int(gui.circles.size()), 1);
    QCOMPARE(QString(gui.circles.front()),
             QStringLiteral("Circle 'Head-button': (295,287), r=20, w=5, color=#60ff4040"));

    const Settings::LabelData* two = gui.label(QStringLiteral("2"));
    QVERIFY(two);
    // Four line feeds show that a label's text keeps its line breaks from the file.
    QCOMPARE(two->text.count(QLatin1Char('\n')), 4);
    QVERIFY(two->text.startsWith(QStringLiteral("\n<span style=\"font-size:20pt\">\n<span")));
    // The rendering is id, position, flags in braces, font name and size, then text; empty braces
    // mean both create and white are true, and -1 with an empty font are the defaults.
    QCOMPARE(QString(*gui.label(QStringLiteral("7a"))),
             QStringLiteral("Label '7a': (37,320) {} font='':-1: '1. Disconnect power cable'"));
    QCOMPARE(QString(*gui.label(QStringLiteral("sim_mode"))),
             QStringLiteral("Label 'sim_mode': (480,407) {no-create} font='':-1: 'Simulator mode'"));
    QCOMPARE(gui.text(QStringLiteral("8b2")), QStringLiteral("5. Click to start upgrade"));
    QCOMPARE(
        gui.text(QStringLiteral("status_devRev")),
        QStringLiteral("<span style=\"color:#000000; font-size:9pt\">Connected to a %1 with firmware version "
                       "%2</span>"));
    // These records must open the file in exactly this order; a record inserted among them moves
    // the indices and fails the loop below.
    const QStringList ids = {"2",
                             "4",
                             "5",
                             "7a",
                             "7b",
                             "7c",
                             "9",
                             "8b2",
                             "status_noDev",
                             "status_devConn",
                             "status_devRev",
                             "status_devRevUnknown",
                             "app_name",
                             "sim_mode",
                             "debug_mode"};
    for (int i = 0; i < ids.size(); ++i)
        QCOMPARE(gui.labels[size_t(i)].id, ids[i]);
    // Every later record is a text that the program puts in its place (status line, bar, button, title,
    // the log window, its report and history, why it cannot start, the causes it names, the bench, a
    // question, the reason the system is told, a failure's reason, what a screen reader says), never a
    // label of its own.
    const QRegularExpression kinds(
        QStringLiteral("^(status|bar|button|window|product|report|history|log|start|"
                       "cause|bench|confirm|inhibit|reason|a11y|announce)_"));
    // Starts at index 15, the first record after the ones named above.
    for (size_t i = size_t(ids.size()); i < gui.labels.size(); ++i) {
        QVERIFY2(kinds.match(gui.labels[i].id).hasMatch(), qPrintable(gui.labels[i].id));
        QVERIFY(!gui.labels[i].create && !gui.labels[i].text.isEmpty());
        // label() returns a pointer into gui.labels and the first record with a matching id wins,
        // so this also fails if an earlier record reuses the id.
        QVERIFY(gui.label(gui.labels[i].id) == &gui.labels[i]);
    }
    // No record in the shipped file sets size, font or white, so all keep their defaults.
    for (const Settings::LabelData& label : gui.labels) {
        QCOMPARE(label.size, -1);
        QVERIFY(label.font.isEmpty());
        QVERIFY(label.white);
    }
}

// The program finds its texts by id; an id that no record has shows an empty text. Every id written in
// the sources (a string literal of the form kind_name) must be a record of the shipped file.
void TestSettings::everyIdInTheCodeIsARecord() {
    const Settings::GUI gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    // The id must sit inside double quotes and its name may hold only letters and digits, so
    // "status_a_b" is not matched at all; ids of the kinds log, a11y and announce are not searched
    // for here.
    const QRegularExpression literal(QStringLiteral(
        R"re("((?:status|bar|button|window|product|report|history|start|cause|bench|confirm|inhibit|reason)_[A-Za-z0-9]+)")re"));
    QSet<QString> used;
    // UPGRADE_SOURCE_DIR is a string macro joined to the literal at compile time; the walk goes
    // through every subdirectory of software and reads only .cpp and .h files.
    QDirIterator it(QStringLiteral(UPGRADE_SOURCE_DIR "/software"), {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile source(it.next());
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(source.readAll());
        for (auto match = literal.globalMatch(code); match.hasNext();) {
            const QString id = match.next().captured(1);
            used << id;
            QVERIFY2(gui.label(id), qPrintable(QStringLiteral("%1 in %2").arg(id, source.fileName())));
            // A record with an empty text would show the same as a missing one, so both conditions
            // are checked.
            QVERIFY2(!gui.text(id).isEmpty(), qPrintable(id));
        }
    }
    // The walk saw the code: the texts of every kind are among the ids it found.
    for (const char* id : {"status_noDev", "bar_done", "button_downloadFailed", "window_title",
                           "product_unknown", "bench_title", "reason_exitCode"})
        QVERIFY2(used.contains(QLatin1String(id)), id);
}

void TestSettings::labelFactory_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("font");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("white");
    QTest::addColumn<QString>("text");

    // Defaults when a key is absent: position (-1,-1), size -1, empty font, create and white true,
    // empty text.
    QTest::newRow("only id and text")
        << QByteArray(R"({"id":"x","text":"t"})") << QPoint(-1, -1) << -1 << "" << true << true << "t";
    QTest::newRow("x only") << QByteArray(R"({"position":{"x":10}})") << QPoint(10, -1) << -1 << "" << true
                            << true << "";
    // A create that is not a JSON boolean counts as false, not as the default true.
    QTest::newRow("create as number")
        << QByteArray(R"({"create":1})") << QPoint(-1, -1) << -1 << "" << false << true << "";
    // A size that is present but not a whole number gives 0, unlike an absent size, which gives
    // -1.
    QTest::newRow("size as string") << QByteArray(R"({"size":"12"})") << QPoint(-1, -1) << 0 << "" << true
                                    << true << "";
    QTest::newRow("size not whole") << QByteArray(R"({"size":12.5})") << QPoint(-1, -1) << 0 << "" << true
                                    << true << "";
    // A position that is not an object leaves both coordinates at -1, and in the row above a
    // missing y stays -1 while x is read.
    QTest::newRow("position not an object")
        << QByteArray(R"({"position":5})") << QPoint(-1, -1) << -1 << "" << true << true << "";
    QTest::newRow("every key")
        << QByteArray(
               R"({"id":"a","position":{"x":3,"y":4},"size":14,"font":"Serif","create":false,"white":false,"text":"t"})")
        << QPoint(3, 4) << 14 << "Serif" << false << false << "t";
    // A text that is not a string is read as empty.
    QTest::newRow("text as number") << QByteArray(R"({"text":5})") << QPoint(-1, -1) << -1 << "" << true
                                    << true << "";
}

void TestSettings::labelFactory() {
    QFETCH(QByteArray, json);
    const Settings::LabelData label = Settings::LabelData_factory(QJsonDocument::fromJson(json).object());
    QTEST(label.position, "position");
    QTEST(label.size, "size");
    QTEST(label.font, "font");
    QTEST(label.create, "create");
    QTEST(label.white, "white");
    QTEST(label.text, "text");
}

void TestSettings::circleFactory_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QPoint>("center");
    QTest::addColumn<int>("radius");
    QTest::addColumn<int>("pen_width");
    QTest::addColumn<QColor>("color");

    // An eight-digit colour puts alpha first: "#60FF4040" gives red 0xFF, green 0x40, blue 0x40,
    // alpha 0x60.
    QTest::newRow("full")
        << QByteArray(R"({"name":"n","center":{"x":1,"y":2},"radius":3,"pen_width":4,"color":"#60FF4040"})")
        << QPoint(1, 2) << 3 << 4 << QColor(0xFF, 0x40, 0x40, 0x60);
    // Without a radius, pen width or colour the circle gets 0, 0 and an invalid QColor; without a
    // center it gets (0,0).
    QTest::newRow("no color") << QByteArray(R"({"center":{"x":1,"y":2}})") << QPoint(1, 2) << 0 << 0
                              << QColor();
    QTest::newRow("no center") << QByteArray(R"({"color":"red"})") << QPoint(0, 0) << 0 << 0
                               << QColor(Qt::red);
    QTest::newRow("bad colour") << QByteArray(R"({"color":"#12"})") << QPoint(0, 0) << 0 << 0 << QColor();
    QTest::newRow("three digits") << QByteArray(R"({"color":"#f00"})") << QPoint(0, 0) << 0 << 0
                                  << QColor(Qt::red);
}

void TestSettings::circleFactory() {
    QFETCH(QByteArray, json);
    QFETCH(QColor, color);
    const Settings::CircleData circle = Settings::CircleData_factory(QJsonDocument::fromJson(json).object());
    QTEST(circle.center, "center");
    QTEST(circle.radius, "radius");
    QTEST(circle.pen_width, "pen_width");
    // rgba values are compared only when a valid colour is expected, so an invalid result matches
    // an invalid expectation.
    QCOMPARE(circle.color.isValid(), color.isValid());
    if (color.isValid())
        QCOMPARE(circle.color.rgba(), color.rgba());
}

void TestSettings::documents_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<int>("labels");
    QTest::addColumn<int>("circles");

    // The constructor takes JSON text, not a path, and stays valid even when the text does not
    // parse; it then simply holds no records.
    QTest::newRow("empty object") << "{}" << 0 << 0;
    QTest::newRow("not json") << "labels: nope" << 0 << 0;
    // A labels value that is not an array is skipped without stopping the circles from being read.
    QTest::newRow("labels not an array") << R"({"labels":{"id":"x"},"circles":[{}]})" << 0 << 1;
    // An array element that is not an object still becomes a label with every field at its
    // default, so both elements are counted.
    QTest::newRow("element not an object") << R"({"labels":[1,{"id":"x"}]})" << 2 << 0;
    // The line feed is written raw, not escaped, inside the JSON string, and it still reaches the
    // label text as a line feed.
    QTest::newRow("raw line feed in a string") << "{\"labels\":[{\"text\":\"a\nb\"}]}" << 1 << 0;
}

void TestSettings::documents() {
    QFETCH(QString, document);
    const Settings::GUI gui(document);
    QVERIFY(gui.valid);
    QTEST(int(gui.labels.size()), "labels");
    QTEST(int(gui.circles.size()), "circles");
    // Checks tied to a single row pick it out by its data tag.
    if (QTest::currentDataTag() == QLatin1String("element not an object"))
        QCOMPARE(QString(gui.labels.front()), QStringLiteral("Label '': (-1,-1) {} font='':-1: ''"));
    if (QTest::currentDataTag() == QLatin1String("raw line feed in a string"))
        QCOMPARE(gui.labels.front().text, QStringLiteral("a\nb"));
}

void TestSettings::lookUp() {
    // Two records share the id "a", and "A" differs only in case.
    const Settings::GUI gui(QStringLiteral(R"({"labels":[{"id":"a","text":"first"},{"id":"a","text":"second"},
                                              {"id":"A","text":"upper"}]})"));
    // LogCapture collects messages from here on, each written as its level, a colon and the text.
    LogCapture log;
    QCOMPARE(gui.text(QStringLiteral("a")), QStringLiteral("first"));
    QCOMPARE(gui.label(QStringLiteral("a")), &gui.labels[0]);
    QCOMPARE(gui.text(QStringLiteral("A")), QStringLiteral("upper"));
    // Lookups that find a record log nothing.
    QVERIFY(log.lines().isEmpty());

    // A missing id gives a null QString and exactly one warning naming the id.
    QCOMPARE(gui.text(QStringLiteral("missing")), QString());
    QCOMPARE(log.lines(),
             QStringList{QStringLiteral("warning: No matching label with id \"missing\" found")});
    // label() returns a null pointer when no record matches, here for the empty id.
    QVERIFY(!gui.label(QStringLiteral("")));
}

void TestSettings::renderings_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("rendering");
    // A flag appears in the braces only when its value is false, with not-white written before
    // no-create.
    QTest::newRow("not white") << QByteArray(R"({"id":"a","white":false})")
                               << "Label 'a': (-1,-1) {not-white} font='':-1: ''";
    QTest::newRow("not white, no create") << QByteArray(R"({"id":"a","white":false,"create":false})")
                                          << "Label 'a': (-1,-1) {not-white no-create} font='':-1: ''";
    QTest::newRow("font and size") << QByteArray(R"({"id":"b","position":{"x":1,"y":2},"font":"F","size":9})")
                                   << "Label 'b': (1,2) {} font='F':9: ''";
}

void TestSettings::renderings() {
    QFETCH(QByteArray, json);
    QTEST(QString(Settings::LabelData_factory(QJsonDocument::fromJson(json).object())), "rendering");
}

void TestSettings::streams() {
    LogCapture log;
    Settings::GUI invalid;
    // A default-constructed GUI is invalid and renders only the header and the word Invalid.
    QCOMPARE(QString(invalid), QStringLiteral("GUI settings:\n\tInvalid"));
    const Settings::GUI gui(QStringLiteral(R"({"circles":[{"name":"c"}],"labels":[{"id":"x","text":"t"}]})"));
    // Every record line starts with a tab and ends with a line feed, and a circle with no colour
    // renders as #ff000000.
    QCOMPARE(QString(gui), QStringLiteral("GUI settings:\n\tCircle 'c': (0,0), r=0, w=0, color=#ff000000\n"
                                          "\tLabel 'x': (-1,-1) {} font='':-1: 't'\n"));
    // Records are written quoted, the whole document unquoted; the stream keeps its own settings.
    qInfo() << gui.labels.front() << gui.circles.front() << "after";
    // Even under noquote the label is written quoted, while the string after it is not.
    qInfo().noquote() << gui.labels.front() << QStringLiteral("q");
    qInfo() << invalid << QStringLiteral("q");
    QCOMPARE(
        log.lines(),
        (QStringList{
            QStringLiteral("info: \"Label 'x': (-1,-1) {} font='':-1: 't'\" \"Circle 'c': (0,0), r=0, w=0, "
                           "color=#ff000000\" after"),
            QStringLiteral("info: \"Label 'x': (-1,-1) {} font='':-1: 't'\" q"),
            QStringLiteral("info: GUI settings:\n\tInvalid \"q\"")}));
}

void TestSettings::fillText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("filled");

    // A text with markup gets its values HTML-escaped, so "<b>2.3</b> & co" goes in as
    // "&lt;b&gt;2.3&lt;/b&gt; &amp; co"; a plain text, as in the next row, takes its values
    // unchanged.
    QTest::newRow("rich text escapes") << "<span>%1 with %2</span>" << QStringList{"Lx-50", "<b>2.3</b> & co"}
                                       << "<span>Lx-50 with &lt;b&gt;2.3&lt;/b&gt; &amp; co</span>";
    QTest::newRow("plain text keeps values") << "Version %1" << QStringList{"a<b>"} << "Version a<b>";
    // Values are put in once: the "%2" given for %1 is not replaced again by "x".
    QTest::newRow("one pass") << "<b>%1 %2</b>" << QStringList{"%2", "x"} << "<b>%2 x</b>";
    // A placeholder with no value stays as written, and a percent sign without a digit is left
    // alone.
    QTest::newRow("missing value kept") << "<b>%1 %2</b>" << QStringList{"a"} << "<b>a %2</b>";
    QTest::newRow("no placeholder") << "<b>100%</b>" << QStringList{"a"} << "<b>100%</b>";
}

void TestSettings::fillText() {
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QTEST(Settings::fill_text(text, values), "filled");
}

void TestSettings::missingFileThrows() {
    bool thrown = false;
    try {
        // make_GUI reports a file it cannot open by throwing a QString that holds the path, rather
        // than by returning an invalid GUI.
        Settings::make_GUI(QStringLiteral(":resources/no_such_file.json"));
    } catch (const QString& message) {
        // Only a QString is caught, so an exception of another type would escape and fail the
        // test.
        thrown = message.contains(QStringLiteral("no_such_file.json"));
    }
    QVERIFY(thrown);
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, so no display is needed; the moc include is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
