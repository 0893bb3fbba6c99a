#include "package/signature.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/regular_file.h"
#include "base/utf8_path.h"

namespace tarvik {

std::filesystem::path signatureFileFor(const std::filesystem::path& packageFile) {
    std::filesystem::path file = packageFile;
    file += ".sig";
    return file;
}

std::optional<PackageSignature> parseSignatureFile(std::span<const std::uint8_t> bytes) {
    PackageSignature signature{};
    if (bytes.size() != signature.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

bool verifySignature(std::span<const std::uint8_t> message, const PackageSignature& signature,
                     std::span<const SigningPublicKey> keys) {
    static_assert(std::tuple_size_v<PackageSignature> == crypto_sign_BYTES);
    static_assert(std::tuple_size_v<SigningPublicKey> == crypto_sign_PUBLICKEYBYTES);
    // Safe to call from any thread and any number of times; below 0 the library is unusable.
    if (sodium_init() < 0) return false;
    for (const SigningPublicKey& key : keys) {
        if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0) {
            return true;
        }
    }
    return false;
}

SignatureCheck checkPackageSignature(const std::filesystem::path& packageFile,
                                     std::span<const std::uint8_t> packageBytes,
                                     std::span<const SigningPublicKey> keys) {
    std::vector<std::uint8_t> bytes;
    switch (files::readFileCapped(signatureFileFor(packageFile), std::tuple_size_v<PackageSignature>, bytes)) {
        case files::FileResult::Ok: break;
        case files::FileResult::NotFound: return SignatureCheck::Missing;
        case files::FileResult::TooLarge: return SignatureCheck::Malformed;
        case files::FileResult::Refused:
        case files::FileResult::NotRegular:
        case files::FileResult::SeveralNames: return SignatureCheck::Unreadable;
    }
    const auto signature = parseSignatureFile(bytes);
    if (!signature) return SignatureCheck::Malformed;
    if (keys.empty()) return SignatureCheck::Unchecked;
    return verifySignature(packageBytes, *signature, keys) ? SignatureCheck::Valid : SignatureCheck::NotValid;
}

std::string describeSignatureCheck(SignatureCheck check, const std::filesystem::path& packageFile) {
    const std::string file = files::utf8Path(signatureFileFor(packageFile));
    switch (check) {
        case SignatureCheck::Valid: return "signature valid";
        case SignatureCheck::Unchecked: return "signature present, not checked (the key file names no public key)";
        case SignatureCheck::Missing: return "signature missing: no " + file;
        case SignatureCheck::Unreadable: return "signature file " + file + " cannot be read";
        case SignatureCheck::Malformed:
            return "signature file " + file + " is not a signature (it must be exactly 64 bytes)";
        case SignatureCheck::NotValid:
            return "signature not valid: the package was changed after signing, or signed by a key the key file "
                   "does not name";
    }
    return "signature not valid";
}

}  // namespace tarvik
