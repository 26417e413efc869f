/*
 * Builds a zip archive in one pass: each entry's header and bytes go straight to a replacement
 * file, while the matching directory records gather in memory and follow the last entry. A running
 * offset links the two, since each directory record stores where its local header begins. The
 * checkpoint writer only assembles a list of entries that borrow the caller's buffers and hands it
 * to the general zip writer.
 */
#include "test_model/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "core/platform/platform.h"

namespace qd_test {

namespace {

// Emits the low 16 bits, least significant byte first, whatever the host's byte order: 0x0800
// becomes 00 08. Higher bits are dropped, so callers must check ranges beforehand.
void put16(std::string& b, uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

}  // namespace

bool write_stored_zip(const std::string& path, const std::vector<ZipEntry>& entries, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (entries.size() > 0xFFFF) return fail("too many zip entries for " + path);
    // The archive takes the name only once complete: one that cannot be
    // finished leaves whatever was at the path.
    std::string reason;
    std::unique_ptr<sd::platform::ReplacementFile> f = sd::platform::ReplacementFile::open(path, reason);
    if (f == nullptr) return fail("cannot create " + path);

    std::string central;
    uint64_t offset = 0;
    bool ok         = true;
    for (const ZipEntry& e : entries) {
        // Sizes and offsets are 32-bit fields here, so this must come before the casts below. The
        // offset tested is where this entry's header would start.
        if (e.size > std::numeric_limits<uint32_t>::max() || offset > std::numeric_limits<uint32_t>::max()) {
            ok = false;
            break;
        }
        uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
        const unsigned char* p = static_cast<const unsigned char*>(e.data);
        // zlib takes a 32-bit length, so large data is summed in pieces of at most 1 GiB; 2.5 GiB
        // takes three passes. An empty entry skips the loop and keeps the initial CRC.
        for (size_t done = 0; done < e.size;) {
            const uInt n = static_cast<uInt>(std::min<size_t>(e.size - done, 1u << 30));
            crc          = static_cast<uint32_t>(crc32(crc, p + done, n));
            done += n;
        }
        std::string local;
        put32(local, 0x04034b50);
        put16(local, 20);      // version needed
        put16(local, 0x0800);  // UTF-8 names
        put16(local, 0);       // stored
        put16(local, 0);       // time
        put16(local, 0x21);    // date 1980-01-01
        put32(local, crc);
        put32(local, static_cast<uint32_t>(e.size));
        put32(local, static_cast<uint32_t>(e.size));
        put16(local, static_cast<uint32_t>(e.name.size()));
        put16(local, 0);
        local += e.name;

        put32(central, 0x02014b50);
        put16(central, 20);  // made by
        // Copies bytes 4 to 29 of the local header, from version needed through extra length,
        // which both records share in the same order; changing the fields above changes this
        // range.
        central.append(local, 4, 26);
        put16(central, 0);   // comment length
        put16(central, 0);   // disk
        put16(central, 0);   // internal attributes
        put32(central, 0);   // external attributes
        put32(central, static_cast<uint32_t>(offset));
        central += e.name;

        ok = f->write(local.data(), local.size(), reason) && f->write(e.data, e.size, reason);
        if (!ok) break;
        offset += local.size() + e.size;
    }
    // Checked again because the last entry may have pushed the directory's start past 32 bits.
    if (ok && offset <= std::numeric_limits<uint32_t>::max()) {
        std::string end;
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, static_cast<uint32_t>(entries.size()));
        put16(end, static_cast<uint32_t>(entries.size()));
        put32(end, static_cast<uint32_t>(central.size()));
        put32(end, static_cast<uint32_t>(offset));
        put16(end, 0);
        ok = f->write(central.data(), central.size(), reason) && f->write(end.data(), end.size(), reason) &&
             f->commit(reason);
    } else {
        ok = false;
    }
    if (!ok) return fail("cannot write " + path);
    return true;
}

bool write_torch_archive(const std::string& path, const std::vector<uint8_t>& pickle,
                         const std::vector<std::vector<uint8_t>>& storages, std::string* error) {
    // Named rather than passed inline because the entry keeps only a pointer, which must stay
    // valid until the write returns.
    const std::string version = "3\n";
    std::vector<ZipEntry> entries;
    entries.push_back({"archive/data.pkl", pickle.data(), pickle.size()});
    for (size_t i = 0; i < storages.size(); i++) {
        entries.push_back({"archive/data/" + std::to_string(i), storages[i].data(), storages[i].size()});
    }
    entries.push_back({"archive/version", version.data(), version.size()});
    return write_stored_zip(path, entries, error);
}

}  // namespace qd_test
