/*
 * Checks that the unpacked tool runs where it lies and prints the expected banner. basename() and
 * full_path() name the file from the Files settings, and execution_test runs the version command
 * through the given ToolRunner, keeps the result for the caller, and compares the output with the
 * stored banner.
 */
#include "dfu/ToolCheck.h"

#include "files/Files.h"
#include "files/support_misc.h"

#include <QDebug>

namespace DFU {
namespace dfu_util {

const QString expected_output_of_execution_test =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

QString basename() {
    return Files::dfu_util_executable_fileName;
}

QString full_path() {
    return QStringLiteral("%1/%2").arg(Files::external_dir.path(), Files::dfu_util_executable_fileName);
}

bool execution_test(const ToolRunner& tool, Result* result) {
    const Result run = tool.run(version, {});
    if (result)
        *result = run;
    QString text = run.text;
    // The stored banner has bare line breaks, so carriage returns left in the output would make
    // every comparison fail.
    if (support_misc::compiled_for_platform(support_misc::windows))
        text = support_misc::remove_carriage_returns(text, QChar(13));
    const bool as_expected = text == expected_output_of_execution_test;
    qInfo() << "Result of execution test: status was" << (run.code == 0 ? "ok" : "bad")
            << "and output:" << (as_expected ? QStringLiteral("as expected") : text);
    // A zero exit with another banner, or the right banner with a failed exit, is not a pass.
    return run.code == 0 && as_expected;
}

} // namespace dfu_util
} // namespace DFU
