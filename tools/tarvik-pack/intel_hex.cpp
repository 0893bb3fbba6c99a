#include "intel_hex.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace tarvik::pack {
namespace {

struct Record {
    std::uint32_t address;
    std::size_t line;
    std::size_t offset;  // of the data in `bytes`
    std::size_t size;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseIntelHex(std::string_view text, const std::string& name, std::vector<Segment>& out, std::string& error) {
    out.clear();
    std::vector<std::uint8_t> data;  // every data record's bytes, in file order
    std::vector<Record> records;
    std::uint32_t base = 0;
    bool ended = false;
    std::vector<std::uint8_t> rec;
    std::size_t lineNo = 0;
    const auto fail = [&](const std::string& what) {
        error = name + " line " + std::to_string(lineNo) + ": " + what;
        return false;
    };

    for (std::size_t start = 0; start < text.size();) {
        ++lineNo;
        const std::size_t eol = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, eol - start);
        start = eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        if (ended) return fail("record after the end-of-file record");
        if (line[0] != ':') return fail("a record must start with ':'");
        line.remove_prefix(1);
        if (line.size() % 2 != 0) return fail("odd number of hex digits");
        rec.clear();
        for (std::size_t i = 0; i < line.size(); i += 2) {
            const int hi = hexDigit(line[i]);
            const int lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return fail("not a hex digit");
            rec.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
        if (rec.size() < 5) return fail("record too short");
        const std::size_t count = rec[0];
        if (rec.size() != count + 5) return fail("byte count " + std::to_string(count) + " does not match the record");
        unsigned sum = 0;
        for (std::uint8_t b : rec) sum += b;
        if ((sum & 0xFF) != 0) return fail("checksum mismatch");
        const std::uint32_t offset = std::uint32_t{rec[1]} << 8 | rec[2];
        const std::uint8_t type = rec[3];
        const auto field16 = [&] { return std::uint32_t{rec[4]} << 8 | rec[5]; };
        switch (type) {
            case 0x00: {
                if (count == 0) break;
                const std::uint64_t address = std::uint64_t{base} + offset;
                if (address + count > (std::uint64_t{1} << 32)) return fail("address overflow beyond 0xFFFFFFFF");
                records.push_back({static_cast<std::uint32_t>(address), lineNo, data.size(), count});
                data.insert(data.end(), rec.begin() + 4, rec.end() - 1);
                break;
            }
            case 0x01:
                if (count != 0) return fail("end-of-file record with data");
                ended = true;
                break;
            case 0x02:
                if (count != 2) return fail("extended segment address record needs 2 data bytes");
                base = field16() << 4;
                break;
            case 0x04:
                if (count != 2) return fail("extended linear address record needs 2 data bytes");
                base = field16() << 16;
                break;
            case 0x03:
            case 0x05:
                if (count != 4) return fail("start address record needs 4 data bytes");
                break;
            default: return fail("unknown record type 0x" + text::hexDigits(type, 2));
        }
    }
    if (!ended) {
        error = name + ": no end-of-file record (the file may be cut short)";
        return false;
    }

    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.address < b.address; });
    const Record* prev = nullptr;
    for (const Record& r : records) {
        const auto bytes = std::span(data).subspan(r.offset, r.size);
        if (prev && std::uint64_t{prev->address} + prev->size > r.address) {
            lineNo = std::max(prev->line, r.line);
            return fail("data overlaps the record on line " + std::to_string(std::min(prev->line, r.line)));
        }
        if (prev && prev->address + prev->size == r.address) {
            out.back().data.insert(out.back().data.end(), bytes.begin(), bytes.end());
        } else {
            out.push_back({r.address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                           name + " line " + std::to_string(r.line)});
        }
        prev = &r;
    }
    return true;
}

}  // namespace tarvik::pack
