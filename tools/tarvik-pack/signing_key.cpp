/*
 * Loads, uses and creates a vendor's Ed25519 signing key through libsodium while keeping secret
 * bytes short-lived. load reads a size-capped file, trims trailing line ends and spaces, and
 * decodes exactly 64 bytes of hex into secret_. It accepts the key only if the seed in its first
 * half regenerates the whole key. publicKey and sign work from secret_ alone, so they only give a
 * usable result after load has returned true. generateKeyPair writes a fresh pair as two
 * exclusively created hex text files, and each buffer here that holds secret bytes is zeroed
 * before it goes out of scope.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string_view>
#include <vector>

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik::pack {
namespace {

// Wipes what it guards when it goes, on every path out.
template <typename Bytes>
class Wiped {
public:
    // Holds a reference, not a copy, so the guarded object must outlive the guard, and it is the
    // object's size at destruction that gets wiped, for example a vector filled after the guard
    // was made.
    explicit Wiped(Bytes& bytes) : bytes_(bytes) {}
    ~Wiped() { sodium_memzero(bytes_.data(), bytes_.size()); }
    // Copying is deleted so that exactly one guard is tied to each buffer.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    Bytes& bytes_;
};

// Appends to the whole name rather than replacing an extension, so "keys/vendor.v2" gives
// "keys/vendor.v2.secret".
std::filesystem::path withSuffix(const std::filesystem::path& name, const char* suffix) {
    std::filesystem::path file = name;
    file += suffix;
    return file;
}

// Creates `path` afresh, owner-only from the start, and writes `text` into it. Never replaces an
// existing file.
bool createPrivateFile(const std::filesystem::path& path, std::string_view text) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    const auto writeSome = [fd](const char* p, std::size_t n) { return ::_write(fd, p, static_cast<unsigned>(n)); };
    const auto closeFile = [fd] { return ::_close(fd); };
#else
    // O_CREAT with O_EXCL fails when anything, even a symlink, is already at the path, and the
    // 0600 mode applies at creation, so there is no moment when others can read the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    const auto writeSome = [fd](const char* p, std::size_t n) { return ::write(fd, p, n); };
    const auto closeFile = [fd] { return ::close(fd); };
#endif
    if (fd < 0) return false;
    bool ok = true;
    // A write may take fewer bytes than asked, so the loop resumes at done until all are written;
    // a zero or negative return stops it as a failure, and empty text creates an empty file.
    for (std::size_t done = 0; ok && done < text.size();) {
        const auto n = writeSome(text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The file is closed even after a failed write, and a failed close also counts as failure.
    ok = closeFile() == 0 && ok;
    // A partly written file is removed so that a later run does not find it and refuse to make the
    // pair.
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

}  // namespace

// Runs on every exit, including after a failed load, which has already zeroed the key.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

bool SigningKey::load(const std::filesystem::path& file, std::string& error) {
    // sodium_init returns 1 when libsodium is already set up, so only a negative result is an
    // error.
    if (sodium_init() < 0) {
        error = "the signature library cannot start";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    const Wiped wipeBytes(bytes);
    // A real key file is 129 bytes, so the 4096-byte cap stops a wrong, large file from being read
    // whole.
    if (const auto result = files::readFileCapped(file, 4096, bytes); result != files::FileResult::Ok) {
        error = "signing key " + files::utf8Path(file) + " " + files::describe(result);
        return false;
    }
    std::size_t used = bytes.size();
    while (used > 0 && (bytes[used - 1] == '\n' || bytes[used - 1] == '\r' || bytes[used - 1] == ' ')) --used;
    std::size_t length = 0;
    const char* end = nullptr;
    // Because no characters are ignored, only all-hex text decoding to exactly 64 bytes that ends
    // at used passes; a public key file gives 32 bytes and fails, and so does leading or inner
    // whitespace.
    const bool hex = sodium_hex2bin(secret_.data(), secret_.size(), reinterpret_cast<const char*>(bytes.data()), used,
                                    nullptr, &length, &end) == 0 &&
                     length == secret_.size() && end == reinterpret_cast<const char*>(bytes.data()) + used;
    // The public half must be the one its seed makes: a damaged file or the public key file given
    // by mistake is refused here rather than producing signatures that nothing accepts.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> remade{};
    SigningPublicKey derived{};
    const Wiped wipeRemade(remade);
    // The first 32 bytes of secret_ act as the seed, and the key rebuilt from it must equal all 64
    // bytes; the && order skips the rebuild when the hex already failed.
    const bool consistent = hex && crypto_sign_seed_keypair(derived.data(), remade.data(), secret_.data()) == 0 &&
                            sodium_memcmp(remade.data(), secret_.data(), secret_.size()) == 0;
    if (!consistent) {
        // Clears any partly decoded bytes so that a failed load leaves an all-zero key.
        sodium_memzero(secret_.data(), secret_.size());
        error = "signing key " + files::utf8Path(file) + " is not a secret key file (NAME.secret from tarvik-pack keygen)";
        return false;
    }
    return true;
}

SigningPublicKey SigningKey::publicKey() const {
    SigningPublicKey key{};
    // Takes the public key from the second half of secret_, which load has checked against the
    // seed.
    crypto_sign_ed25519_sk_to_pk(key.data(), secret_.data());
    return key;
}

PackageSignature SigningKey::sign(std::span<const std::uint8_t> message) const {
    PackageSignature signature{};
    // The length output is null because a detached Ed25519 signature always has a fixed 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

bool generateKeyPair(const std::filesystem::path& name, SigningPublicKey& publicKey, std::string& error) {
    const auto secretFile = withSuffix(name, ".secret");
    const auto publicFile = withSuffix(name, ".public");
    std::error_code ec;
    // Both names are checked before any key is made; symlink_status makes a dangling symlink count
    // as existing too.
    for (const auto& file : {secretFile, publicFile}) {
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
            error = files::utf8Path(file) + " exists already; a key pair is never overwritten";
            return false;
        }
    }
    if (sodium_init() < 0) {
        error = "the signature library cannot start";
        return false;
    }
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    // 128 hex digits plus one byte for the NUL that sodium_bin2hex writes; that last byte is then
    // replaced by the newline.
    std::string secretText(2 * secret.size() + 1, '\0');
    const Wiped wipeSecret(secret);
    const Wiped wipeText(secretText);
    crypto_sign_keypair(publicKey.data(), secret.data());
    sodium_bin2hex(secretText.data(), secretText.size(), secret.data(), secret.size());
    secretText.back() = '\n';
    // The secret file is written first; if the public file then fails, the secret is removed so
    // that a retry is not blocked.
    if (!createPrivateFile(secretFile, secretText)) {
        error = "cannot create " + files::utf8Path(secretFile);
        return false;
    }
    if (!createPrivateFile(publicFile, hexOf(publicKey) + "\n")) {
        std::filesystem::remove(secretFile, ec);
        error = "cannot create " + files::utf8Path(publicFile);
        return false;
    }
    // The public key is for everyone who installs the tool.
    std::filesystem::permissions(publicFile,
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add, ec);
    return true;
}

// Each byte gives two digits, high nibble first: 0x3A becomes "3a".
std::string hexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

}  // namespace tarvik::pack
