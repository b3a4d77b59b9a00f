/// @file
/// Wire layouts of the Nerio2 lidar and the value types handed to callers.
/// Wire structures describe byte offsets only; every multi-byte field is read
/// and written through the byte-order helpers of utils.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils.h"

namespace nerio2 {

/// Unlock argument sent before every configuration write, unless overridden.
inline constexpr uint32_t NERIO2_DEFAULT_UNLOCK_KEY = 0x4E455232;

/// Largest command response kept in the mailbox.
inline constexpr size_t MAX_CMD_DATA_SIZE = 128;
/// Saturated, highly reflective return.
inline constexpr uint16_t INTENSITY_MAX = 2000;

#pragma pack(push, 1)

/// Frame protocol envelope (TCP): 16-byte header, payload, 4-byte end mark.
struct frame_protocol_header {
    uint32_t start_tag_1;
    uint32_t start_tag_2;
    uint8_t version;
    uint8_t reserved[3];
    uint32_t data_len;
};
using frame_protocol_header_t = frame_protocol_header;
static_assert(sizeof(frame_protocol_header) == 16);

/// Point-cloud packet header inside a frame payload.
struct point_cloud_header {
    uint32_t data_tag;
    uint32_t packet_id;
    uint8_t reserver;
    uint8_t ptp_en;
    uint16_t process_delay;
    uint16_t data_type;
    uint16_t angle_resolution;
    uint16_t start_angle;
    uint16_t end_angle;
};
using point_cloud_header_t = point_cloud_header;
static_assert(sizeof(point_cloud_header) == 20);

struct point_cloud_pointA {
    uint16_t intensity;
    uint16_t distance;
};
using point_cloud_pointA_t = point_cloud_pointA;
static_assert(sizeof(point_cloud_pointA) == 4);

struct point_cloud_pointB {
    uint16_t distance;
};
using point_cloud_pointB_t = point_cloud_pointB;
static_assert(sizeof(point_cloud_pointB) == 2);

struct point_cloud_packet {
    point_cloud_header_t header;
    uint32_t data_payload;
};
using point_cloud_packet_t = point_cloud_packet;
static_assert(sizeof(point_cloud_packet) == 24);

/// Message protocol header (UDP), 16 bytes.
struct msg_protocol_header {
    uint32_t start_sign_1;
    uint32_t start_sign_2;
    uint8_t version;
    uint8_t packet_type;
    uint16_t reserved_h0;
    uint16_t packet_size;
    uint16_t header_size;

    void ToHostOrder();
    void ToNetworkOrder();
};
using msg_protocol_header_t = msg_protocol_header;
static_assert(sizeof(msg_protocol_header) == 16);

/// Segment header of a point-cloud datagram, 32 bytes after the message header.
struct msg_segment_header {
    uint16_t scan_serial;
    uint16_t packet_serial;
    uint16_t totoal_packet_number;
    uint8_t reserved_d0;
    uint8_t data_type;
    uint32_t time_stamp;
    uint32_t status_flag;
    uint32_t scan_frequency;
    uint16_t scan_points_number;
    uint16_t packet_points_number;
    uint16_t first_index;
    uint16_t reserved_d1;
    uint16_t first_angle;
    uint16_t angular_increment;

    void ToHostOrder();
    void ToNetworkOrder();
};
using msg_segment_header_t = msg_segment_header;
static_assert(sizeof(msg_segment_header) == 32);

#pragma pack(pop)

namespace detail {
/// Packed fields are copied out before conversion, so no unaligned pointer is formed.
inline uint16_t be16(uint16_t raw) {
    return UInt16Val2HostOrder(&raw);
}
inline uint32_t be32(uint32_t raw) {
    return UInt32Val2HostOrder(&raw);
}
inline uint16_t to_be16(uint16_t v) {
    uint16_t out;
    UInt16Val2BigOrder(v, &out);
    return out;
}
inline uint32_t to_be32(uint32_t v) {
    uint32_t out;
    UInt32Val2BigOrder(v, &out);
    return out;
}
}  // namespace detail

inline void msg_protocol_header::ToHostOrder() {
    start_sign_1 = detail::be32(start_sign_1);
    start_sign_2 = detail::be32(start_sign_2);
    reserved_h0 = detail::be16(reserved_h0);
    packet_size = detail::be16(packet_size);
    header_size = detail::be16(header_size);
}

inline void msg_protocol_header::ToNetworkOrder() {
    start_sign_1 = detail::to_be32(start_sign_1);
    start_sign_2 = detail::to_be32(start_sign_2);
    reserved_h0 = detail::to_be16(reserved_h0);
    packet_size = detail::to_be16(packet_size);
    header_size = detail::to_be16(header_size);
}

inline void msg_segment_header::ToHostOrder() {
    scan_serial = detail::be16(scan_serial);
    packet_serial = detail::be16(packet_serial);
    totoal_packet_number = detail::be16(totoal_packet_number);
    time_stamp = detail::be32(time_stamp);
    status_flag = detail::be32(status_flag);
    scan_frequency = detail::be32(scan_frequency);
    scan_points_number = detail::be16(scan_points_number);
    packet_points_number = detail::be16(packet_points_number);
    first_index = detail::be16(first_index);
    reserved_d1 = detail::be16(reserved_d1);
    first_angle = detail::be16(first_angle);
    angular_increment = detail::be16(angular_increment);
}

inline void msg_segment_header::ToNetworkOrder() {
    scan_serial = detail::to_be16(scan_serial);
    packet_serial = detail::to_be16(packet_serial);
    totoal_packet_number = detail::to_be16(totoal_packet_number);
    time_stamp = detail::to_be32(time_stamp);
    status_flag = detail::to_be32(status_flag);
    scan_frequency = detail::to_be32(scan_frequency);
    scan_points_number = detail::to_be16(scan_points_number);
    packet_points_number = detail::to_be16(packet_points_number);
    first_index = detail::to_be16(first_index);
    reserved_d1 = detail::to_be16(reserved_d1);
    first_angle = detail::to_be16(first_angle);
    angular_increment = detail::to_be16(angular_increment);
}

/// One polar point, host order.
struct nerio_response_scan {
    uint16_t angle = 0;  ///< hundredths of a degree
    uint16_t distance = 0;
    uint16_t intensity = 0;
};
using nerio_response_scan_t = nerio_response_scan;

/// One decoded scan packet.
struct nerio_point_cloud_scan {
    uint32_t packet_id = 0;
    bool ptp_en = false;
    uint16_t process_delay = 0;
    uint16_t angle_resolution = 0;
    uint16_t start_angle = 0;
    uint16_t end_angle = 0;
    std::vector<nerio_response_scan> data;
    uint64_t time_stamp = 0;
};
using nerio_point_cloud_scan_t = nerio_point_cloud_scan;

/// One Cartesian point.
struct nerio_response_pcd {
    double x = 0;
    double y = 0;
    double z = 0;
    uint16_t intensity = 0;
};
using nerio_response_pcd_t = nerio_response_pcd;

struct nerio_packet_info_scan {
    std::vector<nerio_response_scan> vec_buff;
    uint32_t time_stamp = 0;
    uint32_t time_delay = 0;
    uint32_t packet_id = 0;     // the device's scan number (over UDP its 16-bit scan serial)
    uint64_t time_stamp64 = 0;  // the whole time stamp (PTP stamps do not fit time_stamp)
};
using nerio_packet_info_scan_t = nerio_packet_info_scan;

struct nerio_packet_info_pcd {
    std::vector<nerio_response_pcd> vec_buff;
    uint32_t time_stamp = 0;
    uint32_t time_delay = 0;
};
using nerio_packet_info_pcd_t = nerio_packet_info_pcd;

struct nerio_ptp_deviation {
    int64_t last_sync_time = 0;
    int64_t time_offset = 0;
};
using nerio_ptp_deviation_t = nerio_ptp_deviation;

/// What the driver received and what it had to give up, counted since the driver was made (across
/// reopens). The driver never prints; callers report these.
struct nerio2_counters {
    uint64_t scans_received = 0;  ///< decoded scans put on the scan queue
    uint64_t scans_dropped = 0;   ///< queued scans pushed out by newer ones before anyone took them
    uint64_t ptp_received = 0;    ///< PTP deviation reports put on their queue
    uint64_t ptp_dropped = 0;     ///< PTP reports pushed out by newer ones
    uint64_t frames_damaged = 0;  ///< frames given up as broken: end mark, cut-off head, length
    uint64_t frames_too_large = 0;  ///< frames claiming more bytes than the largest frame allowed
    uint64_t packets_rejected = 0;  ///< well-framed packets that cannot be decoded
    uint64_t scans_incomplete = 0;  ///< scans given up before all of their parts arrived (UDP)
    uint64_t bytes_skipped = 0;     ///< bytes passed over while looking for the next frame head

    /// Packets (frames, datagrams or partial scans) that never became a scan.
    uint64_t packets_discarded() const {
        return frames_damaged + frames_too_large + packets_rejected + scans_incomplete;
    }
};

}  // namespace nerio2
