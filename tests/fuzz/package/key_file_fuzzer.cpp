// Arbitrary key file text: parsing must end with a key or with a message, and the message never
// repeats the text it was given.
#include <cstdlib>
#include <string>

#include "package/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto key = tarvik::parseKeyFile(text, error);
    if (!key && error.empty()) std::abort();
    // A 32-hex-digit line that fails for another reason must not be echoed.
    if (!key && text.size() >= 32 && error.find(text) != std::string::npos) std::abort();
    return 0;
}
