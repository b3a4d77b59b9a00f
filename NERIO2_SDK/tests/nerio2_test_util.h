// Hand-written wire bytes and an in-memory connector for the driver tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nerio2_net.h"

namespace nerio2_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
inline void append(Bytes& b, const Bytes& more) {
    // Reserving first keeps GCC 12 at -O3 from a false array-bounds report on the inlined insert.
    b.reserve(b.size() + more.size());
    b.insert(b.end(), more.begin(), more.end());
}

// FF "TEVLORN" 01 00 00 00 len payload FE FE FE FE
inline Bytes frame(const Bytes& payload) {
    Bytes f = {0xFF, 'T', 'E', 'V', 'L', 'O', 'R', 'N', 0x01, 0x00, 0x00, 0x00};
    put32(f, static_cast<uint32_t>(payload.size()));
    append(f, payload);
    append(f, {0xFE, 0xFE, 0xFE, 0xFE});
    return f;
}

struct CloudFields {
    uint32_t packet_id = 1;
    uint8_t ptp_en = 0;
    uint16_t delay = 0;
    uint16_t type = 0;
    uint16_t res = 8;
    uint16_t start = 9000;
    uint16_t end = 9040;
    uint32_t ts_high = 0;
    uint32_t ts_low = 0;
};

// Point-cloud payload; records are (intensity, distance) pairs or bare distances for type 2.
// The trailer is: [high word] low word, then four uninterpreted bytes.
inline Bytes cloud_payload(const CloudFields& s, const std::vector<uint16_t>& records) {
    Bytes p = {0xEB, 0x90, 0xC0, 0x00};
    put32(p, s.packet_id);
    p.push_back(0x00);
    p.push_back(s.ptp_en);
    put16(p, s.delay);
    put16(p, s.type);
    put16(p, s.res);
    put16(p, s.start);
    put16(p, s.end);
    for (uint16_t r : records) put16(p, r);
    put32(p, s.ts_high);
    put32(p, s.ts_low);
    put32(p, 0xA5A5A5A5);
    return p;
}

inline std::unique_ptr<nerio2::Nerio2RecvDataUnit> unit(const uint8_t* data, size_t n) {
    return std::make_unique<nerio2::Nerio2RecvDataUnit>(data, n);
}
inline std::unique_ptr<nerio2::Nerio2RecvDataUnit> unit(const Bytes& b) {
    return unit(b.data(), b.size());
}

inline Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// In-memory transport: records what is written and can answer through a hook.
class FakeConnector : public nerio2::Nerio2Connector {
  public:
    void SetLocalAddress(const std::string&, uint16_t) override {}
    bool Connect(const std::string&, uint16_t, uint32_t) override { return connected; }
    bool IsConnected() override { return connected; }
    void Disconnect() override { connected = false; }
    bool Write(const char* content, size_t length) override {
        if (!writable) return false;
        {
            std::lock_guard<std::mutex> lock(mtx);
            writes.emplace_back(content, content + length);
        }
        if (on_write) on_write(Bytes(content, content + length));
        return true;
    }
    // Delivers bytes as the receive thread would.
    void deliver(const Bytes& b) {
        if (f_ReadCallback) f_ReadCallback(unit(b));
    }
    std::vector<Bytes> written() {
        std::lock_guard<std::mutex> lock(mtx);
        return writes;
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> writable{true};
    std::function<void(const Bytes&)> on_write;

  private:
    std::mutex mtx;
    std::vector<Bytes> writes;
};

}  // namespace nerio2_test
