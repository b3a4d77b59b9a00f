/*
 * Carries bytes between the device and a read callback over TCP or UDP. Connect binds a local
 * socket, publishes its handle in m_iSocket and starts a receive thread, which wraps what it reads
 * in a Nerio2RecvDataUnit and passes it on through HandOver. Connect, Disconnect and
 * SetLocalAddress are serialised by m_socket_mutx, while the receive thread, IsConnected and Write
 * work from the handle and flags without that lock. Teardown for both transports goes through
 * closeLocked, whose order of shutdown, join and close matters.
 */
#include "nerio2_net.h"

#include <chrono>
#include <cstring>

namespace nerio2 {

namespace {
constexpr uint32_t NET_TIMEOUT_MS = 1000;  // nNetTimeout: send and receive
// The receive limits are passed along with data_buff, so that buffer must be at least this large.
constexpr size_t TCP_RECV_MAX = 32768;
constexpr size_t UDP_RECV_MAX = 32767;
constexpr auto THREAD_START_WAIT = std::chrono::milliseconds(500);

// Fails only when a non-empty ip does not parse. An empty one leaves the address at 0, and a port
// of 0 leaves the choice to the system when the socket is bound.
bool local_endpoint_for(const std::string& ip, uint16_t port, platform::Endpoint& out) {
    out.port = port;
    out.ip = 0;  // any address
    if (ip.empty()) return true;
    return platform::parse_ipv4(ip, out.ip);
}
}  // namespace

Nerio2RecvDataUnit::Nerio2RecvDataUnit() {
    std::memset(data_buff, 0, sizeof data_buff);
}

Nerio2RecvDataUnit::Nerio2RecvDataUnit(const void* data, size_t size) {
    // Data beyond the buffer size is cut off. The check for zero keeps a null pointer with size 0
    // away from memcpy.
    data_size = size < sizeof data_buff ? size : sizeof data_buff;
    if (data_size > 0) std::memcpy(data_buff, data, data_size);
}

// ---------------------------------------------------------------- shared

void Nerio2SocketConnector::SetLocalAddress(const std::string& local_ip, uint16_t local_port) {
    // The new address takes effect at the next Connect; a socket that is already bound keeps its
    // own.
    std::lock_guard<std::mutex> lock(m_socket_mutx);
    m_local_ip = local_ip;
    m_local_port = local_port;
}

bool Nerio2SocketConnector::IsConnected() {
    return m_is_recving.load();
}

// Runs on the receive thread. OnReceived has to come first, because the callback takes ownership
// of the unit; with no callback set, the unit is freed on return.
void Nerio2SocketConnector::HandOver(std::unique_ptr<Nerio2RecvDataUnit> unit) {
    OnReceived(unit->data_buff, unit->data_size);
    if (f_ReadCallback) f_ReadCallback(std::move(unit));
}

// The caller holds m_socket_mutx and must not be the receive thread, since a thread cannot join
// itself. It can be called repeatedly: without a socket or a thread each step is skipped.
void Nerio2SocketConnector::closeLocked() {
    // Cleared before the shutdown, so the woken thread finds the flag down and leaves its loop
    // instead of receiving again.
    m_should_recv = false;
    platform::socket_t s = m_iSocket.load();
    // Close alone does not wake a receive blocked on POSIX (on an unconnected UDP socket the
    // shutdown reports an error, which is harmless).
    if (s != platform::INVALID_SOCK) platform::shutdown_socket(s);
    if (m_recv_thread.joinable()) m_recv_thread.join();
    // Closed only after the join, so the thread never sees a reused handle.
    if (s != platform::INVALID_SOCK) platform::close_socket(s);
    m_iSocket = platform::INVALID_SOCK;
}

// ---------------------------------------------------------------- TCP

Nerio2TcpConnector::~Nerio2TcpConnector() {
    Disconnect();
}

bool Nerio2TcpConnector::Connect(const std::string& lidar_ip, uint16_t lidar_port,
                                 uint32_t timeout) {
    std::lock_guard<std::mutex> lock(m_socket_mutx);
    if (m_is_recving) return false;  // still connected: a fresh connector is expected
    closeLocked();                   // leftovers of a connection the device ended

    platform::Endpoint local;
    if (!local_endpoint_for(m_local_ip, m_local_port, local)) return false;

    // The Socket wrapper owns the handle through the early returns below; release() then hands it
    // to m_iSocket, and from there it must be closed by hand.
    platform::Socket sock(platform::tcp_socket());
    if (!sock.valid()) return false;
    if (!platform::set_tcp_nodelay(sock.get())) return false;
    if (!platform::bind_socket(sock.get(), local)) return false;
    m_iSocket = sock.release();

    if (!ConnecTimeout(lidar_ip, lidar_port, timeout)) {
        m_iSocket = platform::INVALID_SOCK;  // ConnecTimeout closed it
        return false;
    }
    const platform::socket_t s = m_iSocket.load();
    // The connect ran in non-blocking mode. The receive timeout now makes a quiet connection
    // return to the loop once a second, where m_should_recv is looked at.
    platform::set_send_timeout(s, NET_TIMEOUT_MS);
    platform::set_recv_timeout(s, NET_TIMEOUT_MS);
    m_lidar_ip = lidar_ip;
    m_lidar_port = lidar_port;

    // Must be set before the thread starts, or its loop could end without receiving anything.
    m_should_recv = true;
    m_recv_thread = std::thread(&Nerio2TcpConnector::ReadThread, this);
    // The thread itself raises m_is_recving, so success is reported once it is seen running. If
    // that takes longer than 500 ms, the connection is torn down again.
    const auto deadline = std::chrono::steady_clock::now() + THREAD_START_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_is_recving) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_is_recving) return true;
    closeLocked();
    return false;
}

// Connects in non-blocking mode so the wait can be limited. On success the socket is blocking
// again and still open; on every failure it has been closed here, and the caller just resets
// m_iSocket.
bool Nerio2TcpConnector::ConnecTimeout(const std::string& lidar_ip, uint16_t lidar_port,
                                       uint32_t timeout) {
    const platform::socket_t s = m_iSocket.load();
    platform::Endpoint to;
    to.port = lidar_port;
    if (!platform::parse_ipv4(lidar_ip, to.ip)) {
        platform::close_socket(s);
        return false;
    }
    if (!platform::set_nonblocking(s, true)) {
        platform::close_socket(s);
        return false;
    }
    if (platform::connect_start(s, to)) {
        // Completed at once; go back to blocking for the receive thread.
        if (platform::set_nonblocking(s, false)) return true;
        platform::close_socket(s);
        return false;
    }
    // would_block means that the handshake is still under way; another error means it has already
    // failed.
    if (platform::last_net_error() != platform::NetErr::would_block) {
        platform::close_socket(s);
        return false;
    }
    platform::WaitResult r;
    if (timeout != 0) {
        r = platform::wait_connected(s, timeout);
    } else {
        // A timeout of 0 waits without limit, in slices of one second, until the connection is
        // ready or fails.
        do {
            r = platform::wait_connected(s, NET_TIMEOUT_MS);
        } while (r == platform::WaitResult::timeout);
    }
    if (r == platform::WaitResult::ready && platform::set_nonblocking(s, false)) return true;
    platform::close_socket(s);
    return false;
}

void Nerio2TcpConnector::ReadThread(Nerio2TcpConnector* pTcpConnect) {
    pTcpConnect->m_is_recving = true;
    const platform::socket_t s = pTcpConnect->m_iSocket.load();
    while (pTcpConnect->m_should_recv) {
        auto unit = std::make_unique<Nerio2RecvDataUnit>();
        const long n = platform::recv_bytes(s, unit->data_buff, TCP_RECV_MAX);
        if (n == 0) break;  // orderly close, or our own shutdown
        if (n < 0) {
            const platform::NetErr e = platform::last_net_error();
            // These results, among them the one-second receive timeout, do not end the connection;
            // the loop goes round and checks m_should_recv again.
            if (e == platform::NetErr::would_block || e == platform::NetErr::invalid_argument ||
                e == platform::NetErr::timed_out) {
                continue;
            }
            break;
        }
        unit->data_size = static_cast<size_t>(n);
        pTcpConnect->HandOver(std::move(unit));
    }
    // The socket stays open after the loop ends. closeLocked closes it, either from Disconnect or
    // from the next Connect.
    pTcpConnect->m_is_recving = false;
}

void Nerio2TcpConnector::Disconnect() {
    std::lock_guard<std::mutex> lock(m_socket_mutx);
    closeLocked();
    // The local address is forgotten too, so a later Connect binds to any address and port unless
    // SetLocalAddress is called again.
    m_local_ip.clear();
    m_lidar_ip.clear();
    m_local_port = 0;
    m_lidar_port = 0;
}

bool Nerio2TcpConnector::Write(const char* content, size_t length) {
    const platform::socket_t s = m_iSocket.load();
    if (s == platform::INVALID_SOCK || content == nullptr) return false;
    return platform::send_bytes(s, content, length) > 0;
}

// ---------------------------------------------------------------- UDP

Nerio2UdpConnector::~Nerio2UdpConnector() {
    Disconnect();
}

bool Nerio2UdpConnector::Connect(const std::string& lidar_ip, uint16_t lidar_port,
                                 uint32_t /*timeout*/) {
    std::lock_guard<std::mutex> lock(m_socket_mutx);
    // The device sends to a fixed destination port.
    if (m_local_port == 0) return false;
    // Unlike TCP, a thread that exists at all blocks a new Connect, so Disconnect has to come
    // first.
    if (m_recv_thread.joinable()) return false;  // still connected

    platform::Endpoint local;
    if (!local_endpoint_for(m_local_ip, m_local_port, local)) return false;
    platform::Endpoint dest;
    dest.port = lidar_port;
    if (!platform::parse_ipv4(lidar_ip, dest.ip)) return false;

    platform::Socket sock(platform::udp_socket());
    if (!sock.valid()) return false;
    if (!platform::bind_socket(sock.get(), local)) return false;
    // Safety net: the loop also looks at m_should_recv once a second.
    platform::set_recv_timeout(sock.get(), NET_TIMEOUT_MS);
    // The destination is stored before the handle is published, because Write treats a valid
    // handle as permission to use sendAddr.
    sendAddr = dest;
    m_iSocket = sock.release();

    m_should_recv = true;
    // Must be set before the thread starts, since the thread takes its own copy for comparing
    // senders.
    m_strLidarIP = lidar_ip;
    m_is_recving = true;  // so IsConnected holds from the moment Connect returns
    m_recv_thread = std::thread(&Nerio2UdpConnector::ReadThread, this);
    return true;
}

void Nerio2UdpConnector::ReadThread(Nerio2UdpConnector* conn_ptr) {
    conn_ptr->m_is_recving = true;
    const platform::socket_t s = conn_ptr->m_iSocket.load();
    const std::string lidar_ip = conn_ptr->m_strLidarIP;
    while (conn_ptr->m_should_recv) {
        auto unit = std::make_unique<Nerio2RecvDataUnit>();
        platform::Endpoint from;
        const long n = platform::recv_from(s, unit->data_buff, UDP_RECV_MAX, &from);
        // Errors and timeouts alike lead back to the loop condition; the loop ends when
        // m_should_recv is cleared.
        if (n < 0) continue;
        if (!conn_ptr->m_should_recv) break;  // woken by Disconnect
        unit->data_size = static_cast<size_t>(n);
        // Senders are compared as text and by IP alone, not by port. The address given to Connect
        // must therefore be spelled the way format_ipv4 writes it, or no datagram gets through.
        if (platform::format_ipv4(from.ip) != lidar_ip) continue;
        conn_ptr->HandOver(std::move(unit));
    }
    conn_ptr->m_is_recving = false;
}

void Nerio2UdpConnector::Disconnect() {
    std::lock_guard<std::mutex> lock(m_socket_mutx);
    // The local address and port are kept here, so the same connector can call Connect again
    // without setting them anew.
    closeLocked();
}

bool Nerio2UdpConnector::Write(const char* content, size_t length) {
    const platform::socket_t s = m_iSocket.load();
    if (s == platform::INVALID_SOCK || content == nullptr) return false;
    return platform::send_to(s, content, length, sendAddr) > 0;
}

}  // namespace nerio2
