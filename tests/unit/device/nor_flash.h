#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// NOR flash as the reference boot loader meets it on a board: erase sets a whole page to 0xFF, a
// write can only clear bits. A write that would have to set a bit is what a loader that forgot to
// erase does; it is counted (and, as on the chip, leaves the AND of old and new). Every operation
// is numbered, and the flash after each one can be kept, for the power-cut sweep.
class NorFlash {
public:
    NorFlash(std::uint32_t base, std::uint32_t size, std::uint32_t page)
        : base_(base), page_(page), bytes_(size, 0xFF) {}

    int erase(std::uint32_t address) {
        if (address % page_ != 0 || !inside(address, page_)) {
            ++outside_;
            return -1;
        }
        std::memset(&bytes_[address - base_], 0xFF, page_);
        return done();
    }
    int write(std::uint32_t address, const std::uint8_t* data, std::size_t count) {
        if (!inside(address, count)) {
            ++outside_;
            return -1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t& cell = bytes_[address - base_ + i];
            if ((cell & data[i]) != data[i]) ++unerasedWrites_;
            cell = static_cast<std::uint8_t>(cell & data[i]);
        }
        return done();
    }
    void read(std::uint32_t address, std::uint8_t* out, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            // A read outside the part reads as the bus would: all ones.
            out[i] = a >= base_ && a - base_ < bytes_.size() ? bytes_[a - base_] : 0xFF;
        }
    }
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t count) const {
        std::vector<std::uint8_t> out(count);
        read(address, out.data(), count);
        return out;
    }

    std::uint32_t operations() const { return operations_; }
    std::uint32_t unerasedWrites() const { return unerasedWrites_; }
    std::uint32_t outsideAccesses() const { return outside_; }
    // Keep a copy of the flash after every operation from now on.
    void keepSnapshots() { keep_ = true; }
    const std::vector<std::vector<std::uint8_t>>& snapshots() const { return snapshots_; }
    void restore(const std::vector<std::uint8_t>& bytes) { bytes_ = bytes; }

private:
    bool inside(std::uint32_t address, std::size_t count) const {
        return address >= base_ && address - base_ <= bytes_.size() && count <= bytes_.size() - (address - base_);
    }
    int done() {
        ++operations_;
        if (keep_) snapshots_.push_back(bytes_);
        return 0;
    }

    std::uint32_t base_;
    std::uint32_t page_;
    std::vector<std::uint8_t> bytes_;
    std::uint32_t operations_ = 0;
    std::uint32_t unerasedWrites_ = 0;
    std::uint32_t outside_ = 0;
    bool keep_ = false;
    std::vector<std::vector<std::uint8_t>> snapshots_;
};
