/*
 * Finds, checks, deciphers and parses firmware packages. loadPackage takes the first regular file
 * in a directory that has ".gini" in its name and is not a ".sig" file. loadPackageFile reads it
 * under a 64 MiB cap and checks its signature when the key names public keys. It then deciphers
 * the bytes in place with the key's package key and tail mask, and passes the plain bytes to
 * parsePackage. parsePackage reads the header fields in a fixed order through a bounds-checked
 * HeaderReader and keeps all bytes after the header as the image.
 */
#include "package/package.h"

#include <system_error>

#include "base/regular_file.h"
#include "base/utf8_path.h"
#include "package/signature.h"
#include "package/tea.h"

namespace tarvik {
namespace {

// Firmware images are far smaller; the bound keeps a wrong or hostile file from filling memory.
constexpr std::size_t kMaxPackageSize = std::size_t{64} * 1024 * 1024;

// A null error means the caller wants no text.
void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Every read is checked against the end of the buffer: the header's positions depend on its own
// length bytes, which a damaged file or a wrong key turns into anything.
class HeaderReader {
public:
    explicit HeaderReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool byte(std::uint8_t& out) {
        if (pos_ >= bytes_.size()) return false;
        out = bytes_[pos_++];
        return true;
    }

    bool bytes(std::size_t count, std::span<const std::uint8_t>& out) {
        // pos_ never passes the size, so this subtraction cannot wrap; written this way, pos_ +
        // count cannot overflow when count is huge.
        if (bytes_.size() - pos_ < count) return false;
        out = bytes_.subspan(pos_, count);
        pos_ += count;
        return true;
    }

    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

enum class TextResult { Ok, Truncated, OddLength };

TextResult readText(HeaderReader& in, std::u16string& text) {
    text.clear();
    std::uint8_t length = 0;
    if (!in.byte(length)) return TextResult::Truncated;
    // The length byte counts bytes of UTF-16 text, so it must be even, and a text holds at most
    // 127 units.
    if (length % 2 != 0) return TextResult::OddLength;
    std::span<const std::uint8_t> raw;
    if (!in.bytes(length, raw)) return TextResult::Truncated;
    text.reserve(length / 2);
    // Each pair is little-endian: bytes 41 00 become u'A'.
    for (std::size_t i = 0; i < raw.size(); i += 2) text.push_back(static_cast<char16_t>(raw[i] | raw[i + 1] << 8));
    return TextResult::Ok;
}

bool readTextField(HeaderReader& in, std::u16string& text, const char* name, std::string* error) {
    switch (readText(in, text)) {
        case TextResult::Ok: return true;
        case TextResult::Truncated: setError(error, std::string("package ends inside the ") + name); return false;
        case TextResult::OddLength: setError(error, std::string("the ") + name + " length byte is odd"); return false;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

std::uint32_t littleEndian(std::span<const std::uint8_t> b) {
    std::uint32_t v = 0;
    // Runs from the last byte to the first, so {0x34, 0x12} gives 0x1234; the same code serves 2-
    // and 4-byte fields.
    for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
    return v;
}

}  // namespace

std::filesystem::path findPackageFile(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return {};
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = files::utf8Path(it->path().filename());
        // The name is matched anywhere, so "fw.gini.bak" also counts.
        if (name.find(".gini") == std::string::npos) continue;
        // "fw.gini.sig" is the signature lying beside "fw.gini", never a package.
        if (name.ends_with(".sig")) continue;
        // Only regular files, as the read that follows opens them: not a link, nor a FIFO or
        // device named like a package.
        std::error_code typeEc;
        // A failed status probe counts as not regular, and the entry is skipped.
        if (std::filesystem::is_regular_file(it->symlink_status(typeEc))) return it->path();
    }
    return {};
}

bool parsePackage(std::span<const std::uint8_t> plain, PackageInfo& info, std::string* error) {
    HeaderReader in(plain);
    if (!readTextField(in, info.title, "title", error)) return false;
    if (!readTextField(in, info.chipName, "chip name", error)) return false;

    const auto truncated = [&](const char* field) {
        setError(error, std::string("package ends before its ") + field);
        return false;
    };
    // Any nonzero flag means a password text follows.
    if (!in.byte(info.hasPassword)) return truncated("password flag");
    // Cleared first, so a password from an earlier parse into the same info does not remain when
    // the flag is 0.
    info.password.clear();
    if (info.hasPassword != 0 && !readTextField(in, info.password, "password", error)) return false;

    std::uint8_t linkMode = 0;
    if (!in.byte(linkMode)) return truncated("link mode");
    if (linkMode > 1) {
        setError(error, "link mode " + std::to_string(linkMode) + " is neither 0 (HID) nor 1 (serial)");
        return false;
    }
    info.linkMode = linkMode;

    std::span<const std::uint8_t> field;
    // Four bytes are read in both modes; the mode decides what they mean.
    if (!in.bytes(4, field)) return truncated(linkMode == 0 ? "USB ids" : "serial baud rate");
    if (linkMode == 0) {
        // Bytes 34 12 78 56 give vendor 0x1234 and product 0x5678.
        info.vendorId = static_cast<std::uint16_t>(littleEndian(field.first(2)));
        info.productId = static_cast<std::uint16_t>(littleEndian(field.last(2)));
        info.serialBaudRate = 0;
    } else {
        // The producer stores the two low bytes of the rate swapped: C2 00 01 00 is 115200.
        info.serialBaudRate = std::uint32_t{field[1]} | std::uint32_t{field[0]} << 8 | std::uint32_t{field[2]} << 16 |
                              std::uint32_t{field[3]} << 24;
        // Fields of the other mode are zeroed, so a reused info keeps no stale values.
        info.vendorId = 0;
        info.productId = 0;
    }

    if (!in.bytes(4, field)) return truncated("image size");
    info.imageSize = littleEndian(field);
    if (!in.bytes(2, field)) return truncated("checksum");
    info.checksum = static_cast<std::uint16_t>(littleEndian(field));

    const auto image = in.rest();
    // Whatever follows the header is copied as the image, which may be empty.
    info.image.assign(image.begin(), image.end());
    return true;
}

bool loadPackageFile(const std::filesystem::path& file, const InstallationKey& key, PackageInfo& info,
                     std::string* error, PackageFileBytes* read) {
    std::vector<std::uint8_t> bytes;
    if (const auto result = files::readFileCapped(file, kMaxPackageSize, bytes);
        result != files::FileResult::Ok) {
        std::string text = "package " + files::utf8Path(file) + " " + files::describe(result);
        if (result == files::FileResult::TooLarge) text += " (more than 64 MiB)";
        setError(error, std::move(text));
        return false;
    }
    // Checked over the bytes as read, before anything in them is trusted, so what was checked is
    // exactly what is used.
    if (!key.signaturePublicKeys.empty()) {
        const SignatureCheck check = checkPackageSignature(file, bytes, key.signaturePublicKeys);
        if (check != SignatureCheck::Valid) {
            setError(error, "package " + files::utf8Path(file) + ": " + describeSignatureCheck(check, file));
            return false;
        }
    }
    std::vector<std::uint8_t> stored;
    // Copied before decipher, which works in place, so the caller can get the bytes as they are
    // stored.
    if (read != nullptr) stored = bytes;
    tea::decipher(bytes, key.packageKey, key.tailMask);
    std::string parseError;
    if (!parsePackage(bytes, info, &parseError)) {
        setError(error, "package " + files::utf8Path(file) + ": " + parseError);
        return false;
    }
    // Filled only when the whole load succeeds.
    if (read != nullptr) *read = {file, std::move(stored)};
    return true;
}

bool loadPackage(const std::filesystem::path& directory, const InstallationKey& key, PackageInfo& info,
                 std::string* error, PackageFileBytes* read) {
    const auto file = findPackageFile(directory);
    if (file.empty()) {
        setError(error, "no package (a file whose name contains \".gini\") in " + files::utf8Path(directory));
        return false;
    }
    return loadPackageFile(file, key, info, error, read);
}

}  // namespace tarvik
