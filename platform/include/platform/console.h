#pragma once

namespace platform {
// Switches the console's output and input code pages to UTF-8 (no-op where the terminal already is).
void console_set_utf8();
}  // namespace platform
