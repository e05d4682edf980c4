/*
 * Packs the files of a folder into a ZIP archive on disk. write_zip_of_folder lists the files,
 * opens a ZipBuilder, calls add for each file and then finish; the first failure ends the run, and
 * the partial archive is closed and removed. add writes a provisional local header, streams the
 * data behind it, and rewrites the header in place once the CRC and sizes are known, so a header
 * must keep its length. Finished entries stay in memory because finish needs them for the central
 * directory.
 */
#include "setup/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "common/text.h"
#include "platform/file_stream.h"
#include "platform/file_utils.h"
#include "platform/fs.h"

namespace sg {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Past this much input a file whose deflate output is not clearly smaller is stored
// instead: random data (compressed images, signed binaries) costs deflate time for nothing.
constexpr std::uint64_t kProbeBytes = 4u << 20;
constexpr std::uint16_t kUtf8NameFlag = 0x0800;

// ZIP numbers are little-endian: 0x0403 goes out as the bytes 03 04, whatever the host's byte
// order.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

struct Entry {
    std::string name;  // UTF-8, "/" separated
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0, dos_date = 0;
    std::uint32_t crc = 0;
    // `offset` is where the local header starts, not the data; for a stored entry `compressed`
    // equals `size`.
    std::uint64_t compressed = 0, size = 0, offset = 0;
    // A file of 4 GiB or more: its local header carries the sizes in a ZIP64 extra field.
    bool zip64_local = false;
};

// ZIP times carry no zone; the file's UTC time stands in (DOS dates start in 1980).
void set_dos_time(Entry& e, std::int64_t unix_seconds) {
    // Earlier times are raised to the start of 1980; tm_year - 80 would otherwise be negative and
    // spoil the packed date.
    if (unix_seconds < 315532800) unix_seconds = 315532800;
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    // Five bits of hours, six of minutes, five of seconds halved: 13:45:31 gives 26624 + 1440 + 15
    // = 28079, which reads back as 13:45:30.
    e.dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    e.dos_date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The fields that the local and the central header share, from "version needed" to
// the name length; with `wide_sizes` both sizes stand in the ZIP64 extra field instead.
void put_common_fields(std::string& h, const Entry& e, bool zip64, bool wide_sizes) {
    // The version a reader must support: 4.5 for ZIP64 records, 2.0 for plain deflate.
    put16(h, zip64 ? 45 : 20);
    put16(h, kUtf8NameFlag);
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    put32(h, e.crc);
    // All ones tells the reader to take the real value from the ZIP64 extra field.
    put32(h, wide_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressed));
    put32(h, wide_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
    put16(h, static_cast<std::uint32_t>(e.name.size()));
}

// add calls this twice, first with CRC and sizes still 0, then with the final values. The length
// depends only on the name and `zip64_local`, so neither may change in between.
std::string local_header(const Entry& e) {
    std::string h;
    put32(h, 0x04034b50);
    put_common_fields(h, e, e.zip64_local, e.zip64_local);
    if (e.zip64_local) {
        // Length of the extra field: 2 bytes of id, 2 of data length and 16 of data.
        put16(h, 20);
        h += e.name;
        put16(h, 0x0001);
        put16(h, 16);
        // The uncompressed size comes first here, the reverse of the order in the classic fields.
        put64(h, e.size);
        put64(h, e.compressed);
        return h;
    }
    put16(h, 0);  // extra
    return h + e.name;
}

// Unlike the local header, this one is built when all values are final, so sizes and offset are
// judged separately. A small file that starts beyond the limit gets only its offset in the extra
// field: 8 bytes of data, 12 with id and length.
std::string central_header(const Entry& e, std::uint64_t limit) {
    const bool wide_sizes = e.size >= limit || e.compressed >= limit;
    const bool wide_offset = e.offset >= limit;
    std::string extra;
    if (wide_sizes || wide_offset) {
        std::string fields;
        if (wide_sizes) {
            put64(fields, e.size);
            put64(fields, e.compressed);
        }
        if (wide_offset) put64(fields, e.offset);
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint32_t>(fields.size()));
        extra += fields;
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, extra.empty() ? 20 : 45);  // made by: MS-DOS attributes
    put_common_fields(h, e, !extra.empty(), wide_sizes);
    put16(h, static_cast<std::uint32_t>(extra.size()));
    put16(h, 0);     // comment
    put16(h, 0);     // disk
    put16(h, 0);     // internal attributes
    put32(h, 0x20);  // external: the DOS archive bit
    put32(h, wide_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.offset));
    return h + e.name + extra;
}

class Deflater {
public:
    // Negative window bits select raw deflate without the zlib header and checksum; ZIP entries
    // hold raw deflate data and carry their own CRC.
    explicit Deflater(int level = 6) { ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    // A copy would share zlib's internal state, and both destructors would free it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }
    // Starts a new stream but keeps the allocated memory, so one Deflater serves many files.
    // Needed before each file, since a finished stream takes no more input.
    bool reset() { return deflateReset(&z_) == Z_OK; }
    // Compresses `size` bytes (the last call with `finish`), appending to `out`.
    bool feed(const unsigned char* data, std::size_t size, bool finish, std::string& out) {
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(size);
        unsigned char buf[kChunk / 4];
        for (;;) {
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
            // previous round exactly filled `buf` and nothing is left.
            if (rc == Z_STREAM_ERROR) return false;
            out.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
            // A full buffer may hide more pending output, so without `finish` the loop ends only
            // when the input is used up and space remains. With `finish` only the end of the
            // stream counts.
            if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Whether a quick deflate of the first bytes gains almost nothing (compressed images,
// cabinets, signed binaries): such files are stored without spending deflate time.
bool looks_incompressible(Deflater& quick, const unsigned char* data, std::size_t size) {
    constexpr std::size_t kSample = 64 * 1024;
    // Too little data to judge; this also covers an empty first read.
    if (size < 4096) return false;
    const std::size_t n = std::min(size, kSample);
    std::string packed;
    if (!quick.reset() || !quick.feed(data, n, true, packed)) return false;
    // For a full sample of 65536 bytes the answer is true from 63570 packed bytes on, a gain of
    // less than 3 percent.
    return packed.size() * 100 >= n * 97;
}

// Call open once, add for each file, then finish. After a failed add the output may hold part of
// an entry that is not in `entries_`, so the caller must abandon the archive instead of going on.
class ZipBuilder {
public:
    explicit ZipBuilder(const ZipLimits& limits) : limits_(limits) {}

    bool add(const std::wstring& path, const std::string& name, std::wstring& error) {
        Entry e;
        e.name = name;
        fs::FileStamp stamp;
        if (fs::file_stamp(path, stamp)) set_dos_time(e, stamp.modified_ns / 1000000000);
        std::uint64_t expected_size = 0;
        fs::file_size(path, expected_size);
        // Decided before any data is written, because the extra field takes 20 bytes that cannot
        // be inserted later.
        e.zip64_local = expected_size >= limits_.field_limit;
        fs::FileReader in;
        if (!in.open(path)) return fail(error, L"Cannot read " + path + L".");
        e.offset = out_.position();
        const std::string header = local_header(e);
        if (!out_.write(header)) return fail(error, L"Writing the driver package failed.");
        const std::uint64_t data_start = out_.position();
        if (!deflater_.reset()) return fail(error, L"zlib could not start deflate.");
        std::vector<unsigned char> buf(kChunk);
        std::string packed;
        bool stored = false;
        bool first = true;
        for (;;) {
            const long long n = in.read(buf.data(), buf.size());
            if (n < 0) return fail(error, L"Cannot read " + path + L".");
            // Nothing has been written behind the header yet, so storing from here costs only the
            // probe.
            if (first && looks_incompressible(quick_, buf.data(), static_cast<std::size_t>(n))) {
                stored = true;
                break;
            }
            first = false;
            e.crc = static_cast<std::uint32_t>(crc32(e.crc, buf.data(), static_cast<uInt>(n)));
            e.size += static_cast<std::uint64_t>(n);
            packed.clear();
            // The empty read at the end of the file is what finishes the stream, so this call must
            // come before the loop is left.
            if (!deflater_.feed(buf.data(), static_cast<std::size_t>(n), n == 0, packed))
                return fail(error, L"zlib deflate failed.");
            if (!out_.write(packed)) return fail(error, L"Writing the driver package failed.");
            if (n == 0) break;
            // Checked after every chunk once 4 MiB are read: at exactly 4194304 bytes, output of
            // 4110418 or more switches to storing.
            if (e.size >= kProbeBytes && (out_.position() - data_start) * 100 >= e.size * 98) {
                stored = true;
                break;
            }
        }
        e.compressed = out_.position() - data_start;
        // An empty file ends up here too: its deflate stream is not empty, so it is larger than
        // the 0 bytes of input.
        if (stored || e.compressed >= e.size) {
            // Deflate did not pay: the bytes go in as they are.
            if (!in.rewind() || !out_.set_position(data_start)) return fail(error, L"Writing the driver package failed.");
            // The second pass counts afresh, so CRC and size describe the bytes that are really
            // stored.
            e.crc = 0;
            e.size = 0;
            for (;;) {
                const long long n = in.read(buf.data(), buf.size());
                if (n < 0) return fail(error, L"Cannot read " + path + L".");
                if (n == 0) break;
                e.crc = static_cast<std::uint32_t>(crc32(e.crc, buf.data(), static_cast<uInt>(n)));
                e.size += static_cast<std::uint64_t>(n);
                if (!out_.write(std::string_view(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n))))
                    return fail(error, L"Writing the driver package failed.");
            }
            e.method = 0;
            e.compressed = e.size;
        } else {
            e.method = 8;
        }
        // The header was laid out without the ZIP64 field and data now follows it, so a file that
        // grew to the limit cannot be described any more.
        if (!e.zip64_local && (e.size >= limits_.field_limit || e.compressed >= limits_.field_limit))
            return fail(error, path + L" grew past 4 GiB while it was packed.");
        if (!out_.write_at(e.offset, local_header(e))) return fail(error, L"Writing the driver package failed.");
        entries_.push_back(std::move(e));
        return true;
    }

    bool open(const std::wstring& path, std::wstring& error) {
        // The constructors cannot return an error, so a failed deflateInit2 is reported here.
        if (!deflater_.ok() || !quick_.ok()) return fail(error, L"zlib could not start deflate.");
        if (!out_.create(path)) return fail(error, L"Cannot create " + path + L".");
        return true;
    }

    bool finish(std::wstring& error) {
        // The directory starts right where the last entry ended, so all add calls must be done.
        const std::uint64_t directory_offset = out_.position();
        std::string directory;
        const std::uint64_t limit = limits_.field_limit;
        for (const auto& e : entries_) directory += central_header(e, limit);
        const std::uint64_t count = entries_.size();
        const bool many = count > limits_.entry_limit;
        const bool zip64 = many || directory_offset >= limit || directory.size() >= limit;
        std::string end;
        if (zip64) {
            // The ZIP64 end record and its locator; the classic record then points to them.
            const std::uint64_t zip64_end_offset = directory_offset + directory.size();
            put32(end, 0x06064b50);
            // Size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4
            // + 4 * 8 = 44.
            put64(end, 44);
            put16(end, 45);
            put16(end, 45);
            put32(end, 0);
            put32(end, 0);
            put64(end, count);
            put64(end, count);
            put64(end, directory.size());
            put64(end, directory_offset);
            put32(end, 0x07064b50);
            put32(end, 0);
            put64(end, zip64_end_offset);
            put32(end, 1);
        }
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        // Each classic field gives way to its marker on its own; values that fit are written even
        // when ZIP64 records exist.
        put16(end, many ? 0xFFFFu : static_cast<std::uint32_t>(count));
        put16(end, many ? 0xFFFFu : static_cast<std::uint32_t>(count));
        put32(end, directory.size() >= limit ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory.size()));
        put32(end, directory_offset >= limit ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_offset));
        put16(end, 0);
        if (!out_.write(directory) || !out_.write(end) || !out_.finish())
            return fail(error, L"Writing the driver package failed.");
        return true;
    }

    void abandon() { out_.close(); }

private:
    static bool fail(std::wstring& error, const std::wstring& text) {
        error = text;
        return false;
    }

    ZipLimits limits_;
    fs::FileWriter out_;
    Deflater deflater_;
    // Level 1, used for the probe only; a separate stream leaves `deflater_`, already reset for
    // the file, untouched.
    Deflater quick_{1};
    std::vector<Entry> entries_;
};

// The path below the folder with "/" between its parts; empty when it is not below it.
std::string entry_name(const std::wstring& folder, const std::wstring& path) {
    // With folder `C:\drv` and path `C:\drv\x\a.inf` this leaves `\x\a.inf`, which becomes
    // `x/a.inf` below.
    std::wstring rest = path.substr(folder.size());
    while (!rest.empty() && (rest.front() == L'\\' || rest.front() == L'/')) rest.erase(0, 1);
    for (auto& c : rest)
        if (c == L'\\') c = L'/';
    return wide_to_utf8(rest);
}

}  // namespace

bool write_zip_of_folder(const std::wstring& source_folder, const std::wstring& zip_path, std::wstring& error,
                         const ZipLimits& limits) {
    std::vector<std::wstring> files;
    // A failed listing returns before the archive is created, so nothing has to be removed.
    if (!list_driver_folder(source_folder, files, error)) return false;
    ZipBuilder zip(limits);
    bool ok = zip.open(zip_path, error);
    for (const auto& path : files) {
        if (!ok) break;
        const std::string name = entry_name(source_folder, path);
        if (!name.empty()) ok = zip.add(path, name, error);
    }
    ok = ok && zip.finish(error);
    if (!ok) {
        // Closed first, because Windows may refuse to delete a file that is still open.
        zip.abandon();
        fs::remove_file(zip_path);
    }
    return ok;
}

}  // namespace sg
