/*
 * Lists the entries of a zip archive and copies ranges of their uncompressed bytes. open() runs
 * parse() once, which works backwards from the end record to the central directory and fills
 * entries_. read() then takes an entry by index, lets data_start() locate its bytes and copies or
 * inflates them. The methods used after open() are const, so an index stays valid for the life of
 * the reader. Failures come back as false, with their text passed through fail().
 */
#include "model_io/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "model_io/model_io_util.h"

namespace sd::model_io {

namespace {

constexpr uint32_t SIG_LOCAL = 0x04034b50;
constexpr uint32_t SIG_CENTRAL = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_END64 = 0x06064b50;
constexpr uint32_t SIG_END64_LOCATOR = 0x07064b50;
// Sizes of the fixed parts only. Names, extra fields and comments follow them with lengths of
// their own, which need a separate range check.
constexpr uint64_t END_SIZE = 22;
constexpr uint64_t END64_SIZE = 56;
constexpr uint64_t LOCATOR_SIZE = 20;
constexpr uint64_t CENTRAL_SIZE = 46;
constexpr uint64_t LOCAL_SIZE = 30;
constexpr uint16_t EXTRA_ZIP64 = 0x0001;

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// Builds the value byte by byte, so neither alignment nor host byte order matters: 50 4b 03 04
// gives 0x4b50 | 0x0403 << 16 = 0x04034b50, which is SIG_LOCAL. Each half is widened before the
// shift to keep the top bit out of a signed int.
uint32_t u32(const uint8_t* p) { return (uint32_t)u16(p) | ((uint32_t)u16(p + 2) << 16); }
uint64_t u64(const uint8_t* p) { return (uint64_t)u32(p) | ((uint64_t)u32(p + 4) << 32); }

void fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// zlib counts in 32-bit units: feed it at most this much at a time.
constexpr uint64_t ZLIB_CHUNK = 1u << 30;
// Compressed bytes are read from the file this much at a time.
constexpr uint64_t INPUT_CHUNK = 1u << 20;

// Chains the checksum over steps that fit zlib's uInt: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Zero
// bytes give 0.
uint32_t crc_of(const uint8_t* p, uint64_t n) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        const uInt step = (uInt)std::min<uint64_t>(n, ZLIB_CHUNK);
        crc = crc32(crc, p, step);
        p += step;
        n -= step;
    }
    return (uint32_t)crc;
}

// Replaces the 32-bit fields that are saturated with their values from the
// ZIP64 extra field, in the order the format lists them.
bool apply_zip64_extra(const uint8_t* extra, uint64_t len, ZipEntry& e, bool need_size, bool need_csize,
                       bool need_offset) {
    uint64_t pos = 0;
    // Walks blocks of a 2-byte id, a 2-byte size and the payload. Fewer than 4 bytes left over at
    // the end are ignored, but a block that runs past the extra field fails the entry.
    while (pos + 4 <= len) {
        const uint16_t id = u16(extra + pos);
        const uint16_t size = u16(extra + pos + 2);
        if (pos + 4 + size > len) {
            return false;
        }
        if (id == EXTRA_ZIP64) {
            const uint8_t* p = extra + pos + 4;
            uint64_t left = size;
            for (auto [needed, field] : {std::pair<bool, uint64_t*>{need_size, &e.size},
                                         {need_csize, &e.compressed_size},
                                         {need_offset, &e.header_offset}}) {
                // A field that is not saturated has no slot in the block, so p must not advance
                // for it. With only compressed size and offset needed, the first 8 bytes are the
                // compressed size and the next 8 the offset.
                if (!needed) {
                    continue;
                }
                if (left < 8) {
                    return false;
                }
                *field = u64(p);
                p += 8;
                left -= 8;
            }
            return true;
        }
        pos += 4 + size;
    }
    // Without a ZIP64 block the 32-bit values stand, which is acceptable only if none of them was
    // saturated.
    return !(need_size || need_csize || need_offset);
}

}  // namespace

std::unique_ptr<ZipReader> ZipReader::open(const std::string& path, std::string* error) {
    // The constructor is private, so std::make_unique cannot be used here. path_ is set before
    // parse() because the error texts quote it.
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->path_ = path;
    reader->file_ = sd::platform::ReadOnlyFile::open(path, error);
    if (reader->file_ == nullptr || !reader->parse(error)) {
        return nullptr;
    }
    return reader;
}

bool ZipReader::bytes_at(uint64_t offset, uint64_t n, std::vector<uint8_t>& out, std::string* error) const {
    // Allocates n bytes before reading, so callers must bound n first, as parse() does with the
    // file size and the record sizes.
    out.resize((size_t)n);
    std::string why;
    if (n > 0 && !file_->read_exact(out.data(), n, offset, &why)) {
        fail(error, why);
        return false;
    }
    return true;
}

bool ZipReader::parse(std::string* error) {
    const uint64_t size = file_->size();
    const std::string bad = "'" + path_ + "' is not a valid zip archive: ";
    if (size < END_SIZE) {
        fail(error, bad + "too short");
        return false;
    }
    // The end record sits at the end, before a comment of up to 64 KiB:
    // only that tail and the central directory are read to list entries.
    const uint64_t lowest = size - END_SIZE > 0xffff ? size - END_SIZE - 0xffff : 0;
    std::vector<uint8_t> tail;
    if (!bytes_at(lowest, size - lowest, tail, error)) {
        return false;
    }
    uint64_t end = UINT64_MAX;
    // Scans backwards so that the last matching record wins. The decrement happens in the
    // condition, so the body sees size - END_SIZE first and lowest last, without wrapping when
    // lowest is 0. A match whose stated comment would run past the file is passed over.
    for (uint64_t pos = size - END_SIZE + 1; pos-- > lowest;) {
        const uint8_t* at = tail.data() + (pos - lowest);
        if (u32(at) == SIG_END && pos + END_SIZE + u16(at + 20) <= size) {
            end = pos;
            break;
        }
    }
    if (end == UINT64_MAX) {
        fail(error, bad + "no end of central directory");
        return false;
    }
    const uint8_t* rec = tail.data() + (end - lowest);
    uint64_t count = u16(rec + 10);
    uint64_t cd_size = u32(rec + 12);
    uint64_t cd_offset = u32(rec + 16);
    if (u16(rec + 4) != 0 || u16(rec + 6) != 0 || u16(rec + 8) != u16(rec + 10)) {
        fail(error, bad + "archives split over several files are not supported");
        return false;
    }
    std::vector<uint8_t> locator;
    // The ZIP64 locator, if present, lies directly before the end record. With less room than that
    // the vector stays empty and the 32-bit values are used.
    if (end >= LOCATOR_SIZE) {
        if (!bytes_at(end - LOCATOR_SIZE, LOCATOR_SIZE, locator, error)) {
            return false;
        }
    }
    if (!locator.empty() && u32(locator.data()) == SIG_END64_LOCATOR) {
        const uint64_t at = u64(locator.data() + 8);
        std::vector<uint8_t> r64;
        // The order matters: r64 is looked at only after the range check and the read succeeded.
        // The read gets no error pointer because the message below replaces its text.
        if (!range_inside(at, END64_SIZE, size) || !bytes_at(at, END64_SIZE, r64, nullptr) ||
            u32(r64.data()) != SIG_END64) {
            fail(error, bad + "broken ZIP64 end of central directory");
            return false;
        }
        if (u32(r64.data() + 16) != 0 || u32(r64.data() + 20) != 0 || u64(r64.data() + 24) != u64(r64.data() + 32)) {
            fail(error, bad + "archives split over several files are not supported");
            return false;
        }
        count = u64(r64.data() + 32);
        cd_size = u64(r64.data() + 40);
        cd_offset = u64(r64.data() + 48);
    }
    // Bounding count by the smallest possible record keeps the reserve() below in proportion to
    // the file. Dividing avoids the overflow that count * CENTRAL_SIZE could have.
    if (!range_inside(cd_offset, cd_size, size) || count > cd_size / CENTRAL_SIZE) {
        fail(error, bad + "central directory outside the file");
        return false;
    }
    // A record is at most its fixed part and three 64 KiB fields: a stated
    // directory larger than its records need is not read past them.
    const uint64_t most = CENTRAL_SIZE + 3 * 0xffff;
    // With cd_size 1000000 the quotient is 5: one entry reads 196651 bytes, while ten entries read
    // the full directory. The comparison also keeps count * most from overflowing.
    const uint64_t needed = count < cd_size / most ? count * most : cd_size;
    std::vector<uint8_t> cd;
    if (!bytes_at(cd_offset, needed, cd, error)) {
        return false;
    }
    entries_.reserve((size_t)count);
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (!range_inside(pos, CENTRAL_SIZE, needed) || u32(cd.data() + pos) != SIG_CENTRAL) {
            fail(error, bad + "broken central directory record " + std::to_string(i));
            return false;
        }
        const uint8_t* c = cd.data() + pos;
        ZipEntry e;
        e.flags = u16(c + 8);
        e.method = u16(c + 10);
        e.crc32 = u32(c + 16);
        e.compressed_size = u32(c + 20);
        e.size = u32(c + 24);
        const uint64_t name_len = u16(c + 28);
        const uint64_t extra_len = u16(c + 30);
        const uint64_t comment_len = u16(c + 32);
        e.header_offset = u32(c + 42);
        const uint64_t record = CENTRAL_SIZE + name_len + extra_len + comment_len;
        // The three lengths come from the record itself, so the full record must fit before the
        // name and extra field are touched.
        if (!range_inside(pos, record, needed)) {
            fail(error, bad + "broken central directory record " + std::to_string(i));
            return false;
        }
        e.name.assign(reinterpret_cast<const char*>(c + CENTRAL_SIZE), (size_t)name_len);
        // The three flags are computed from the 32-bit values before the call overwrites those
        // fields.
        if (!apply_zip64_extra(c + CENTRAL_SIZE + name_len, extra_len, e, e.size == 0xffffffffu,
                               e.compressed_size == 0xffffffffu, e.header_offset == 0xffffffffu)) {
            fail(error, bad + "broken ZIP64 sizes of entry '" + e.name + "'");
            return false;
        }
        entries_.push_back(std::move(e));
        pos += record;
    }
    return true;
}

// Compares names one by one, so the cost grows with the number of entries.
int64_t ZipReader::find(const std::string& name) const {
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].name == name) {
            return (int64_t)i;
        }
    }
    return -1;
}

bool ZipReader::data_start(const ZipEntry& e, uint64_t& start, std::string* error) const {
    const uint64_t size = file_->size();
    std::vector<uint8_t> h;
    if (!range_inside(e.header_offset, LOCAL_SIZE, size)) {
        fail(error, "broken local header of zip entry '" + e.name + "' in '" + path_ + "'");
        return false;
    }
    if (!bytes_at(e.header_offset, LOCAL_SIZE, h, error)) {
        return false;
    }
    if (u32(h.data()) != SIG_LOCAL) {
        fail(error, "broken local header of zip entry '" + e.name + "' in '" + path_ + "'");
        return false;
    }
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the start must be computed from it: a header at 0 with lengths 8 and 20 puts the data at
    // 30 + 8 + 20 = 58. start is already written when the check below fails, so use it only on
    // true.
    start = e.header_offset + LOCAL_SIZE + u16(h.data() + 26) + u16(h.data() + 28);
    if (!range_inside(start, e.compressed_size, size)) {
        fail(error, "zip entry '" + e.name + "' lies outside '" + path_ + "'");
        return false;
    }
    return true;
}

bool ZipReader::read(size_t index, uint64_t offset, void* dst, uint64_t n, std::string* error) const {
    if (index >= entries_.size()) {
        fail(error, "invalid zip entry index " + std::to_string(index) + " in '" + path_ + "'");
        return false;
    }
    const ZipEntry& e = entries_[index];
    const std::string where = "zip entry '" + e.name + "' in '" + path_ + "'";
    if (!range_inside(offset, n, e.size)) {
        fail(error, "range exceeds " + where);
        return false;
    }
    if (e.flags & 1) {
        fail(error, "encrypted " + where + " is not supported");
        return false;
    }
    uint64_t start = 0;
    if (!data_start(e, start, error)) {
        return false;
    }
    uint64_t src = start;  // file offset of the next compressed byte
    uint8_t* out = static_cast<uint8_t*>(dst);
    const bool whole = offset == 0 && n == e.size;
    if (e.method == STORED) {
        // The requested range was checked against size, but data_start() checked compressed_size
        // against the file. Only when both are equal does the range also lie inside the file.
        if (e.compressed_size != e.size) {
            fail(error, "stored " + where + " has differing sizes");
            return false;
        }
        std::string why;
        if (n > 0 && !file_->read_exact(out, n, src + offset, &why)) {
            fail(error, why);
            return false;
        }
    } else if (e.method == DEFLATED) {
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        // Negative window bits select raw deflate data, as zip entries carry no zlib header or
        // trailer.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            fail(error, "cannot inflate " + where);
            return false;
        }
        std::vector<uint8_t> scratch(offset > 0 ? (size_t)std::min<uint64_t>(offset, 64 * 1024) : 0);
        std::vector<uint8_t> input((size_t)std::min<uint64_t>(e.compressed_size, INPUT_CHUNK));
        std::string why;
        uint64_t in_left = e.compressed_size;
        uint64_t skip = offset;  // inflated bytes still to be dropped
        uint64_t want = n;       // bytes still to be written to dst
        bool ok = true;
        // First drops skip bytes into scratch, then writes to dst. For offset 100000 and n 10,
        // with each call filling its room, the rounds are 65536 and 34464 bytes dropped, then 10
        // written.
        while (ok && (skip > 0 || want > 0)) {
            if (zs.avail_in == 0 && in_left > 0) {
                const uInt step = (uInt)std::min<uint64_t>(in_left, input.size());
                if (!file_->read_exact(input.data(), step, src, &why)) {
                    ok = false;
                    // Leaves by break, not return, so that inflateEnd() below still runs.
                    break;
                }
                zs.next_in = input.data();
                zs.avail_in = step;
                src += step;
                in_left -= step;
            }
            uint64_t room;
            if (skip > 0) {
                room = std::min<uint64_t>(skip, scratch.size());
                zs.next_out = scratch.data();
            } else {
                room = std::min<uint64_t>(want, ZLIB_CHUNK);
                zs.next_out = out;
            }
            zs.avail_out = (uInt)room;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            const uint64_t made = room - zs.avail_out;
            if (skip > 0) {
                skip -= made;
            } else {
                out += made;
                want -= made;
            }
            if (rc == Z_STREAM_END) {
                // The stream may end only once everything asked for has been delivered.
                ok = skip == 0 && want == 0;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && made > 0)) {
                ok = false;
            }
            // A call may consume input without producing output, so no output alone is not an
            // error. It becomes one when neither the buffer nor the file has input left.
            if (ok && made == 0 && zs.avail_in == 0 && in_left == 0) {
                ok = false;  // input used up before the entry's stated size
            }
        }
        inflateEnd(&zs);
        // A non-empty why means the file read failed, which is reported instead of corrupt data.
        if (!why.empty()) {
            fail(error, why);
            return false;
        }
        if (!ok) {
            fail(error, "corrupt compressed data in " + where);
            return false;
        }
    } else {
        fail(error, "compression method " + std::to_string(e.method) + " of " + where + " is not supported");
        return false;
    }
    // The stored CRC covers the complete uncompressed entry, so a partial range cannot be checked.
    // On a mismatch dst has already been filled, and the caller must discard it.
    if (whole && crc_of(static_cast<const uint8_t*>(dst), n) != e.crc32) {
        fail(error, "CRC-32 mismatch in " + where);
        return false;
    }
    return true;
}

}  // namespace sd::model_io
