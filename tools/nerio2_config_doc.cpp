// Writes docs/configuration.md from the table of settings, or checks that it is current.
#include <string>
#include <vector>

#include "config_doc.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    platform::console_set_utf8();
    return config_doc_main(platform::utf8_args(argc, argv));
}
