// The HTTP exchange of the command front end: one POST per connection, its body dispatched like
// a TCP message, the reply as the response body.
#include <chrono>
#include <string>
#include <utility>

#include "console.h"
#include "json_utils.h"
#include "server_internal.h"

namespace srv {

void serve_http_connection(platform::socket_t c) {
    platform::set_recv_timeout(c, HTTP_RECV_TIMEOUT_MS);
    platform::set_send_timeout(c, HTTP_RECV_TIMEOUT_MS);
    platform::set_keepalive(c, TCP_KEEPALIVE_IDLE_MS, TCP_KEEPALIVE_INTERVAL_MS,
                            TCP_KEEPALIVE_PROBES);
    // Head and body together must arrive within the total deadline, however they are paced.
    const auto deadline = Clock::now() + std::chrono::milliseconds(HTTP_TOTAL_DEADLINE_MS);
    const RecvFn rf = recv_before(c, deadline, HTTP_RECV_TIMEOUT_MS);
    std::string head, rest;
    if (!http_read_head(rf, head, rest)) return;
    std::string method, path;
    http_request_line(head, method, path);
    if (method != "POST") {
        http_send_response(c, 405, "Method Not Allowed", HTTP_BODY_405);
        return;
    }
    long cl = http_find_content_length(head);
    if (cl < 0 || cl > HTTP_MAX_BODY) {
        http_send_response(c, 411, "Length Required", HTTP_BODY_411);
        return;
    }
    // The body's room is taken from the pending budget before it is read.
    BudgetShare share;
    if (!share.hold(static_cast<size_t>(cl))) {
        say_limited(
            flood_lines().budget,
            text(Text::http_budget_full, {{"mib", pending_budget().limit() >> 20}, {"length", cl}}),
            "[HTTP]");
        return;
    }
    std::string body;
    if (!http_read_body(rf, std::move(rest), cl, body)) return;
    if (body.size() < static_cast<size_t>(cl)) {
        // The peer stopped before the length it announced: a command cut short could run with
        // other values than were sent ("scanTime":8 for 80), so nothing runs.
        say(http_short_body_line(path, cl, body.size()));
        http_send_response(c, 400, "Bad Request", http_body_short(cl, body.size()));
        return;
    }
    std::string msg = json_trim(body);
    say(http_log_line(path, cl, msg));
    std::string reply;
    if (dispatch(msg, NO_CONN, &reply))
        http_send_response(c, 200, "OK", reply);
    else
        http_send_response(c, 400, "Bad Request", HTTP_BODY_400);
}

}  // namespace srv

std::string http_response_text(int code, const char* reason, const std::string& body) {
    return http_response_head(code, reason, "application/json; charset=utf-8", body.size(), {}) +
           body;
}

void http_send_response(platform::socket_t c, int code, const char* reason,
                        const std::string& body) {
    std::string out = http_response_text(code, reason, body);
    platform::send_all(c, out.data(), out.size());
}

std::string http_body_short(long cl, size_t received) {
    return "{\"code\":400,\"message\":\"body shorter than Content-Length, not run\","
           "\"content_length\":" +
           std::to_string(cl) + ",\"received\":" + std::to_string(received) + "}";
}

std::string http_short_body_line(const std::string& path, long cl, size_t received) {
    return text(Text::http_post_short, {{"path", path}, {"length", cl}, {"received", received}});
}

std::string http_log_line(const std::string& path, long cl, const std::string& msg) {
    std::string shown =
        msg.size() > HTTP_LOG_BODY_MAX ? msg.substr(0, HTTP_LOG_BODY_MAX) + "..." : msg;
    return text(Text::http_post_line, {{"path", path}, {"length", cl}, {"body", shown}});
}
