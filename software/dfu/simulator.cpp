/*
 * Builds a runner for simulation. Each command's program becomes the simulator script, found among
 * the installed data or else in the source tree. Each command's arguments begin with the script's
 * sub-command word and, when asked for, a fast-progress flag.
 */
#include "dfu/simulator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace simulator {

QString dfu_util_path(QString name) {
    // An installed program finds the script among its data; a build tree runs it from the sources.
    if (QCoreApplication::instance()) {
        const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                  QStringLiteral("/../share/veltaro-upgrade/") + name);
        if (QFileInfo::exists(installed))
            return installed;
    }
    static const QString directory = QStringLiteral(UPGRADE_SIMULATOR_DIR);
    return directory + QStringLiteral("/") + name;
}

DFU::ToolRunner tool_runner(Setup setup) {
    DFU::ToolRunner tool;
    // Both flash reads share one word; the script tells them apart by the "-s" value.
    static const std::pair<DFU::CmdID, const char*> words[] = {
        {DFU::list, "list"},
        {DFU::version, "version"},
        {DFU::upload_OTP, "upload_OTP"},
        {DFU::upload_FW_info, "upload_FW"},
        {DFU::upload_FW, "upload_FW"},
        {DFU::download_FW, "download_FW"},
        {DFU::setup_prepared_config, "setup_prepared_config"},
    };
    for (const auto& [id, word] : words) {
        DFU::Command& command = tool.command(id);
        command.program = dfu_util_path(QStringLiteral("dfu-util_simulator.sh"));
        QStringList arguments{QStringLiteral("--dfu-util-command"), QString::fromLatin1(word)};
        if (setup & fast_progress)
            arguments << QStringLiteral("--fast-progress");
        // The word is prepended, so the command's own arguments, and each run's extra ones, still
        // reach the script after it.
        command.arguments = arguments + command.arguments;
    }
    return tool;
}

int sim_setup_prepared_config(const DFU::ToolRunner& tool, QString config) {
    // Runs with default options: no serial, no port and no control.
    const DFU::Result result = tool.run(DFU::setup_prepared_config, {config});
    if (result.code != 0)
        qInfo() << "Failed to setup simulation config " << config << "with code" << result.code;
    return result.code;
}

} // namespace simulator
