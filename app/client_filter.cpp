/*
 * Parses one allow entry into a network and mask, and matches client addresses against a list of
 * such rules.
 */
#include "client_filter.h"

#include "platform/net.h"

bool parse_allow_rule(const std::string& text, AllowRule& out) {
    const size_t slash = text.find('/');
    uint32_t ip = 0;
    // Without a slash, substr takes the whole text and the rule keeps 32 bits, an exact address.
    if (!platform::parse_ipv4(text.substr(0, slash), ip)) return false;
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        if (b.empty() || b.size() > 2) return false;
        bits = 0;
        for (char c : b) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly; /8 gives
    // 0xFF000000.
    out.mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
    out.net = ip & out.mask;
    return true;
}

bool client_allowed(const std::vector<AllowRule>& rules, uint32_t ip) {
    if (rules.empty()) return true;
    for (const auto& r : rules)
        if ((ip & r.mask) == r.net) return true;
    return false;
}
