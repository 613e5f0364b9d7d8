#include "app/modes.h"
#include "app/startup.h"
#include "ui/support_fonts.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The rule installer runs as root, usually without a display; a report for support or the journal's
    // export is asked for from a terminal: decided before a QApplication exists.
    const modes::Mode mode = modes::requested(argc, argv);
    if (mode != modes::Mode::window)
        return modes::run(mode, argc, argv);
    support::begin_font_configuration();
    QGuiApplication::setDesktopFileName(QStringLiteral("com.veltaro.FirmwareUpgrade")); // Wayland app id
    QApplication app(argc, argv);
    if (!start_program())
        return 1;
    const int result = app.exec();
    return clean_up_program(result);
}
