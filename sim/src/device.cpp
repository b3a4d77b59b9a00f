/*
 * Backs the simulated device's command handling with a static command table, a byte store for
 * register values and a small state machine that decides whether a write may take effect. The
 * table drives the rest: its argument lengths size the registers at construction, and its names
 * label the log lines. The gate never touches the registers, so a caller asks it for a verdict
 * first and stores the value itself. Neither class locks, so callers sharing an instance between
 * threads must serialize access.
 */
#include "nerio2_sim/device.h"

#include <cstdio>

namespace nerio2sim {

// Built once on first use and never changed, so references and pointers into it stay valid for
// later callers. Rows are not sorted by code, which rules out a binary search.
const std::vector<CommandInfo>& command_table() {
    static const std::vector<CommandInfo> table = {
        {0xA0, 4, "CMD_UNLOCK", true},
        {0xA1, 4, "CMD_OS_VER", false},
        {0xA2, 4, "CMD_FW_VER", false},
        {0xA3, 4, "CMD_OS_EX", false},
        {0xA4, 4, "CMD_PN", false},
        {0xA5, 4, "CMD_SN", false},
        {0xA6, 4, "CMD_ENABLE_DATA", true},
        {0xA7, 4, "CMD_ANGLE_RANGE", true},
        {0xA8, 4, "CMD_ANGLE_RESOLUTION", true},
        {0xA9, 4, "CMD_MOTOR_SPEED", true},
        {0xAA, 4, "CMD_INTENSITY_MODE", true},
        {0xAB, 4, "CMD_SLEEP_RESTART", true},
        {0xAC, 4, "CMD_RESET", true},
        {0xAE, 4, "CMD_ECHO_MODE", true},
        {0xE0, 8, "CMD_MAC", false},
        {0xE1, 4, "CMD_DEVICE_IP", true},
        {0xE2, 4, "CMD_TCP_PORT", true},
        {0xE3, 4, "CMD_UDP_PORT", true},
        {0xE5, 4, "CMD_MASK", true},
        {0xE6, 4, "CMD_GATEWAY", true},
        {0xE7, 4, "CMD_DEST_IP", true},
        {0xE8, 4, "CMD_DEST_PORT", true},
        {0xE9, 4, "CMD_PROTO_EN", false},
        {0xEA, 4, "CMD_PROTO_CURR", true},
        {0xB0, 4, "CMD_OUTDOOR", true},
        {0xAF, 4, "CMD_ANGLE_RANGE_ENABLE", false},
        {0xB3, 4, "CMD_ANGLE_RESOLUTION_ENABLE", false},
        {0xB2, 4, "CMD_MOTOR_SPEED_ENABLE", false},
        {0xB1, 4, "CMD_MAX_DISTANCE", false},
        {0xB4, 4, "CMD_CAL_HOR_ANGLE", true},
        {0xB5, 4, "CMD_CAL_WARN_ANGLE_RANGE", true},
        {0xB6, 4, "CMD_CAL_WARN_INTENSITY_DIS", true},
        {0xB7, 4, "CMD_CAL_WARN_DOT_NUMBER", true},
        {0xC0, 4, "CMD_ENABLE_PTP", true},
        {0xC1, 4, "CMD_PTP_DEVIATION_FREQUENCY", true},
        {0xC9, 4, "CMD_ENABLE_NEAR_HR", true},
        {0xCA, 4, "CMD_TEMPERATURE", false},
        {0xC2, 4, "CMD_PTP_ABILITY", false},
        {0xC7, 4, "CMD_NEAR_HR_ABILITY", false},
    };
    return table;
}

const CommandInfo* find_command(uint8_t code) {
    for (const auto& c : command_table()) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// An unknown code is still logged, under the name UNKNOWN.
std::string describe(const CommandRecord& r) {
    const CommandInfo* info = find_command(r.code);
    char buf[160];
    if (r.kind == CommandRecord::Kind::read) {
        std::snprintf(buf, sizeof buf, "read 0x%02X %s %s", r.code, info ? info->name : "UNKNOWN",
                      r.applied ? "answered" : "not answered");
    } else {
        std::snprintf(buf, sizeof buf, "write 0x%02X %s 0x%08X %s", r.code,
                      info ? info->name : "UNKNOWN", r.arg, r.applied ? "applied" : "ignored");
    }
    std::string out = buf;
    // Appended outside the fixed buffer, so a long note is not cut off.
    if (!r.note.empty()) out += " (" + r.note + ")";
    return out;
}

// Most significant byte first: 0x00202401 becomes 00 20 24 01.
static std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Angle ranges pack the start into the high half and the end into the low half: 9000 and 27000
// give 0x23286978.
RegisterFile::RegisterFile(const DeviceIdentity& id) {
    // Zero-filling first gives every known code a full-length answer, even those not assigned
    // below, such as 0xA6.
    for (const auto& c : command_table()) regs_[c.code] = std::vector<uint8_t>(c.arg_len, 0);
    set_bytes(0xA1, {1, 2, 0, 5});   // system version 1.2.0.5
    set_bytes(0xA2, {2, 1, 0, 10});  // firmware 2.1.0.10
    set(0xA4, 0x00202401);           // part number
    set(0xA5, 0x0012ABCD);           // serial number
    set(0xA7, (static_cast<uint32_t>(id.start_angle) << 16) | id.end_angle);
    set(0xA8, id.resolution);
    set(0xA9, id.motor_hz);
    set(0xAA, 1);
    set_bytes(0xE0, {0, 0, 0x02, 0x4E, 0x32, 0x00, 0x1A, 0x2B});  // locally administered MAC
    set(0xE1, id.device_ip);
    set(0xE2, id.tcp_port);
    set(0xE3, id.udp_port);
    set(0xE5, 0xFFFFFF00u);
    set(0xE6, 0);
    set(0xE7, id.dest_ip);
    set(0xE8, id.dest_port);
    set(0xE9, 3);  // TCP and UDP
    set(0xEA, id.current_proto);
    set(0xAF, 36000);                  // full turn available
    set(0xB3, 0x3F);                   // resolutions 1, 2, 4, 8, 16, 32 (one bit each)
    set(0xB2, (1u << 4) | (1u << 2));  // motor 10 Hz (bit 2) and 50 Hz (bit 4) offered
    set(0xB1, 30000);                  // maximum range in device units (60 m)
    set(0xB5, (static_cast<uint32_t>(id.start_angle) << 16) | id.end_angle);
    set(0xB6, (500u << 16) | 5000u);
    set(0xB7, 10);
    set(0xC0, id.ptp ? 1 : 0);
    set(0xC1, 1);
    set(0xC9, 1);
    set(0xCA, 3850);  // 38.5 degrees C in hundredths
    set(0xC2, 1);
    set(0xC7, 1);
}

std::vector<uint8_t> RegisterFile::read(uint8_t code) const {
    auto it = regs_.find(code);
    return it == regs_.end() ? std::vector<uint8_t>{} : it->second;
}

uint32_t RegisterFile::value(uint8_t code) const {
    auto b = read(code);
    // An unknown code reads as empty and ends here, so a result of 0 does not prove that the
    // register exists.
    if (b.size() < 4) return 0;
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

void RegisterFile::set(uint8_t code, uint32_t v) {
    // Creates the register if the code is new, so a later read of that code is no longer empty.
    auto& r = regs_[code];
    auto b = be32(v);
    if (r.size() < 4) r.resize(4);
    // Values sit in the first word; the MAC register keeps its own 8-byte layout.
    for (size_t i = 0; i < 4; ++i) r[i] = b[i];
}

// Replaces the whole register, length included; nothing checks the new size against the table's
// arg_len.
void RegisterFile::set_bytes(uint8_t code, std::vector<uint8_t> bytes) {
    regs_[code] = std::move(bytes);
}

WriteGate::Verdict WriteGate::on_write(uint8_t code, uint32_t arg) {
    if (code == CMD_UNLOCK) {
        // A wrong key also cancels an earlier unlock that has not been used yet.
        armed_ = arg == key_;
        return armed_ ? Verdict::unlocked : Verdict::bad_key;
    }
    if (!armed_) return Verdict::locked;
    // Each unlock pays for one write: unlock, write, write yields unlocked, accepted, locked.
    armed_ = false;
    return Verdict::accepted;
}

}  // namespace nerio2sim
