#pragma once

#include "dfu/ToolRunner.h"

#include <QString>

// The check of the unpacked tool: does it run where it lies, and is it the release it should be?
namespace DFU::dfu_util {

// The exact "-V" output of dfu-util 0.9.
extern const QString expected_output_of_execution_test;

QString basename();
QString full_path();
// True when "dfu-util -V" exits with 0 and prints exactly the expected banner; logs the outcome. `run`
// (if given) receives the run's result, to say why it failed.
bool execution_test(const ToolRunner& tool, Result* run = nullptr);

} // namespace DFU::dfu_util
