#pragma once

#include <string>
#include <vector>

namespace platform {
/// The program's arguments (without the program name) as UTF-8. On Windows they are taken from
/// the wide command line: argv there is in the ANSI code page and loses other characters.
std::vector<std::string> utf8_args(int argc, char** argv);

/// Switches the console's output and input code pages to UTF-8 (no-op where the terminal already
/// is).
void console_set_utf8();
}  // namespace platform
