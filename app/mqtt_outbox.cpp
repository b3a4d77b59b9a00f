/*
 * Keeps a bounded first-in, first-out queue of messages as files, with an index in memory that
 * holds each file's number, size and queue time. open() rebuilds the index from the folder and
 * must come before the other calls, since it sets the folder and the bound. push() appends a file,
 * front() reads the oldest without removing it, and remove() deletes it by number once it is done
 * with. One mutex covers the index, the byte total and the file operations, so they change
 * together.
 */
#include "mqtt_outbox.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fs.h"

namespace {

constexpr const char* MAGIC = "nerio2-outbox 1";
constexpr const char* SUFFIX = ".msg";
constexpr size_t SEQ_DIGITS = 20;

// "<20 digits>.msg" -> its number.
bool seq_of_name(const std::string& name, uint64_t& seq) {
    // Only the exact form that file_of() writes is accepted, 24 characters in all, so other files
    // in the folder are left out of the queue.
    if (name.size() != SEQ_DIGITS + 4 || name.compare(SEQ_DIGITS, 4, SUFFIX) != 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < SEQ_DIGITS; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    seq = v;
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Header lines, then the payload.
std::string encode(const OutboxMessage& m) {
    // The payload goes last and unescaped, so it may hold line breaks. The function and the key
    // must not: decode() splits at the first four line ends, and an extra one would shift the
    // fields after it.
    return std::string(MAGIC) + "\n" + m.function + "\n" + m.key + "\n" +
           std::to_string(m.queued_unix_ms) + "\n" + m.payload;
}

bool decode(const std::string& text, OutboxMessage& m) {
    size_t at = 0;
    std::string lines[4];
    for (auto& line : lines) {
        const size_t e = text.find('\n', at);
        if (e == std::string::npos) return false;
        line = text.substr(at, e - at);
        at = e + 1;
    }
    // An empty key is accepted, but an empty function or queue time makes the file unreadable.
    if (lines[0] != MAGIC || lines[1].empty() || lines[3].empty()) return false;
    int64_t t = 0;
    for (char ch : lines[3]) {
        if (ch < '0' || ch > '9') return false;
        t = t * 10 + (ch - '0');
    }
    // The message is filled in only after all checks have passed, so a failed decode leaves it
    // untouched.
    m.function = lines[1];
    m.key = lines[2];
    m.queued_unix_ms = t;
    m.payload = text.substr(at);
    return true;
}

}  // namespace

std::string MqttOutbox::file_of(uint64_t seq) const {
    char name[32];
    // Zero-padded to 20 digits, enough for any 64-bit number: 7 becomes 00000000000000000007.
    // Names then sort in the same order as their numbers, and seq_of_name() relies on the fixed
    // width.
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return dir_ + "/" + name + SUFFIX;
}

bool MqttOutbox::open(const std::string& dir, uint64_t max_bytes) {
    std::lock_guard<std::mutex> lk(mtx_);
    dir_ = dir;
    max_bytes_ = max_bytes;
    index_.clear();
    total_ = 0;
    next_seq_ = 1;
    std::error_code ec;
    std::filesystem::create_directories(platform::u8path(dir), ec);
    std::vector<platform::DirEntry> entries;
    if (!platform::list_dir(dir, entries)) return false;
    std::vector<uint64_t> seqs;
    for (const auto& e : entries) {
        uint64_t seq = 0;
        if (!e.is_dir && seq_of_name(e.name, seq)) {
            seqs.push_back(seq);
        } else if (!e.is_dir && e.name.size() > 4 &&
                   e.name.compare(e.name.size() - 4, 4, ".tmp") == 0) {
            // A write that a crash cut short: never renamed, so never counted as queued.
            std::filesystem::remove(platform::u8path(dir + "/" + e.name), ec);
        }
    }
    // The index must run from oldest to newest whatever order the listing came in, because front()
    // and the dropping both work from its head.
    std::sort(seqs.begin(), seqs.end());
    for (uint64_t seq : seqs) {
        std::string text;
        OutboxMessage m;
        if (!read_file(file_of(seq), text) || !decode(text, m)) {
            // A file that cannot be read back is deleted here, so it takes up neither a place in
            // the index nor part of the byte total.
            std::filesystem::remove(platform::u8path(file_of(seq)), ec);
            continue;
        }
        index_.push_back({seq, text.size(), m.queued_unix_ms});
        total_ += text.size();
        // The numbers are sorted, so this ends one past the highest readable message, and new
        // messages queue behind the old ones.
        next_seq_ = seq + 1;
    }
    return true;
}

// The caller holds the mutex and has made sure that the index is not empty.
void MqttOutbox::drop_front_locked() {
    std::error_code ec;
    std::filesystem::remove(platform::u8path(file_of(index_.front().seq)), ec);
    total_ -= index_.front().bytes;
    index_.pop_front();
}

bool MqttOutbox::push(OutboxMessage m, size_t* dropped) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (dropped) *dropped = 0;
    m.seq = next_seq_;
    const std::string text = encode(m);
    // With a bound of 1000 bytes, 900 queued and a new message of 300, the oldest go until at most
    // 700 remain. The sizes are those of whole files, header included. The empty check ends the
    // loop for a message larger than the bound.
    while (!index_.empty() && total_ + text.size() > max_bytes_) {
        drop_front_locked();
        if (dropped) ++*dropped;
    }
    const std::string path = file_of(m.seq);
    const std::string tmp = path + ".tmp";
    {
        // Written under a temporary name first, so that a write cut short never carries a name
        // that open() would take for a queued message.
        std::ofstream out(platform::u8path(tmp), std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Checked after the close, because buffered data may reach the file only then and a full
        // disk would show up that late.
        if (out.fail()) {
            std::error_code ec;
            std::filesystem::remove(platform::u8path(tmp), ec);
            return false;
        }
    }
    if (!platform::replace_file(tmp, path)) {
        std::error_code ec;
        std::filesystem::remove(platform::u8path(tmp), ec);
        return false;
    }
    // The number, the index and the total move on only once the file is in place; a failed push
    // leaves the number for the next one.
    ++next_seq_;
    index_.push_back({m.seq, text.size(), m.queued_unix_ms});
    total_ += text.size();
    return true;
}

bool MqttOutbox::front(OutboxMessage& out, size_t* unreadable) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (unreadable) *unreadable = 0;
    while (!index_.empty()) {
        std::string text;
        OutboxMessage m;
        if (read_file(file_of(index_.front().seq), text) && decode(text, m)) {
            m.seq = index_.front().seq;
            out = std::move(m);
            return true;
        }
        // An unreadable file is dropped and the next one tried, so one damaged message does not
        // block those behind it.
        drop_front_locked();
        if (unreadable) ++*unreadable;
    }
    return false;
}

void MqttOutbox::remove(uint64_t seq) {
    std::lock_guard<std::mutex> lk(mtx_);
    // Searched by number instead of taking the head: a push may have dropped this message since
    // front() returned it, and the head would then be a different one.
    for (auto it = index_.begin(); it != index_.end(); ++it) {
        if (it->seq != seq) continue;
        std::error_code ec;
        std::filesystem::remove(platform::u8path(file_of(seq)), ec);
        total_ -= it->bytes;
        index_.erase(it);
        return;
    }
}

size_t MqttOutbox::size() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return index_.size();
}

uint64_t MqttOutbox::bytes() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return total_;
}

int64_t MqttOutbox::oldest_unix_ms() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return index_.empty() ? 0 : index_.front().queued_unix_ms;
}
