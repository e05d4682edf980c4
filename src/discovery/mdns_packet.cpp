/*
 * Reads mDNS datagrams into MdnsMessage and writes such messages back out. Parsing runs through
 * one Reader whose position moves from the header over the questions and the three record
 * sections, and the first read that fails ends the parse. Compressed names are expanded on the way
 * in, also inside PTR and SRV data, so the rest of the program sees plain wire names; writing
 * copies names as they are and uses no pointers. The text helpers turn dotted names and textual
 * addresses into the same wire bytes.
 */
#include "discovery/mdns_packet.h"

#include <cctype>

namespace sg {
namespace {

constexpr std::size_t kLabelLimit = 63;
constexpr std::size_t kNameLimit = 255;  // wire bytes of a name, the root's zero included
constexpr std::size_t kQuestionMin = 5;  // root name, type, class
constexpr std::size_t kRecordMin = 11;   // root name, type, class, TTL, length

// Writes a length byte and the text for every non-empty piece, then the root's zero: "a..b" gives
// 1 a 1 b 0, and an empty string gives the zero alone. The total is not held to kNameLimit here.
void append_labels(std::string& out, std::string_view dotted) {
    std::size_t start = 0;
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        // 63 is the most a length byte can say, since its two top bits mark a pointer.
        const std::string_view label = dns_utf8_cut(dotted.substr(start, dot - start), kLabelLimit);
        if (!label.empty()) {
            out.push_back(static_cast<char>(label.size()));
            out.append(label);
        }
        start = dot + 1;
    }
    out.push_back('\0');
}

class Reader {
public:
    explicit Reader(std::string_view p) : p_(p) {}
    std::size_t pos() const { return pos_; }
    // pos_ never passes the end, because every move is checked against the bytes left first;
    // otherwise this subtraction would wrap to a huge count.
    std::size_t left() const { return p_.size() - pos_; }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>(byte(pos_) << 8 | byte(pos_ + 1));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo)) return false;
        v = static_cast<std::uint32_t>(hi) << 16 | lo;
        return true;
    }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    // A name at the reader's position, pointers followed; the position moves past its
    // bytes here. Each pointer must point before the label that holds it, so a walk ends.
    bool name(std::string& out) {
        std::size_t next = 0;
        if (!name_at(pos_, out, next)) return false;
        pos_ = next;
        return true;
    }
    // Expands the name at `at` without moving the reader. `after` is where the name's own bytes
    // end: behind the first pointer if there is one, else behind the zero. Bytes walked after a
    // jump do not count towards it.
    bool name_at(std::size_t at, std::string& out, std::size_t& after) const {
        out.clear();
        bool jumped = false;
        // Drops with every jump, so the targets strictly decrease and a loop of pointers cannot
        // form. A name at 40 may point to 12; a pointer met from there on must aim below 12.
        std::size_t limit = at;  // a pointer must point below this
        for (;;) {
            if (at >= p_.size()) return false;
            const unsigned len = byte(at);
            if (len == 0) {
                out.push_back('\0');
                if (!jumped) after = at + 1;
                return out.size() <= kNameLimit;
            }
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p_.size()) return false;
                // The low 14 bits are an offset from the start of the packet: C0 0C points to byte
                // 12.
                const std::size_t target = (len & 0x3F) << 8 | byte(at + 1);
                if (target >= limit) return false;
                if (!jumped) after = at + 2;
                jumped = true;
                limit = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // the reserved label types
            // The second test counts the length byte, the label and the root zero still to come,
            // so an expanded name cannot grow past 255 bytes however many pointers it follows.
            if (at + 1 + len > p_.size() || out.size() + 1 + len + 1 > kNameLimit) return false;
            out.append(p_.substr(at, 1 + len));
            at += 1 + len;
        }
    }

private:
    unsigned byte(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }
    std::string_view p_;
    std::size_t pos_ = 0;
};

bool read_record(Reader& r, std::string_view packet, MdnsRecord& rec) {
    std::uint16_t klass = 0, length = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(length)) return false;
    rec.klass = klass & 0x7FFF;
    rec.cache_flush = (klass & 0x8000) != 0;
    const std::size_t start = r.pos();
    // Moving past the data first proves that it lies inside the packet, which the substr calls
    // below rely on.
    if (!r.skip(length)) return false;
    rec.rdata.clear();
    // Names inside PTR and SRV data may point anywhere earlier: expand them so that they
    // compare with ours, and make sure they end inside the data.
    std::size_t after = 0;
    std::string target;
    if (rec.type == kDnsTypePtr) {
        if (!r.name_at(start, target, after) || after != start + length) return false;
        rec.rdata = std::move(target);
    } else if (rec.type == kDnsTypeSrv) {
        // Six bytes of priority, weight and port, then a name of at least one byte. The name has
        // to end exactly where the data ends.
        if (length < 7 || !r.name_at(start + 6, target, after) || after != start + length) return false;
        rec.rdata.assign(packet.substr(start, 6));
        rec.rdata += target;
    } else {
        rec.rdata.assign(packet.substr(start, length));
    }
    return true;
}

bool read_records(Reader& r, std::string_view packet, unsigned count, std::vector<MdnsRecord>& out) {
    out.clear();
    // Checked before the resize, so that a short packet claiming 65535 records does not make us
    // allocate them. A record takes at least 11 bytes.
    if (count * kRecordMin > r.left()) return false;
    out.resize(count);
    for (auto& rec : out)
        if (!read_record(r, packet, rec)) return false;
    return true;
}

void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Names and data go out unchanged: names must already be in wire form with their root zero, and
// the data must fit the 16-bit length field.
void put_records(std::string& out, const std::vector<MdnsRecord>& records) {
    for (const auto& rec : records) {
        out += rec.name;
        put16(out, rec.type);
        put16(out, rec.klass | (rec.cache_flush ? 0x8000u : 0u));
        put16(out, rec.ttl >> 16);
        put16(out, rec.ttl & 0xFFFF);
        put16(out, static_cast<unsigned>(rec.rdata.size()));
        out += rec.rdata;
    }
}

}  // namespace

std::string_view dns_utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at the cut decides: as long as it is a continuation byte, the cut would split a
    // character, so it moves back. "aé" is 61 C3 A9; with limit 2 the byte at 2 is A9, so only "a"
    // stays.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

bool parse_dotted_ipv4(const std::string& text, std::string& bytes) {
    bytes.clear();
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0, digits = 0;
        // Takes up to four digits, so that a part such as "1234" is seen as too long and refused
        // below, and value cannot overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes.push_back(static_cast<char>(value));
    }
    return pos == text.size();
}

bool parse_ipv6_text(const std::string& text, std::string& bytes) {
    bytes.clear();
    const std::string t = text.substr(0, text.find('%'));
    std::vector<unsigned> head, tail;  // groups before and after "::"
    bool gap = false;
    std::size_t pos = 0;
    // A leading "::" is taken here because the loop expects a group first and looks for "::" only
    // behind one.
    if (t.compare(0, 2, "::") == 0) {
        gap = true;
        pos = 2;
    }
    std::string v4;  // a dotted IPv4 tail, two groups' worth
    while (pos < t.size()) {
        std::size_t end = pos;
        while (end < t.size() && std::isxdigit(static_cast<unsigned char>(t[end]))) ++end;
        if (end < t.size() && t[end] == '.') {  // the last 32 bits written as IPv4
            if (!parse_dotted_ipv4(t.substr(pos), v4)) return false;
            pos = t.size();
            break;
        }
        // One to four hex digits, which also means that stoul below gets valid input and cannot
        // throw.
        if (end == pos || end - pos > 4) return false;
        (gap ? tail : head).push_back(static_cast<unsigned>(std::stoul(t.substr(pos, end - pos), nullptr, 16)));
        pos = end;
        if (pos == t.size()) break;
        if (t[pos] != ':') return false;
        if (pos + 1 < t.size() && t[pos + 1] == ':') {
            if (gap) return false;  // "::" at most once
            gap = true;
            pos += 2;
        } else {
            if (++pos == t.size()) return false;  // a trailing single ':'
        }
    }
    const std::size_t groups = head.size() + tail.size() + (v4.empty() ? 0 : 2);
    // "::" has to stand for at least one group, hence at most 7 written ones; without it there
    // must be exactly 8.
    if (gap ? groups > 7 : groups != 8) return false;
    auto put = [&](unsigned g) {
        bytes.push_back(static_cast<char>(g >> 8));
        bytes.push_back(static_cast<char>(g & 0xFF));
    };
    for (unsigned g : head) put(g);
    for (std::size_t i = groups; i < 8; ++i) put(0);
    for (unsigned g : tail) put(g);
    bytes += v4;
    return true;
}

bool parse_mdns_message(std::string_view packet, MdnsMessage& out) {
    // Clears what an earlier call left. After a false return `out` may be partly filled and is not
    // to be used.
    out = MdnsMessage{};
    if (packet.size() > kMdnsPacketLimit) return false;
    Reader r(packet);
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(out.id) || !r.u16(out.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return false;
    // Counts that the bytes cannot hold are refused before anything is kept for them.
    if (qd * kQuestionMin + (std::size_t{an} + ns + ar) * kRecordMin > r.left()) return false;
    out.questions.resize(qd);
    for (auto& q : out.questions) {
        std::uint16_t klass = 0;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return false;
        q.klass = klass & 0x7FFF;
        q.unicast = (klass & 0x8000) != 0;
    }
    // The sections follow one another without marks, so they must be read in this order; bytes
    // after the last record are ignored.
    return read_records(r, packet, an, out.answers) && read_records(r, packet, ns, out.authority) &&
           read_records(r, packet, ar, out.additional);
}

// "_ipp._tcp.local" becomes 4 _ipp 4 _tcp 5 local 0, 17 bytes.
std::string dns_name(std::string_view dotted) {
    std::string out;
    append_labels(out, dotted);
    return out;
}

// Keeps dots inside the label, as instance names may hold them; dns_name would split there. The
// label has to be non-empty, since a zero length byte ends a name.
std::string dns_name_under(std::string_view label, std::string_view rest_dotted) {
    std::string out;
    const std::string_view cut = dns_utf8_cut(label, kLabelLimit);
    out.push_back(static_cast<char>(cut.size()));
    out.append(cut);
    append_labels(out, rest_dotted);
    return out;
}

// Folding the whole string leaves the length bytes alone: they are at most 63, and 'A' is 65.
std::string dns_fold(std::string_view wire) {
    std::string out(wire);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string dns_dotted(std::string_view wire) {
    std::string out;
    std::size_t i = 0;
    while (i < wire.size()) {
        const std::size_t len = static_cast<unsigned char>(wire[i]);
        // Stops at the root or at a label that runs past the end, so a damaged name yields the
        // labels before the damage.
        if (len == 0 || i + 1 + len > wire.size()) break;
        out.append(wire.substr(i + 1, len));
        out.push_back('.');
        i += 1 + len;
    }
    return out;
}

// The counts come from the vectors themselves, so the header agrees with what follows as long as a
// section has fewer than 65536 entries.
std::string write_mdns_message(const MdnsMessage& m) {
    std::string out;
    put16(out, m.id);
    put16(out, m.flags);
    put16(out, static_cast<unsigned>(m.questions.size()));
    put16(out, static_cast<unsigned>(m.answers.size()));
    put16(out, static_cast<unsigned>(m.authority.size()));
    put16(out, static_cast<unsigned>(m.additional.size()));
    for (const auto& q : m.questions) {
        out += q.name;
        put16(out, q.type);
        put16(out, q.klass | (q.unicast ? 0x8000u : 0u));
    }
    put_records(out, m.answers);
    put_records(out, m.authority);
    put_records(out, m.additional);
    return out;
}

}  // namespace sg
