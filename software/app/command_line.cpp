/*
 * Parses a smaller option set with QCommandLineParser and writes the results into globals instead
 * of returning a value: simulator::use, use_log_window, install_udev_rule and language_option. The
 * flags are only ever set to true here, so a value set earlier is kept when the option is absent.
 */
#include "command_line.h"

#include "Settings.h"
#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

bool use_log_window = false;
bool install_udev_rule = false;
QString language_option;

void parse_arguments(QCoreApplication* app) {
    QCommandLineParser parser;
    const QCommandLineOption use_simulator({"s", "use-simulator"}, "Use simulated device interaction.");
    const QCommandLineOption no_use_simulator({"S", "no-use-simulator"},
                                              "Disable use of simulated device interaction.");
    const QCommandLineOption log_window({"l", "use-log-window"},
                                        "Enable use of log window (open it with Ctrl-l)");
    const QCommandLineOption udev_rule(QStringLiteral("install-udev-rule"),
                                       "Install the udev rule that gives users access to a unit in DFU mode "
                                       "(run as root).");
    const QCommandLineOption language(QStringLiteral("language"),
                                      "Show the window in this language instead of the system's: " +
                                          Settings::languages().join(QStringLiteral(", ")) + '.',
                                      QStringLiteral("CODE"));
    parser.addOptions({use_simulator, no_use_simulator, log_window, udev_rule, language});
    parser.process(*app);

    const bool s = parser.isSet(QStringLiteral("use-simulator"));
    const bool S = parser.isSet(QStringLiteral("no-use-simulator"));
    // Prints simulator::use as it stands before the options change it, next to both flags.
    qDebug().nospace() << "Initial value of 'simulator::use'=" << (simulator::use ? "true" : "false")
                       << ", isSet('-s')=" << (s ? "true" : "false")
                       << ", isSet('-S')=" << (S ? "true" : "false");
    // "-S" is applied after "-s", so it wins when both are given; with neither, simulator::use
    // keeps its earlier value.
    if (s)
        simulator::use = true;
    if (S)
        simulator::use = false;
    if (parser.isSet(QStringLiteral("use-log-window")))
        use_log_window = true;
    if (parser.isSet(udev_rule))
        install_udev_rule = true;
    // Without "--language", language_option keeps whatever it held, empty by default.
    if (parser.isSet(language))
        language_option = parser.value(language);
}
