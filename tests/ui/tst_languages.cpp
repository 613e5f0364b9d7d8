// The window's languages: choosing one, the translations' records, and every text drawn with real
// glyphs and fitting its place in the real window. windowTexts() checks one language per process (fonts
// and their fallbacks are process-wide): the language named by VELTARO_TEST_LANGUAGE, at the screen
// resolution QT_FONT_DPI gives.
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "ui/support_fonts.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRawFont>
#include <QRegularExpression>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const QString english_path = QStringLiteral(":resources/settings_GUI.json");

QStringList placeholders(const QString& text) {
    QStringList out;
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("%\\d+")).globalMatch(text);
    while (it.hasNext())
        out << it.next().captured();
    out.sort();
    return out;
}

// Every tag as written but line breaks (a translation may break its lines elsewhere), and whether they
// nest properly.
QStringList tags(const QString& text, bool* balanced) {
    QStringList out;
    QStringList open;
    *balanced = true;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("<(/?)([a-zA-Z]+)[^>]*?(/?)>")).globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(2).toLower();
        if (name == QLatin1String("br"))
            continue;
        out << m.captured();
        if (!m.captured(3).isEmpty())
            continue;
        if (m.captured(1).isEmpty())
            open << name;
        else if (open.isEmpty() || open.takeLast() != name)
            *balanced = false;
    }
    if (!open.isEmpty())
        *balanced = false;
    out.sort();
    return out;
}

// A text laid out the way a label draws it: rich text as a document, plain text as it is.
void layOut(QTextDocument& document, const QString& text, const QFont& font) {
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    if (Qt::mightBeRichText(text))
        document.setHtml(text);
    else
        document.setPlainText(text);
    document.documentLayout()->documentSize();
}

// Characters of the text that the fonts Qt chose for it do not have: Qt draws each run of a text with
// the first family of its list (the font, its substitutes, then the system's fallbacks) that has the
// glyph, and glyph 0 (a box) where none has.
QString missingGlyphs(const QString& text, const QFont& font) {
    QTextDocument document;
    layOut(document, text, font);
    QList<QRawFont> fonts;
    bool boxes = false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (const QGlyphRun& run : block.layout()->glyphRuns()) {
            fonts << run.rawFont();
            if (run.glyphIndexes().contains(0))
                boxes = true;
        }
    if (!boxes)
        return QString();
    QString missing;
    const QVector<uint> ucs4 = document.toPlainText().toUcs4();
    for (uint c : ucs4) {
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control)
            continue;
        if (std::none_of(fonts.begin(), fonts.end(),
                         [c](const QRawFont& f) { return f.supportsCharacter(c); }))
            missing += QString::fromUcs4(&c, 1);
    }
    return missing.isEmpty() ? QStringLiteral("(a box)") : missing;
}

QString shorten(const QString& text) {
    QString plain = text;
    plain.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    plain = plain.simplified();
    return plain.size() > 60 ? plain.left(57) + QStringLiteral("...") : plain;
}

// The values filled into a text when the window shows it, as long as they really come.
QStringList sampleValues(const QString& id, const Settings::GUI& gui) {
    if (id == QLatin1String("status_downloadFailed"))
        return {QStringLiteral("Failed to write whole chunk: -1 of 2048 bytes")};
    if (id.startsWith(QLatin1String("status_accessDenied")))
        return {QStringLiteral("/usr/bin/veltaro-upgrade --install-udev-rule")};
    if (id == QLatin1String("status_programDamaged"))
        return {QStringLiteral("libusb-1.0.so.0")};
    if (id == QLatin1String("status_ruleDismissed"))
        return {QStringLiteral("/usr/bin/veltaro-upgrade --install-udev-rule")};
    if (id == QLatin1String("status_ruleFailed"))
        return {QStringLiteral("Error executing command as another user: Not authorized"),
                QStringLiteral("/usr/bin/veltaro-upgrade --install-udev-rule")};
    if (id == QLatin1String("status_otherProduct"))
        return {gui.text(QStringLiteral("product_unknown")), QStringLiteral("Veltaro Lx-50")};
    return {QStringLiteral("Lx-50"), QStringLiteral("2.3.1-rc4"), QStringLiteral("2.4.0-rc12")};
}

QRect scaled(const QRect& design, double scale) {
    return QRect(qRound(design.x() * scale), qRound(design.y() * scale), qRound(design.width() * scale),
                 qRound(design.height() * scale));
}

// What the background picture draws that no text may cover, in design pixels.
const std::vector<std::pair<const char*, QRect>> picture = {
    {"the unit's head", QRect(QPoint(229, 186), QPoint(361, 318))},
    {"the unit's body", QRect(QPoint(300, 196), QPoint(592, 308))},
    {"the unit's cable", QRect(QPoint(594, 250), QPoint(642, 342))},
    {"the divider between title and version", QRect(QPoint(379, 40), QPoint(381, 130))},
};

// Where a label's text really lies: its size hint, placed by its alignment in its rectangle.
QRect textRect(const QLabel* label) {
    return QStyle::alignedRect(Qt::LeftToRight, label->alignment(), label->sizeHint(), label->geometry());
}

} // namespace

class TestLanguages : public QObject {
    Q_OBJECT

private slots:
    void supportedLanguage_data();
    void supportedLanguage();
    void systemLanguage_data();
    void systemLanguage();
    void loading();
    void records_data();
    void records();
    void windowTexts();
};

void TestLanguages::supportedLanguage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("code");
    QTest::newRow("language alone") << "de"
                                    << "de";
    QTest::newRow("locale with codeset") << "de_AT.UTF-8"
                                         << "de";
    QTest::newRow("locale with modifier") << "fr_FR@euro"
                                          << "fr";
    QTest::newRow("tag") << "es-MX"
                         << "es";
    QTest::newRow("upper case") << "PL"
                                << "pl";
    QTest::newRow("English of anywhere") << "en_GB"
                                         << "en";
    QTest::newRow("Japanese") << "ja_JP.eucJP"
                              << "ja";
    QTest::newRow("Chinese alone") << "zh"
                                   << "zh_CN";
    QTest::newRow("Chinese, mainland") << "zh_CN.UTF-8"
                                       << "zh_CN";
    QTest::newRow("Chinese, Singapore") << "zh_SG"
                                        << "zh_CN";
    QTest::newRow("Chinese, simplified script") << "zh-Hans-CN"
                                                << "zh_CN";
    QTest::newRow("Chinese, Taiwan") << "zh_TW"
                                     << "";
    QTest::newRow("Chinese, traditional script") << "zh-Hant"
                                                 << "";
    QTest::newRow("Chinese, Hong Kong") << "zh_HK.UTF-8"
                                        << "";
    QTest::newRow("unknown") << "pt_BR"
                             << "";
    QTest::newRow("C") << "C"
                       << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestLanguages::supportedLanguage() {
    QFETCH(QString, name);
    QFETCH(QString, code);
    QCOMPARE(Settings::supported_language(name), code);
}

void TestLanguages::systemLanguage_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("code");
    QTest::newRow("nothing set") << QStringList() << "en";
    QTest::newRow("LANG") << QStringList{"LANG=de_DE.UTF-8"} << "de";
    QTest::newRow("LC_MESSAGES over LANG")
        << QStringList{"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"} << "fr";
    QTest::newRow("LC_ALL over LC_MESSAGES")
        << QStringList{"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8", "LC_ALL=it_IT.UTF-8"} << "it";
    QTest::newRow("LC_NUMERIC is not the language")
        << QStringList{"LANG=fr_FR.UTF-8", "LC_NUMERIC=de_DE.UTF-8"} << "fr";
    QTest::newRow("LANGUAGE over the locale") << QStringList{"LANG=fr_FR.UTF-8", "LANGUAGE=ja:de"} << "ja";
    QTest::newRow("LANGUAGE: first one we have")
        << QStringList{"LANG=fr_FR.UTF-8", "LANGUAGE=pt_BR:pl"} << "pl";
    QTest::newRow("LANGUAGE: none we have") << QStringList{"LANG=fr_FR.UTF-8", "LANGUAGE=pt_BR"} << "en";
    QTest::newRow("LANGUAGE under LANG=C.UTF-8") << QStringList{"LANG=C.UTF-8", "LANGUAGE=de"} << "en";
    QTest::newRow("LANGUAGE under LC_ALL=C")
        << QStringList{"LANG=fr_FR.UTF-8", "LC_ALL=C", "LANGUAGE=de"} << "en";
    QTest::newRow("traditional Chinese") << QStringList{"LANG=zh_TW.UTF-8"} << "en";
    QTest::newRow("simplified Chinese") << QStringList{"LANG=zh_CN.UTF-8"} << "zh_CN";
}

// Qt reads the environment once per process: each row asks a child of its own.
void TestLanguages::systemLanguage() {
    QFETCH(QStringList, environment);
    QFETCH(QString, code);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LC_NUMERIC"})
        env.remove(QString::fromLatin1(name));
    for (const QString& assignment : environment)
        env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-system-language")});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), code);
}

// A text the translation lacks stays English; the others and the fonts come from the translation.
void TestLanguages::loading() {
    Settings::GUI gui = Settings::make_GUI(english_path);
    const QStringList english = Settings::translate(
        gui, QStringLiteral("xx"), QStringLiteral(R"({"font": "F", "fallback_fonts": ["A", "B"],
                          "labels": [{"id": "7a", "text": "eins"}, {"id": "7b", "text": ""},
                                     {"id": "nobody", "text": "x"}]})"));
    QCOMPARE(gui.language, QStringLiteral("xx"));
    QCOMPARE(gui.text(QStringLiteral("7a")), QStringLiteral("eins"));
    QCOMPARE(gui.text(QStringLiteral("7b")), QStringLiteral("2. Wait at least 2 minutes"));
    QVERIFY(english.contains(QStringLiteral("7b")));
    QVERIFY(!english.contains(QStringLiteral("7a")));
    QVERIFY(!english.contains(QStringLiteral("app_name"))); // empty in English too
    QCOMPARE(gui.font, QStringLiteral("F"));
    QCOMPARE(gui.fallback_fonts, QStringList({"A", "B"}));

    // A language without a file: English, with a warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No texts in \"xx\"")));
    const Settings::GUI none = Settings::make_GUI(english_path, QStringLiteral("xx"));
    QCOMPARE(none.language, QStringLiteral("en"));
    QCOMPARE(none.text(QStringLiteral("7a")), QStringLiteral("1. Disconnect power cable"));
}

void TestLanguages::records_data() {
    QTest::addColumn<QString>("code");
    for (const QString& code : Settings::languages().mid(1))
        QTest::newRow(qPrintable(code)) << code;
}

// Each translation: valid JSON, every English text translated, no record English lacks, the same
// placeholders and the same markup.
void TestLanguages::records() {
    QFETCH(QString, code);
    QFile file(Settings::translation_path(english_path, code));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));

    const Settings::GUI english = Settings::make_GUI(english_path);
    QStringList faults;
    QStringList seen;
    for (const QJsonValue& value : document.object().value(QLatin1String("labels")).toArray()) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        const QString text = value.toObject().value(QLatin1String("text")).toString();
        if (seen.contains(id))
            faults << id + QStringLiteral(": twice");
        seen << id;
        const Settings::LabelData* original = nullptr;
        for (const Settings::LabelData& label : english.labels)
            if (label.id == id)
                original = &label;
        if (!original) {
            faults << id + QStringLiteral(": no such English record");
            continue;
        }
        if (placeholders(text) != placeholders(original->text))
            faults << id + QStringLiteral(": placeholders ") + placeholders(text).join(QLatin1Char(' ')) +
                          QStringLiteral(", English has ") +
                          placeholders(original->text).join(QLatin1Char(' '));
        bool balanced = true;
        bool englishBalanced = true;
        if (tags(text, &balanced) != tags(original->text, &englishBalanced) || !balanced)
            faults << id + QStringLiteral(": markup differs from the English or is not balanced");
        if (Qt::mightBeRichText(text) != Qt::mightBeRichText(original->text))
            faults << id + QStringLiteral(": rich text in one language, plain in the other");
    }
    for (const Settings::LabelData& label : english.labels)
        if (!label.text.isEmpty() && !seen.contains(label.id))
            faults << label.id + QStringLiteral(": missing (\"") + shorten(label.text) +
                          QStringLiteral("\")");
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("\n   "))));
}

// Every text of the language drawn without a box, and fitting its place, in the real window.
void TestLanguages::windowTexts() {
    const QString code = qEnvironmentVariable("VELTARO_TEST_LANGUAGE", QStringLiteral("en"));
    Settings::Settings settings;
    settings.gui = Settings::make_GUI(english_path, code);
    QCOMPARE(settings.gui.language, code);
    settings.desired_FW_type = Device::VOSK;
    settings.desired_FW_revision = QStringLiteral("2.4.0-rc12");
    support::setup_fonts();
    support::use_language_fonts(settings.gui.font, settings.gui.fallback_fonts);
    if (!settings.gui.font.isEmpty())
        QCOMPARE(QApplication::font().family(), settings.gui.font);

    QStringList faults;
    for (const Settings::LabelData& record : settings.gui.labels) {
        QFont font = QApplication::font();
        if (!record.font.isEmpty())
            font = QFont(record.font);
        const QString missing = missingGlyphs(record.text, font);
        if (!missing.isEmpty())
            faults << record.id + QStringLiteral(": no glyph for ") + missing + QStringLiteral(" in \"") +
                          shorten(record.text) + QLatin1Char('"');
        // Bold captions of the install button (a failure says so in bold).
        font.setBold(true);
        const QString missingBold = record.text.isEmpty() ? QString() : missingGlyphs(record.text, font);
        if (!missingBold.isEmpty() && missing.isEmpty())
            faults << record.id + QStringLiteral(": no bold glyph for ") + missingBold;
    }

    MainWindow* window = MainWindow_factory(&settings, nullptr, true);
    const double scale = window->scale;
    // The window's own margin at both sides, the steps' left edge.
    const int margin = int(37 * scale);
    const QRect inside = window->rect().adjusted(margin, qRound(2 * scale), -margin, -qRound(2 * scale));
    std::vector<std::pair<QString, QRect>> taken;
    for (const auto& [what, rect] : picture)
        taken.emplace_back(QString::fromLatin1(what), scaled(rect, scale));
    taken.emplace_back(QStringLiteral("the install button"), window->installButton->geometry());

    auto checkLabel = [&](const QLabel* label, const QString& name, bool alone) {
        // Rounding between the advance the label was sized by and its size hint.
        const QSize needed = label->sizeHint() - QSize(qCeil(scale), qCeil(scale));
        if (needed.width() > label->width() || needed.height() > label->height())
            faults << name + QStringLiteral(": needs %1x%2, has %3x%4")
                                 .arg(needed.width())
                                 .arg(needed.height())
                                 .arg(label->width())
                                 .arg(label->height());
        const QRect text = textRect(label);
        if (!inside.contains(text))
            faults << name + QStringLiteral(": leaves the window (%1,%2 %3x%4)")
                                 .arg(text.x())
                                 .arg(text.y())
                                 .arg(text.width())
                                 .arg(text.height());
        // Plain text is checked line by line (a short line leaves room beside it); rich text as a whole.
        std::vector<QRect> parts{text};
        if (label->textFormat() == Qt::PlainText) {
            parts.clear();
            const QStringList lines = label->text().split(QLatin1Char('\n'));
            const QFontMetrics metrics(label->font());
            const int height = text.height() / lines.size();
            for (int i = 0; i < lines.size(); ++i)
                parts.emplace_back(text.x(), text.y() + i * height, metrics.horizontalAdvance(lines.at(i)),
                                   height);
        }
        // The leading below a line's letters may touch what follows.
        const int leading = qRound(2 * scale);
        for (const QRect& part : parts)
            for (const auto& [what, rect] : taken) {
                const QRect common = part.intersected(rect);
                if (common.width() > leading && common.height() > leading)
                    faults << name + QStringLiteral(": covers ") + what;
            }
        if (alone)
            for (const QRect& part : parts)
                taken.emplace_back(name, part);
    };

    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (const QLabel* label : labels)
        if (label->isVisible() && label != window->statusLabel)
            checkLabel(label, QLatin1Char('"') + shorten(label->text()) + QLatin1Char('"'), true);

    // The link to a report, shown beside the button: wrapped within its width, clear of the rest.
    if (QLabel* link = window->reportLink) {
        link->show();
        const QRect rect(link->pos(), QSize(link->width(), link->heightForWidth(link->width())));
        // It runs to the window's edge by design.
        if (!window->rect().contains(rect))
            faults << QStringLiteral("status_saveReport: leaves the window");
        for (const auto& [what, other] : taken)
            if (rect.intersects(other))
                faults << QStringLiteral("status_saveReport: covers ") + what;
        taken.emplace_back(QStringLiteral("the link to a report"), rect);
    }

    // The status line shows each status text in turn, in the same label.
    QVERIFY(window->statusLabel);
    for (const Settings::LabelData& record : settings.gui.labels) {
        if (!record.id.startsWith(QLatin1String("status_")))
            continue;
        window->setStatusText(record.text, sampleValues(record.id, settings.gui));
        checkLabel(window->statusLabel, record.id, false);
    }

    // Captions: of the install button (a failure shows in bold) and of the progress bar in its place.
    InstallButton* button = window->installButton;
    ProgressBar* bar = window->progressBar;
    for (const Settings::LabelData& record : settings.gui.labels) {
        if (record.id == QLatin1String("8b2") || record.id.startsWith(QLatin1String("button_"))) {
            if (record.id == QLatin1String("8b2"))
                window->clearVerificationFailed();
            else
                window->showVerificationFailed(record.text);
            if (button->sizeHint().width() > button->width())
                faults << record.id + QStringLiteral(": needs %1 pixels, the button has %2")
                                          .arg(button->sizeHint().width())
                                          .arg(button->width());
        } else if (record.id.startsWith(QLatin1String("bar_"))) {
            bar->showProgress(record.text, 50);
            // Inside the bar's border, with a little air.
            const int needed = QFontMetrics(bar->font()).horizontalAdvance(record.text) + 12;
            if (needed > bar->width())
                faults
                    << record.id +
                           QStringLiteral(": needs %1 pixels, the bar has %2").arg(needed).arg(bar->width());
        }
    }
    delete window;
    QVERIFY2(faults.isEmpty(), qPrintable(code + QStringLiteral(" at scale ") + QString::number(scale) +
                                          QStringLiteral(":\n   ") + faults.join(QLatin1String("\n   "))));
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-system-language") == 0) {
        QCoreApplication app(argc, argv);
        std::printf("%s\n", qPrintable(Settings::system_language()));
        return 0;
    }
    QApplication app(argc, argv);
    TestLanguages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_languages.moc"
