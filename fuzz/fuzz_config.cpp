// The configuration loader on arbitrary file text: every clamp must hold afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "config_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AppConfig c;
    const std::string text(reinterpret_cast<const char*>(data), size);
    apply_config_text(text, c);
    // Whatever the text holds, each message must begin with the warning prefix; rfind with
    // position 0 matches only at the start.
    for (const auto& w : validate_config_text(text))
        if (w.rfind("[WARN] ", 0) != 0) std::abort();
    if (c.filter.poly_n != static_cast<int>(c.filter.polygon.size())) std::abort();
    if (c.count.point_dilate < 1 || c.count.point_dilate > 64) std::abort();
    // Written as a negated range so that NaN aborts too: every comparison with NaN is false, and
    // the plain out-of-range form would let it through.
    if (!(c.count.kde_step >= 0.1 && c.count.kde_step <= 100)) std::abort();
    if (c.filter.tail_cut.support_rows < 0 || c.filter.tail_cut.support_rows > 4) std::abort();
    if (c.log.retain_days < 1) std::abort();
    if (c.log.clean_hour < 0 || c.log.clean_hour > 23 || c.log.clean_minute < 0 ||
        c.log.clean_minute > 59 || c.log.clean_sec < 0 || c.log.clean_sec > 59)
        std::abort();
    // The result is ignored; the summary just has to cope with any loaded values.
    config_summary(c);
    return 0;
}
