/*
 * Reads the GUI settings JSON into label and circle records and lays a translation's texts over
 * them by id. It also maps locale names onto the supported language codes and fills the %N
 * placeholders of texts. make_GUI(path, language) loads the English file first, then the file that
 * translation_path names, and passes that file to translate. load_settings_file throws a QString
 * when it cannot read a file, and only the translation load catches that. The QString conversions
 * and the QDebug operators render the records for logging.
 */
#include "ui/Settings.h"

#include "files/support_misc.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QTextDocument>

#include <utility>

namespace Settings {

// Only the keys that are present override the defaults: position (-1,-1), size -1, and create and
// white true.
LabelData LabelData_factory(QJsonObject object) {
    LabelData label;
    if (object.contains(QLatin1String("id")))
        label.id = object.value(QLatin1String("id")).toString();
    if (object.contains(QLatin1String("position"))) {
        const QJsonObject position = object.value(QLatin1String("position")).toObject();
        if (position.contains(QLatin1String("x")))
            label.position.setX(position.value(QLatin1String("x")).toInt());
        if (position.contains(QLatin1String("y")))
            label.position.setY(position.value(QLatin1String("y")).toInt());
    }
    if (object.contains(QLatin1String("size")))
        label.size = object.value(QLatin1String("size")).toInt();
    if (object.contains(QLatin1String("font")))
        label.font = object.value(QLatin1String("font")).toString();
    if (object.contains(QLatin1String("create")))
        label.create = object.value(QLatin1String("create")).toBool();
    if (object.contains(QLatin1String("white")))
        label.white = object.value(QLatin1String("white")).toBool();
    if (object.contains(QLatin1String("text")))
        label.text = object.value(QLatin1String("text")).toString();
    return label;
}

// There are no presence checks here. A missing key gives 0 or an empty name, and a colour name
// that QColor does not recognise leaves the colour invalid.
CircleData CircleData_factory(QJsonObject object) {
    CircleData circle;
    circle.name = object.value(QLatin1String("name")).toString();
    const QJsonObject center = object.value(QLatin1String("center")).toObject();
    circle.center =
        QPoint(center.value(QLatin1String("x")).toInt(), center.value(QLatin1String("y")).toInt());
    circle.radius = object.value(QLatin1String("radius")).toInt();
    circle.pen_width = object.value(QLatin1String("pen_width")).toInt();
    circle.color.setNamedColor(object.value(QLatin1String("color")).toString());
    return circle;
}

GUI::GUI(const QString& document) {
    // Text that does not parse gives an empty object, so the GUI has no records but is still
    // marked valid.
    const QJsonObject top = QJsonDocument::fromJson(document.toUtf8()).object();
    for (const QJsonValue& value : top.value(QLatin1String("circles")).toArray())
        circles.push_back(CircleData_factory(value.toObject()));
    for (const QJsonValue& value : top.value(QLatin1String("labels")).toArray())
        labels.push_back(LabelData_factory(value.toObject()));
    valid = true;
}

// Searches the labels in order and returns the first match. The pointer refers into labels, so it
// becomes invalid if that vector is reallocated.
const LabelData* GUI::label(const QString& id) const {
    for (const LabelData& label : labels)
        if (label.id == id)
            return &label;
    qWarning() << "No matching label with id" << id << "found";
    return nullptr;
}

QString GUI::text(const QString& id) const {
    const LabelData* found = label(id);
    return found ? found->text : QString();
}

QString load_settings_file(QString path) {
    return support_misc::load_text_file(support_misc::maybe_use_file_instead_of_resource(path));
}

GUI make_GUI(QString path) {
    return GUI(load_settings_file(path));
}

// For example, "gui/settings.json" with "de" gives "gui/lang/settings.de.json"; completeBaseName
// keeps every dot except the last one.
QString translation_path(const QString& path, const QString& language) {
    const QFileInfo file(path);
    return file.path() + QStringLiteral("/lang/") + file.completeBaseName() + QLatin1Char('.') + language +
           QLatin1Char('.') + file.suffix();
}

QStringList translate(GUI& gui, const QString& language, const QString& document) {
    const QJsonObject top = QJsonDocument::fromJson(document.toUtf8()).object();
    QHash<QString, QString> texts;
    for (const QJsonValue& value : top.value(QLatin1String("labels")).toArray()) {
        const QJsonObject record = value.toObject();
        const QString text = record.value(QLatin1String("text")).toString();
        // An empty translated text is skipped, so its label stays English and is reported like a
        // missing one.
        if (!text.isEmpty())
            texts.insert(record.value(QLatin1String("id")).toString(), text);
    }
    QStringList english;
    for (LabelData& label : gui.labels) {
        const auto found = texts.constFind(label.id);
        // Labels whose English text is empty are never reported, because they have nothing to
        // translate.
        if (found != texts.constEnd())
            label.text = found.value();
        else if (!label.text.isEmpty())
            english << label.id;
    }
    gui.language = language;
    gui.font = top.value(QLatin1String("font")).toString();
    // The list is cleared first, so a second translate call replaces the fallback fonts instead of
    // appending to them.
    gui.fallback_fonts.clear();
    for (const QJsonValue& family : top.value(QLatin1String("fallback_fonts")).toArray())
        gui.fallback_fonts << family.toString();
    return english;
}

GUI make_GUI(QString path, const QString& language) {
    GUI gui = make_GUI(path);
    // English needs no translation file, so none is read.
    if (language.isEmpty() || language == QLatin1String("en"))
        return gui;
    const QString translation = translation_path(path, language);
    QString document;
    // Only the translation's failure is caught here; a failure to read the English file in
    // make_GUI(path) reaches the caller.
    try {
        document = load_settings_file(translation);
    } catch (const QString& problem) {
        qWarning() << "No texts in" << language << "- the window stays English:" << problem;
        return gui;
    }
    const QStringList english = translate(gui, language, document);
    if (!english.isEmpty())
        qWarning() << "Texts without a translation into" << language << "(shown in English):" << english;
    return gui;
}

namespace {

// The order of this table is the order of languages(), with English first.
const std::pair<const char*, const char*> language_table[] = {
    {"en", "English"}, {"de", "German"},   {"fr", "French"},
    {"es", "Spanish"}, {"it", "Italian"},  {"pl", "Polish"},
    {"ru", "Russian"}, {"ja", "Japanese"}, {"zh_CN", "Simplified Chinese"},
};

} // namespace

const QStringList& languages() {
    // The list is built once, on the first call, as a function-local static.
    static const QStringList codes = [] {
        QStringList out;
        for (const auto& language : language_table)
            out << QString::fromLatin1(language.first);
        return out;
    }();
    return codes;
}

QString language_name(const QString& code) {
    for (const auto& language : language_table)
        if (code == QLatin1String(language.first))
            return QString::fromLatin1(language.second);
    return QString();
}

QString supported_language(const QString& name) {
    // "de_AT.UTF-8@euro" or "de-AT": language, then script or territory.
    QString tag = name.trimmed();
    // For "de_AT.UTF-8@euro", cutting at '.' gives "de_AT", and the '@' index (11) leaves it at
    // that. For "sr@latin" there is no '.', so left(-1) keeps the whole string and the '@' cut
    // gives "sr".
    tag = tag.left(tag.indexOf(QLatin1Char('.'))).left(tag.indexOf(QLatin1Char('@')));
    tag.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QStringList parts = tag.toLower().split(QLatin1Char('_'));
    const QString language = parts.value(0);
    // For example, "zh" and "zh-Hans" give zh_CN, while "zh_TW" ("tw") and "zh-Hant" ("hant") give
    // an empty string.
    if (language == QLatin1String("zh")) {
        // Simplified script: stated, or implied by the territory (none given: the mainland's).
        const QStringList simplified = {QStringLiteral("hans"), QStringLiteral("cn"), QStringLiteral("sg"),
                                        QStringLiteral("my")};
        const QString rest = parts.value(1);
        return rest.isEmpty() || simplified.contains(rest) ? QStringLiteral("zh_CN") : QString();
    }
    // The lowercase language is compared with the codes, so "DE" matches "de"; "pt-BR" gives "pt",
    // which is not in the table and so yields an empty string.
    for (const QString& code : languages())
        if (language == code)
            return code;
    return QString();
}

QString preferred_language(const QStringList& names) {
    for (const QString& name : names) {
        const QString code = supported_language(name);
        if (!code.isEmpty())
            return code;
    }
    return QStringLiteral("en");
}

QString system_language() {
    // The variables are read in the order LC_ALL, LC_MESSAGES, LANG, and the first one that is not
    // empty decides.
    QByteArray messages = qgetenv("LC_ALL");
    if (messages.isEmpty())
        messages = qgetenv("LC_MESSAGES");
    if (messages.isEmpty())
        messages = qgetenv("LANG");
    // The C locale means untranslated, whatever LANGUAGE says (gettext's rule; Qt alone would follow
    // LANGUAGE).
    if (messages.isEmpty() || messages == "C" || messages == "POSIX" || messages.startsWith("C."))
        return QStringLiteral("en");
    // Qt's system locale gives LANGUAGE's list, else the messages locale (LC_ALL, LC_MESSAGES, LANG).
    return preferred_language(QLocale::system().uiLanguages());
}

QString fill_text(const QString& text, const QStringList& values) {
    // The template alone decides whether values are escaped, once for all of them.
    const bool rich = Qt::mightBeRichText(text);
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        // Up to two digits are read greedily. "%12" with 12 values takes the twelfth; with only 3
        // values it stays literal text and does not become "%1" followed by "2". "%0" and a '%' at
        // the end of the text also stay literal.
        if (text.at(i) == QLatin1Char('%') && i + 1 < text.size() && text.at(i + 1).isDigit()) {
            int n = text.at(i + 1).digitValue();
            int len = 2;
            if (i + 2 < text.size() && text.at(i + 2).isDigit()) {
                n = n * 10 + text.at(i + 2).digitValue();
                len = 3;
            }
            if (n >= 1 && n <= values.size()) {
                out += rich ? values.at(n - 1).toHtmlEscaped() : values.at(n - 1);
                // This skips the digits that were consumed. The inserted value is never scanned
                // again.
                i += len - 1;
                continue;
            }
        }
        out += text.at(i);
    }
    return out;
}

// When white and create are both true, the braces are empty. When both are false, this gives
// "{not-white no-create}", and the middle argument supplies the space between the two words.
LabelData::operator QString() const {
    return QStringLiteral("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id)
        .arg(position.x())
        .arg(position.y())
        .arg(white ? QString() : QStringLiteral("not-white"))
        .arg(!white && !create ? QStringLiteral(" ") : QString())
        .arg(create ? QString() : QStringLiteral("no-create"))
        .arg(font)
        .arg(size)
        .arg(text);
}

CircleData::operator QString() const {
    return QStringLiteral("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(name)
        .arg(center.x())
        .arg(center.y())
        .arg(radius)
        .arg(pen_width)
        .arg(color.name(QColor::HexArgb));
}

GUI::operator QString() const {
    QString out = QStringLiteral("GUI settings:\n");
    // An invalid GUI prints only the heading and "Invalid", with no records.
    if (!valid)
        return out + QStringLiteral("\tInvalid");
    for (const CircleData& circle : circles)
        out += QLatin1Char('\t') + QString(circle) + QLatin1Char('\n');
    for (const LabelData& label : labels)
        out += QLatin1Char('\t') + QString(label) + QLatin1Char('\n');
    return out;
}

QDebug operator<<(QDebug debug, const LabelData& label) {
    // The saver restores the stream's quoting and spacing after the label is written quoted.
    QDebugStateSaver saver(debug);
    debug.quote() << QString(label);
    return debug;
}

QDebug operator<<(QDebug debug, const CircleData& circle) {
    QDebugStateSaver saver(debug);
    debug.quote() << QString(circle);
    return debug;
}

QDebug operator<<(QDebug debug, const GUI& gui) {
    QDebugStateSaver saver(debug);
    // Here noquote is used so that the multi-line text with its tabs shows as it is.
    debug.noquote() << QString(gui);
    return debug;
}

} // namespace Settings
