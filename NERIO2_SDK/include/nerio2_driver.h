/// @file
/// The one class through which the system uses the lidar.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nerio2_net.h"
#include "nerio2_parser.h"
#include "nerio2_types.h"

namespace nerio2 {

/// Version of this library ("major.minor.patch").
const char* nerio2_library_version();

/// Angle resolutions (hundredths of a degree) that set_angle_resolution accepts.
extern const std::set<uint16_t> LEGAL_ANGLE_RESOLUTIONS;

/// No internal lock: open, close and destruction must not overlap other calls. Scan pulls
/// and command operations may run on different threads.
class nerio2_driver {
  public:
    nerio2_driver();
    ~nerio2_driver();
    nerio2_driver(const nerio2_driver&) = delete;
    nerio2_driver& operator=(const nerio2_driver&) = delete;

    void set_local_address(const std::string& local_ip, uint16_t local_port);
    void set_conn_protocol(NERIO2_PROTO_TYPE proto_type);
    /// timeout in ms bounds the TCP connection attempt.
    bool nerio2_open(const std::string& lidar_ip, uint16_t lidar_port, uint32_t timeout);
    bool nerio2_is_open();
    bool nerio2_close();

    /// Unlock argument sent before every configuration write; kept across opens.
    void set_unlock_key(uint32_t key);

    /// Every received buffer goes to `sink` before it is parsed (null: none); kept across
    /// opens, and may be set or cleared while the connection runs.
    void set_record_sink(RecordSink_t sink);
    /// Buffers received on the current connection; the value starts again at 0 after an open.
    uint64_t get_recv_count();
    /// What was received and given up since this driver was made, across reopens. Safe to call
    /// from any thread at any time, also during an open.
    nerio2_counters get_counters() const;

    /// Scan pulls: false when none arrives within timeout ms; 0 waits without limit.
    size_t get_scans_available();
    size_t get_ptp_deviations_available();
    bool get_scanned_data(nerio_packet_info_scan_t& packet_info_scan, uint16_t timeout);
    bool recv_point_cloud(nerio_point_cloud_scan_t& scan, uint16_t timeout);
    bool recv_ptp_deviation_data(nerio_ptp_deviation_t& ptp_deviation, uint16_t timeout);
    /// data_buffer must hold a whole scan (up to 65535 points).
    bool get_scanned_data(nerio_response_scan_t* data_buffer, uint16_t& count, uint16_t timeout);
    bool get_scanned_data(nerio_response_scan_t* data_buffer, uint16_t& count, uint32_t& timestamp,
                          uint16_t timeout);
    bool get_scanned_data(std::vector<nerio_response_scan>& vec_buff, uint16_t timeout);
    bool get_scanned_data(std::vector<nerio_response_scan>& vec_buff, uint32_t& timestamp,
                          uint16_t timeout);
    /// count: the buffer's capacity on entry, the number of points converted on return.
    bool get_scanned_data(nerio_response_pcd_t* data_buffer, uint16_t& count, uint16_t timeout);
    bool get_scanned_data(nerio_response_pcd_t* data_buffer, uint16_t& count, uint32_t& timestamp,
                          uint16_t timeout);
    bool get_scanned_data(std::vector<nerio_response_pcd>& vec_buff, uint16_t timeout);
    bool get_scanned_data(std::vector<nerio_response_pcd>& vec_buff, uint32_t& timestamp,
                          uint16_t timeout);
    /// Appends to vec_buff.
    bool get_scanned_data(nerio_packet_info_pcd_t& packet_info_pcd, uint16_t timeout);

    /// Library filters; each open starts with all of them off.
    bool enable_tail_filter(uint16_t method);
    bool enable_front_filter(uint16_t iLevel);
    bool enable_far_hr_filter(uint16_t hrLevel);

    /// Device settings: true on success; outputs are left unchanged on failure.
    bool get_device_sn(std::string& sn);
    bool get_device_pn(std::string& pn);
    bool get_sdk_ver(std::string& ver);
    bool get_os_ver(std::string& ver);
    bool get_firmware_ver(std::string& ver);
    bool get_os_error(uint32_t& errCode, uint8_t iIndex);
    int get_error_code();
    bool enable_data(bool en);
    bool set_intensity_mode(bool en);
    bool get_intensity_mode(bool& en);
    bool set_angle_range(uint16_t start, uint16_t end);
    bool get_angle_range(uint16_t& start, uint16_t& end);
    bool get_max_angle_range(uint32_t& val);
    bool set_motor_speed(uint8_t val);
    bool get_motor_speed(uint8_t& val);
    bool get_motor_speed_enable(uint32_t& val);
    bool set_angle_resolution(uint16_t val);
    bool get_angle_resolution(uint16_t& val);
    bool get_angle_resolution_enable(uint32_t& val);
    bool set_device_ip(const std::string& ip);
    bool get_device_ip(std::string& ip);
    bool set_tcp_port(uint16_t val);
    bool get_tcp_port(uint16_t& val);
    bool set_udp_port(uint16_t val);
    bool get_udp_port(uint16_t& val);
    bool set_dest_ip(const std::string& ip);
    bool get_dest_ip(std::string& ip);
    bool set_dest_port(uint16_t val);
    bool get_dest_port(uint16_t& val);
    bool set_device_mask(const std::string& mask);
    bool get_device_mask(std::string& mask);
    bool set_device_gateway(const std::string& gateway);
    bool get_device_gateway(std::string& gateway);
    bool get_device_mac(std::string& mac);
    bool set_curr_proto(NERIO2_PROTO_TYPE proto_type);
    bool get_curr_proto(NERIO2_PROTO_TYPE& proto_type);
    bool get_supported_protos(std::vector<NERIO2_PROTO_TYPE>& protos);
    bool set_os_restart();
    bool set_echo_mode(bool en);
    bool get_echo_mode(bool& en);
    bool set_outdoor_mode(bool en);
    bool get_outdoor_mode(bool& en);
    bool set_calibrate_horizontal_angle(uint32_t angle);
    bool get_calibrate_horizontal_angle(uint32_t& angle);
    bool get_max_angle_distance(uint32_t& val);
    bool set_warn_angle_range(uint16_t start, uint16_t end);
    bool get_warn_angle_range(uint16_t& start, uint16_t& end);
    bool set_warn_intensity_distance(uint16_t distance, uint16_t intensity);
    bool get_warn_intensity_distance(uint16_t& distance, uint16_t& intensity);
    bool set_warn_point_number(uint16_t number);
    bool get_warn_point_number(uint16_t& number);
    bool enable_ptp(bool en);
    bool is_ptp_enabled(bool& en);
    bool is_ptp_supported(bool& en);
    bool enable_near_hr(bool en);
    bool is_near_hr_enabled(bool& en);
    bool is_near_hr_supported(bool& en);
    bool get_temperature(float& temperature);
    bool get_heartbeat();
    bool get_cmd_raw(NERIO2_CMD_INDEX cmd_type, uint32_t& val);

  private:
    std::shared_ptr<Nerio2Connector> m_connector;
    std::shared_ptr<Nerio2Parser> m_parser;
    std::shared_ptr<RecordTap> m_tap;
    const std::shared_ptr<Nerio2Counters> m_counters;  ///< never replaced
    NERIO2_PROTO_TYPE m_protocol = DEFAULT;
    std::string m_local_ip;
    uint16_t m_local_port = 0;
    uint32_t m_unlock_key = NERIO2_DEFAULT_UNLOCK_KEY;
};

/// Decodes a recorded lidar stream without a device: the bytes a driver received (for example
/// the chunks of a raw recording) go through the same parser and library filters as on a live
/// connection, and complete scans come out in order. Filters start off, as after an open.
/// One thread at a time.
class nerio2_stream_decoder {
  public:
    /// `proto` TCP: pieces of the frame protocol's byte stream, frames may span pieces; UDP:
    /// whole message-protocol datagrams. DEFAULT counts as TCP.
    explicit nerio2_stream_decoder(NERIO2_PROTO_TYPE proto);
    ~nerio2_stream_decoder();
    nerio2_stream_decoder(const nerio2_stream_decoder&) = delete;
    nerio2_stream_decoder& operator=(const nerio2_stream_decoder&) = delete;

    bool enable_tail_filter(uint16_t method);
    bool enable_front_filter(uint16_t iLevel);
    bool enable_far_hr_filter(uint16_t hrLevel);

    /// Hands over received bytes, at most RECV_UNIT_SIZE of them (one receive or datagram);
    /// false, and nothing is taken, for an empty or larger piece.
    bool feed(const char* data, size_t size);
    /// The oldest scan the fed bytes have completed; false when there is none. Take them after
    /// each feed: as on a connection, at most 1000 wait and older ones give way to newer.
    bool next_scan(nerio_packet_info_scan_t& scan);

  private:
    std::unique_ptr<Nerio2Parser> m_parser;
};

}  // namespace nerio2
