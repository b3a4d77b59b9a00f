// The simulated device's command set and register file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nerio2sim {

// One row of the device's command table.
struct CommandInfo {
    uint8_t code;
    uint8_t arg_len;  // argument bytes of a response and of a write
    const char* name;
    bool writable;
};
// All 39 commands, in the device's index order.
const std::vector<CommandInfo>& command_table();
// Null for a code the device does not know.
const CommandInfo* find_command(uint8_t code);

inline constexpr uint8_t CMD_UNLOCK = 0xA0;
inline constexpr uint8_t CMD_ENABLE_DATA = 0xA6;
inline constexpr uint8_t CMD_ANGLE_RANGE = 0xA7;
inline constexpr uint8_t CMD_ANGLE_RESOLUTION = 0xA8;
inline constexpr uint8_t CMD_MOTOR_SPEED = 0xA9;
inline constexpr uint8_t CMD_MAC = 0xE0;
inline constexpr uint8_t CMD_ENABLE_PTP = 0xC0;
inline constexpr uint8_t CMD_PTP_DEVIATION_FREQUENCY = 0xC1;
inline constexpr uint8_t CMD_TEMPERATURE = 0xCA;
inline constexpr uint32_t DEFAULT_UNLOCK_KEY = 0x4E455232;  // "NER2"

// A command message as the device received it, in arrival order.
struct CommandRecord {
    enum class Kind { read, write };
    Kind kind = Kind::read;
    uint8_t code = 0;
    uint32_t arg = 0;      // writes only
    bool applied = false;  // writes: changed the device; reads: answered
    std::string note;      // why a write was not applied, or what it changed
};
// "read 0xA5 CMD_SN answered" / "write 0xA6 CMD_ENABLE_DATA 0x00000001 applied".
std::string describe(const CommandRecord& r);

// Identity and address values the register file starts with.
struct DeviceIdentity {
    uint32_t device_ip = 0x7F000001u;
    uint16_t tcp_port = 2368;
    uint16_t udp_port = 2368;
    uint32_t dest_ip = 0x7F000001u;
    uint16_t dest_port = 2369;
    uint8_t current_proto = 1;  // bit 0 TCP, bit 1 UDP
    uint16_t start_angle = 9000;
    uint16_t end_angle = 27000;
    uint16_t resolution = 8;
    uint8_t motor_hz = 50;
    bool ptp = false;
};

// Argument bytes per command code, big-endian, as read back by the device.
class RegisterFile {
  public:
    explicit RegisterFile(const DeviceIdentity& id = {});
    // The argument bytes a read of `code` returns; empty for an unknown code.
    std::vector<uint8_t> read(uint8_t code) const;
    uint32_t value(uint8_t code) const;  // first argument word
    void set(uint8_t code, uint32_t value);
    void set_bytes(uint8_t code, std::vector<uint8_t> bytes);

  private:
    std::map<uint8_t, std::vector<uint8_t>> regs_;
};

// Unlock-then-write rule: a write takes effect only right after an unlock write that carried
// the key; any other write (or a wrong key) is refused. The caller applies accepted writes.
class WriteGate {
  public:
    explicit WriteGate(uint32_t key) : key_(key) {}
    enum class Verdict { unlocked, bad_key, accepted, locked };
    Verdict on_write(uint8_t code, uint32_t arg);
    void reset() { armed_ = false; }

  private:
    uint32_t key_;
    bool armed_ = false;
};

}  // namespace nerio2sim
