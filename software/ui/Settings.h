#pragma once

#include "device/Device.h"

#include <QColor>
#include <QDebug>
#include <QJsonObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <vector>

// The window's texts, label places and indicator circles, read once from the GUI settings file.
namespace Settings {

struct LabelData {
    QString id;
    QPoint position{-1, -1};
    int size = -1;
    QString font;
    QString text;
    bool create = true;
    bool white = true;

    operator QString() const;
};

struct CircleData {
    QString name;
    QPoint center;
    int radius = 0;
    int pen_width = 0;
    QColor color;

    operator QString() const;
};

LabelData LabelData_factory(QJsonObject object);
CircleData CircleData_factory(QJsonObject object);

struct GUI {
    bool valid = false;
    std::vector<CircleData> circles;
    std::vector<LabelData> labels;
    // The language of the texts; "en" unless a translation was put over them.
    QString language = QStringLiteral("en");
    // From the translation: the family that draws its texts instead of the program's own (which lacks
    // its letters), and the families for characters that font lacks; both empty for English.
    QString font;
    QStringList fallback_fonts;

    GUI() = default;
    // Takes the document text, not a path. Unparsable text gives a valid GUI without records.
    explicit GUI(const QString& document);

    // First record with exactly this id; null (and a warning) when there is none.
    const LabelData* label(const QString& id) const;
    // That record's text, or an empty string.
    QString text(const QString& id) const;

    operator QString() const;
};

// Throws the QString message of support_misc::load_text_file when the file cannot be read.
QString load_settings_file(QString path);
GUI make_GUI(QString path);
// The English file at path with the texts of a language put over it: the file "lang/NAME.CODE.json"
// beside it holds records of id and text only. A text it lacks stays English; an unreadable translation
// leaves the whole window English (with a warning).
GUI make_GUI(QString path, const QString& language);
// Puts a translation's texts over the GUI's, by id, and takes its fonts. Returns the ids whose texts
// stay English (missing or empty in the translation).
QStringList translate(GUI& gui, const QString& language, const QString& document);
// Where the translation of the settings file at path into language lies.
QString translation_path(const QString& path, const QString& language);

// The window's languages as codes of their files, English (the texts' own) first.
const QStringList& languages();
// A language's English name, for the log.
QString language_name(const QString& code);
// The language that a locale name or language tag stands for ("de", "de_AT.UTF-8", "pt-BR", "zh-Hans",
// "zh_CN"...): one of languages(), or an empty string when the window has none for it. Chinese in
// traditional script (zh_TW, zh_HK, zh-Hant) has none.
QString supported_language(const QString& name);
// The first supported language of a list in order of preference; English when there is none.
QString preferred_language(const QStringList& names);
// The language the user's environment asks for, as gettext reads it: LANGUAGE (a list, ignored when the
// messages locale is C or POSIX), else LC_ALL, LC_MESSAGES, LANG; through Qt's system locale.
QString system_language();

struct Settings {
    GUI gui;
    Device::Type desired_FW_type = Device::invalid;
    QString desired_FW_revision;
};

// Fills the %1, %2, ... of a window text in one pass, so that a value holding "%2" is never filled
// again. When the text is rich text the values are HTML-escaped first: they may come from a unit's
// memory and must show as text, never as markup.
QString fill_text(const QString& text, const QStringList& values);

QDebug operator<<(QDebug debug, const LabelData& label);
QDebug operator<<(QDebug debug, const CircleData& circle);
QDebug operator<<(QDebug debug, const GUI& gui);

} // namespace Settings
