#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace tarvik::fuzz {

// The fuzzer's input read from the front as a script: an operation byte, then its arguments.
// Reading past the end yields zeros, so every input is a whole script.
class Script {
public:
    explicit Script(std::span<const std::uint8_t> data) : rest_(data) {}

    bool done() const { return rest_.empty(); }

    std::uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }

    std::vector<std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = count < rest_.size() ? count : rest_.size();
        std::vector<std::uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        rest_ = rest_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> rest_;
};

// A broken promise of the code under test: libFuzzer records the input that led here.
[[noreturn]] inline void violated() {
    std::abort();
}

inline void check(bool holds) {
    if (!holds) {
        violated();
    }
}

// Adjacent equal entries folded into one: a frame sent again unchanged is a resend.
template <typename T>
std::vector<T> withoutRepeats(const std::vector<T>& items) {
    std::vector<T> out;
    for (const T& item : items) {
        if (out.empty() || !(out.back() == item)) {
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace tarvik::fuzz
