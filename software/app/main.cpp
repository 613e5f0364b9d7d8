#include "app/SupportReport.h"
#include "app/journal_export.h"
#include "app/startup.h"
#include "app/udev_rule.h"
#include "ui/support_fonts.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The rule installer runs as root, usually without a display: decided before a QApplication exists.
    if (udev_rule::requested(argc, argv))
        return udev_rule::run(argc, argv);
    // A report for support is asked for from a terminal, perhaps without a display.
    if (support_report::requested(argc, argv))
        return support_report::run(argc, argv);
    if (journal_export::requested(argc, argv))
        return journal_export::run(argc, argv);
    support::begin_font_configuration();
    QGuiApplication::setDesktopFileName(QStringLiteral("com.veltaro.FirmwareUpgrade")); // Wayland app id
    QApplication app(argc, argv);
    if (!GUI_init())
        return 1;
    const int result = app.exec();
    return GUI_cleanup(result);
}
