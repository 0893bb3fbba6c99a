/*
 * Returns the COMPUTERNAME variable as UTF-8, joining each UTF-16 surrogate pair into one code
 * point and replacing an unpaired surrogate with U+FFFD, or "unknown" when the variable is unset
 * or empty.
 */
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "records/record_id.h"

namespace tarvik::records {

std::string hostName() {
    // The system sets COMPUTERNAME for every process; read as UTF-16 so any name survives.
    const wchar_t* name = ::_wgetenv(L"COMPUTERNAME");
    if (name == nullptr || *name == L'\0') {
        return "unknown";
    }
    std::string out;
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        std::uint32_t code = static_cast<std::uint16_t>(*c);
        // c[1] is at worst the terminator, which fails the low-half test; example: D83D then DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++c skips the low unit.
        if (code >= 0xD800 && code <= 0xDBFF && c[1] >= 0xDC00 && c[1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(c[1]) - 0xDC00u);
            ++c;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        text::appendUtf8(out, static_cast<char32_t>(code));
    }
    return out;
}

}  // namespace tarvik::records
