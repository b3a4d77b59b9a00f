/*
 * Turns received bytes into a recording and back. Writer stamps each block with its time since the
 * origin, splits it where needed and puts a head before every piece, using the same encode
 * functions the tests build their input with. Reader pulls from a Source callback, so files and
 * memory share one decoder; read_header must come first, then next until it stops returning chunk.
 * parse and read_file wrap that loop and hand over a result once the end is reached without
 * damage. Writer's state is guarded by one mutex, while Reader has no locking.
 */
#include "nerio2_formats/recording.h"

#include <algorithm>
#include <cstring>

#include "platform/fs.h"

namespace n2rec {

namespace {

// Appends the low `bytes` bytes of v, least significant first: 258 in 2 bytes becomes 02 01.
// Higher bytes are dropped silently, so the width must fit the value.
void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(const char* p, int bytes) {
    uint64_t v = 0;
    // The cast matters where char is signed: a byte of 0x80 would otherwise widen to a negative
    // number and set all the higher bits.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

std::string encode_header(bool udp, int64_t start_unix_us) {
    std::string h(MAGIC, sizeof MAGIC);
    put_le(h, VERSION, 2);
    put_le(h, udp ? PROTO_UDP : PROTO_TCP, 1);
    put_le(h, 0, 1);
    // A start before 1970 is negative; it is stored as its two's complement bits and read_header
    // casts it back.
    put_le(h, static_cast<uint64_t>(start_unix_us), 8);
    return h;
}

std::string encode_chunk_head(uint64_t t_us, uint32_t size) {
    std::string h;
    put_le(h, t_us, 8);
    put_le(h, size, 4);
    return h;
}

// ---- Reading ------------------------------------------------------------------------------

Reader::Reader(Source source) : source_(std::move(source)) {}

// Exactly n bytes, or false at the end of the source.
bool Reader::fill(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // A source may deliver less than asked for without being at its end; only 0 means the end.
        const size_t k = source_(buf + got, n - got);
        if (k == 0) return false;
        got += k;
    }
    return true;
}

bool Reader::read_header(Header& out, std::string& err) {
    char h[HEADER_SIZE];
    // The length is tested first, so the comparison never sees unfilled bytes. Input that is too
    // short and a wrong magic give the same message.
    if (!fill(h, HEADER_SIZE) || std::memcmp(h, MAGIC, sizeof MAGIC) != 0) {
        err = "not a recording (no NERIO2RC magic)";
        return false;
    }
    const auto version = static_cast<uint16_t>(get_le(h + 8, 2));
    if (version != VERSION) {
        err = "recording format version " + std::to_string(version) + " is not known";
        return false;
    }
    const auto proto = static_cast<uint8_t>(h[10]);
    if (proto != PROTO_TCP && proto != PROTO_UDP) {
        err = "unknown protocol " + std::to_string(proto);
        return false;
    }
    // Set only after all checks, so a refused header leaves `out` as it was.
    out.version = version;
    out.udp = proto == PROTO_UDP;
    out.start_unix_us = static_cast<int64_t>(get_le(h + 12, 8));
    return true;
}

Reader::Next Reader::next(Chunk& out, std::string& err) {
    char head[CHUNK_HEAD_SIZE];
    size_t got = 0;
    // fill() is not used here because it cannot tell a clean end (0 bytes read) from a head cut
    // off after 1 to 11 bytes.
    while (got < CHUNK_HEAD_SIZE) {
        const size_t k = source_(head + got, CHUNK_HEAD_SIZE - got);
        if (k == 0) break;
        got += k;
    }
    if (got == 0) return Next::end;
    if (got < CHUNK_HEAD_SIZE) {
        truncated_ = true;
        return Next::end;
    }
    const uint64_t t = get_le(head, 8);
    const uint64_t n = get_le(head + 8, 4);
    const std::string which = "chunk " + std::to_string(chunks_ + 1);
    // Checked before the resize below, so a damaged length cannot ask for more than 64 KiB.
    if (n == 0 || n > MAX_CHUNK) {
        err = which + " has length " + std::to_string(n);
        return Next::damaged;
    }
    // Equal times are allowed: the pieces of one split block all carry the same time.
    if (t < last_t_us_) {
        err = "receive times go backwards at " + which;
        return Next::damaged;
    }
    // `out` changes before the data is known to be complete, so callers may use it only when chunk
    // is returned.
    out.t_us = t;
    out.bytes.resize(static_cast<size_t>(n));
    if (!fill(out.bytes.data(), out.bytes.size())) {
        truncated_ = true;
        return Next::end;
    }
    last_t_us_ = t;
    ++chunks_;
    return Next::chunk;
}

Reader file_reader(std::ifstream& in) {
    // Holds the stream by reference, so it must outlive the reader. gcount() is short on the last
    // read and 0 after it, which is how the end is signalled.
    return Reader([&in](char* buf, size_t n) -> size_t {
        in.read(buf, static_cast<std::streamsize>(n));
        return static_cast<size_t>(in.gcount());
    });
}

Reader memory_reader(std::string_view bytes) {
    // The position lives inside the callback and never passes the size, so the subtraction cannot
    // wrap.
    return Reader([bytes, at = size_t{0}](char* buf, size_t n) mutable -> size_t {
        const size_t k = std::min(n, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, k);
        at += k;
        return k;
    });
}

namespace {

// Collects into a local recording, so damage part way through leaves `out` untouched.
bool read_all(Reader& reader, Recording& out, std::string& err) {
    Recording r;
    if (!reader.read_header(r.header, err)) return false;
    for (;;) {
        Chunk c;
        const Reader::Next step = reader.next(c, err);
        if (step == Reader::Next::damaged) return false;
        if (step == Reader::Next::end) break;
        r.chunks.push_back(std::move(c));
    }
    r.truncated = reader.truncated();
    out = std::move(r);
    return true;
}

}  // namespace

bool parse(std::string_view bytes, Recording& out, std::string& err) {
    Reader reader = memory_reader(bytes);
    return read_all(reader, out, err);
}

bool read_file(const std::string& path, Recording& out, std::string& err) {
    std::ifstream in(platform::u8path(path), std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    Reader reader = file_reader(in);
    if (!read_all(reader, out, err)) return false;
    // To the reader a failed read looks like the end of the data; only the stream's bad state
    // tells them apart. `out` has already been replaced by then.
    if (in.bad()) {
        err = "cannot read " + path;
        return false;
    }
    return true;
}

// ---- Writing ------------------------------------------------------------------------------

Writer::~Writer() {
    close();
}

bool Writer::open(const std::string& path, bool udp) {
    std::lock_guard<std::mutex> lk(mtx_);
    // One file at a time: a second open is refused until close() has released the first.
    if (out_) return false;
    auto out =
        std::make_unique<std::ofstream>(platform::u8path(path), std::ios::binary | std::ios::trunc);
    if (!*out) {
        failed_ = true;
        return false;
    }
    t0_ = std::chrono::steady_clock::now();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::string h = encode_header(
        udp, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
    out->write(h.data(), static_cast<std::streamsize>(h.size()));
    // If the header fails, the stream is kept but write() does nothing.
    failed_ = !*out;
    chunks_ = 0;
    out_ = std::move(out);
    return !failed_;
}

void Writer::set_origin(std::chrono::steady_clock::time_point t0) {
    std::lock_guard<std::mutex> lk(mtx_);
    t0_ = t0;
}

void Writer::write(const char* data, size_t size, std::chrono::steady_clock::time_point received) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!out_ || failed_ || size == 0) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(received - t0_).count();
    // Cast to unsigned, a negative time would become huge, and the reader would refuse the next
    // chunk as going backwards.
    if (us < 0) us = 0;  // received just before the file was opened
    // 65546 bytes become chunks of 65536 and 10.
    for (size_t at = 0; at < size;) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(MAX_CHUNK, size - at));
        const std::string head = encode_chunk_head(static_cast<uint64_t>(us), n);
        out_->write(head.data(), static_cast<std::streamsize>(head.size()));
        out_->write(data + at, static_cast<std::streamsize>(n));
        // The first failure stops all further writing until a new open(), so nothing follows a
        // half-written chunk.
        if (!*out_) {
            failed_ = true;
            return;
        }
        ++chunks_;
        at += n;
    }
}

bool Writer::close() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (out_) {
        out_->close();
        // Closing flushes buffered bytes, so an error such as a full disk may show up only here.
        if (!*out_) failed_ = true;
        out_.reset();
    }
    return !failed_;
}

bool Writer::failed() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return failed_;
}

uint64_t Writer::chunks() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return chunks_;
}

}  // namespace n2rec
