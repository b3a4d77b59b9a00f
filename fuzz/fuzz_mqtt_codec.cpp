// MQTT packets from a broker, cut into arbitrary pieces: every complete packet goes through every
// decoder, and a publish that decodes must encode back to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece size, 1 to 32; 33 gives 2.
    const size_t step = 1 + data[0] % 32;
    // One reader serves the whole input, so packets may span pieces. The limit is 65536 bytes.
    mqtt::PacketReader reader(1u << 16);
    for (size_t pos = 1; pos < size; pos += step) {
        reader.feed(data + pos, std::min(step, size - pos));
        mqtt::RawPacket p;
        // One piece can complete several packets, so the reader is drained before the next feed.
        while (reader.next(p) == mqtt::DecodeStatus::complete) {
            bool sp = false;
            uint8_t rc = 0;
            uint16_t id = 0;
            std::vector<uint8_t> codes;
            // Every decoder gets every packet, whatever its type, so each must also cope with
            // packets meant for another.
            mqtt::parse_connack(p, sp, rc);
            mqtt::parse_puback(p, id);
            mqtt::parse_suback(p, id, codes);
            mqtt::parse_pingresp(p);
            mqtt::Publish pub;
            // Only QoS 0 and 1 are held to the round trip.
            if (mqtt::parse_publish(p, pub) && pub.qos < 2) {
                std::string again;
                if (!mqtt::encode_publish(pub, again)) std::abort();
                mqtt::RawPacket back;
                size_t used = 0;
                // The encoded bytes must form exactly one packet with nothing left over, equal to
                // the received one in header and body.
                if (mqtt::split_packet(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                       1u << 16, back, used) != mqtt::DecodeStatus::complete ||
                    used != again.size() || back.header != p.header || back.body != p.body)
                    std::abort();
            }
        }
    }
    return 0;
}
