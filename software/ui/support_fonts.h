#pragma once

#include <QString>
#include <QStringList>

// The program's own typeface, carried as resources and made the application's default font.
namespace support {

// Family of the loaded regular face; empty until loaded, and empty if loading failed.
extern QString veltaro_font_name;

// Reads the system's font configuration on a thread of its own, while the application is built; that
// reading is a fifth of the start otherwise. Call it before the QApplication exists; setup_fonts() waits
// for it to end.
void begin_font_configuration();
void setup_fonts();
// Fonts of the window's language (Settings::GUI's font and fallback_fonts), once setup_fonts has run: a
// family that replaces the program's own as the application font, and families that draw what the
// application font lacks (Qt tries them per script, before the system's fallbacks). A family that is not
// installed is logged; Qt then falls back on the system's fonts.
void use_language_fonts(const QString& font, const QStringList& fallbacks);
QString load_veltaro_fonts();
QString load_font(QString path);
void set_default_font(QString family);

} // namespace support
