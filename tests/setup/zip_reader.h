// Reads a ZIP archive back the way an unpacker does: central directory, local headers,
// stored or raw-deflated data, CRC check. Only what the tests need.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>

namespace sg::testing {

// Unpacks an archive held in memory into maps keyed by entry name, stopping with a message at the
// first disagreement. read_zip finds the end record, walks the central directory it points to, and
// follows each entry to its local header and data, decoding the numbers with le. ok turns true
// only after the last entry has passed, so after a failure the maps may still hold the entries
// read before it.
struct ZipContents {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> files;  // entry name -> bytes
    std::map<std::string, int> methods;
    std::map<std::string, int> flags;
};

// Takes the highest byte first, so the bytes 34 12 give 0x1234. The cast keeps a byte of 0x80 or
// more from sign-extending over the bits already gathered. at + bytes must stay within b.
inline std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

inline ZipContents read_zip(const std::string& zip) {
    ZipContents out;
    // The record is looked for only in the last 22 bytes, so an archive with a trailing comment is
    // refused.
    if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50) {
        out.error = "no end of central directory record at the end";
        return out;
    }
    const std::size_t end = zip.size() - 22;
    const std::uint32_t count = le(zip, end + 10, 2), dir_size = le(zip, end + 12, 4), dir_at = le(zip, end + 16, 4);
    if (dir_at + dir_size != end) {
        out.error = "central directory does not end where the end record starts";
        return out;
    }
    std::size_t p = dir_at;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (p + 46 > end || le(zip, p, 4) != 0x02014b50) {
            out.error = "bad central header";
            return out;
        }
        const int flags = static_cast<int>(le(zip, p + 8, 2)), method = static_cast<int>(le(zip, p + 10, 2));
        const std::uint32_t crc = le(zip, p + 16, 4), csize = le(zip, p + 20, 4), usize = le(zip, p + 24, 4);
        const std::uint32_t nlen = le(zip, p + 28, 2), xlen = le(zip, p + 30, 2), clen = le(zip, p + 32, 2);
        const std::uint32_t local = le(zip, p + 42, 4);
        const std::string name = zip.substr(p + 46, nlen);
        p += 46 + nlen + xlen + clen;
        // A non-empty entry that leaves its local CRC and sizes zero for a later data descriptor
        // fails here.
        if (le(zip, local, 4) != 0x04034b50 || zip.substr(local + 30, le(zip, local + 26, 2)) != name ||
            le(zip, local + 14, 4) != crc || le(zip, local + 18, 4) != csize || le(zip, local + 22, 4) != usize) {
            out.error = "local header of " + name + " differs from its central header";
            return out;
        }
        // The local extra field may differ in length from the central one, so the data start is
        // worked out from the local lengths.
        const std::string data = zip.substr(local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2), csize);
        std::string bytes;
        if (method == 0) {
            bytes = data;
        } else if (method == 8) {
            bytes.resize(usize);
            z_stream z{};
            // Negative window bits select raw deflate, without the zlib header and checksum.
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(bytes.data());
            z.avail_out = static_cast<uInt>(bytes.size());
            const int rc = inflate(&z, Z_FINISH);
            inflateEnd(&z);
            // Together the tests demand exactly usize bytes: a longer stream does not reach its
            // end, a shorter one leaves room.
            if (rc != Z_STREAM_END || z.avail_out != 0) {
                out.error = "inflate failed for " + name;
                return out;
            }
        } else {
            out.error = "unknown method for " + name;
            return out;
        }
        if (bytes.size() != usize ||
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) != crc) {
            out.error = "size or CRC mismatch for " + name;
            return out;
        }
        out.files[name] = bytes;
        out.methods[name] = method;
        out.flags[name] = flags;
    }
    out.ok = true;
    return out;
}

}  // namespace sg::testing
