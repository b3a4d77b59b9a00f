/// @file
/// Transports under the protocol parsers: TCP for the frame protocol, UDP for the
/// message protocol. Each connected connector owns one receive thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"

namespace nerio2 {

inline constexpr size_t RECV_UNIT_SIZE = 65536;

/// One receive buffer; travels between threads as a unique_ptr.
struct Nerio2RecvDataUnit {
    size_t data_size = 0;
    char data_buff[RECV_UNIT_SIZE];

    Nerio2RecvDataUnit();
    /// Copies at most RECV_UNIT_SIZE bytes.
    Nerio2RecvDataUnit(const void* data, size_t size);
};

using ReadCallback_t = std::function<void(std::unique_ptr<Nerio2RecvDataUnit>)>;

/// Sees every received buffer (TCP bytes or one UDP datagram) with its receive time, before
/// it is parsed. Runs on the receive thread: it must be quick and must not call the driver.
using RecordSink_t = std::function<void(const char* data, size_t size,
                                        std::chrono::steady_clock::time_point received)>;

/// The sink slot shared by a driver and each connector it creates, so that a sink survives a
/// reopen. Setting or clearing it waits for a call in progress; unset, a receive pays one
/// atomic load.
class RecordTap {
  public:
    void set(RecordSink_t sink) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_sink = std::move(sink);
        m_on.store(static_cast<bool>(m_sink), std::memory_order_release);
    }
    void deliver(const char* data, size_t size) {
        if (!m_on.load(std::memory_order_acquire)) return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_sink) m_sink(data, size, now);
    }

  private:
    std::atomic<bool> m_on{false};
    std::mutex m_mtx;
    RecordSink_t m_sink;
};

class Nerio2Connector {
  public:
    virtual ~Nerio2Connector() = default;
    virtual void SetLocalAddress(const std::string& local_ip, uint16_t local_port) = 0;
    virtual bool Connect(const std::string& lidar_ip, uint16_t lidar_port, uint32_t timeout) = 0;
    virtual bool IsConnected() = 0;
    virtual void Disconnect() = 0;
    virtual bool Write(const char* content, size_t length) = 0;

    /// Set before Connect; the receive thread reads it without a lock.
    void SetReadCallback(ReadCallback_t read_callback) {
        f_ReadCallback = std::move(read_callback);
    }
    /// Set before Connect, like the read callback.
    void SetRecordTap(std::shared_ptr<RecordTap> tap) { m_tap = std::move(tap); }
    /// Buffers received since this connector was created.
    uint64_t RecvCount() const { return m_recv_count.load(std::memory_order_relaxed); }

  protected:
    /// Called by the receive thread for every buffer it accepts, before the read callback.
    void OnReceived(const char* data, size_t size) {
        m_recv_count.fetch_add(1, std::memory_order_relaxed);
        if (m_tap) m_tap->deliver(data, size);
    }

    ReadCallback_t f_ReadCallback;

  private:
    std::shared_ptr<RecordTap> m_tap;
    std::atomic<uint64_t> m_recv_count{0};
};

/// What both connectors share: the socket, the local address to bind and the receive thread with
/// its two flags.
class Nerio2SocketConnector : public Nerio2Connector {
  public:
    void SetLocalAddress(const std::string& local_ip, uint16_t local_port) override;
    bool IsConnected() override;

  protected:
    /// With m_socket_mutx held: ends the receive thread and closes the socket.
    void closeLocked();
    /// On the receive thread: an accepted buffer goes to the tap, then to the read callback.
    void HandOver(std::unique_ptr<Nerio2RecvDataUnit> unit);

    std::atomic<bool> m_should_recv{false};
    std::atomic<bool> m_is_recving{false};
    std::atomic<platform::socket_t> m_iSocket{platform::INVALID_SOCK};
    std::mutex m_socket_mutx;
    std::string m_local_ip;
    uint16_t m_local_port = 0;
    std::thread m_recv_thread;
};

class Nerio2TcpConnector : public Nerio2SocketConnector {
  public:
    Nerio2TcpConnector() = default;
    ~Nerio2TcpConnector() override;
    Nerio2TcpConnector(const Nerio2TcpConnector&) = delete;
    Nerio2TcpConnector& operator=(const Nerio2TcpConnector&) = delete;

    /// timeout in ms bounds the connection attempt; 0 means no limit.
    bool Connect(const std::string& lidar_ip, uint16_t lidar_port, uint32_t timeout) override;
    void Disconnect() override;
    bool Write(const char* content, size_t length) override;

  private:
    bool ConnecTimeout(const std::string& lidar_ip, uint16_t lidar_port, uint32_t timeout);
    static void ReadThread(Nerio2TcpConnector* pTcpConnect);

    std::string m_lidar_ip;
    uint16_t m_lidar_port = 0;
};

class Nerio2UdpConnector : public Nerio2SocketConnector {
  public:
    Nerio2UdpConnector() = default;
    ~Nerio2UdpConnector() override;
    Nerio2UdpConnector(const Nerio2UdpConnector&) = delete;
    Nerio2UdpConnector& operator=(const Nerio2UdpConnector&) = delete;

    /// The local port must be set first; timeout is not used.
    bool Connect(const std::string& lidar_ip, uint16_t lidar_port, uint32_t timeout) override;
    void Disconnect() override;
    bool Write(const char* content, size_t length) override;

  private:
    static void ReadThread(Nerio2UdpConnector* conn_ptr);

    platform::Endpoint sendAddr;
    std::string m_strLidarIP;
};

}  // namespace nerio2
