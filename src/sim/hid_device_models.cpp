/*
 * Models the two HID personalities of a device: an application that only watches collection 2 for
 * the EnterBoot report, and a boot loader that reads host command frames from output reports,
 * stores segment data in its FlashMemory and answers through the Transmit callback. The boot
 * loader's ReceiveOutputReport sends each report to onData while a segment still has bytes to
 * come, or to onFrame when it starts with the host sync bytes. onFrame handles Handshake,
 * BeginSegment, EndOfData and Complete, each answered by answer(), and checks the configured
 * faults against the frame and data report counters.
 */
#include "sim/hid_device_models.h"

#include <algorithm>
#include <utility>

#include "protocol/frames.h"

namespace tarvik::sim {

namespace {

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::array<std::uint8_t, 2> toBigEndian16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

// The payload length each host command carries; a frame that says otherwise is not understood.
std::optional<std::size_t> hostPayloadLength(std::uint8_t code) {
    switch (code) {
    case command::Handshake:
        return 2;
    case command::BeginSegment:
        return 4;
    case command::EndOfData:
        return 0;
    case command::Complete:
        return 1;
    default:
        return std::nullopt;
    }
}

}  // namespace

void HidApplicationModel::ReceiveOutputReport(std::uint8_t collection, std::span<const std::uint8_t> report) {
    // EnterBoot must be collection 2's report id, both sync bytes, the EnterBoot code and a zero
    // payload length; anything else, and a valid report when the config ignores EnterBoot, is only
    // counted. Accepting just sets the flag; the owner swaps in the boot loader.
    const bool enterBoot = collection == kUpgradeCollection && report.size() >= 5 &&
                           report[0] == kUpgradeCollection && report[1] == kHostSync && report[2] == kSync2 &&
                           report[3] == command::EnterBoot && report[4] == 0;
    if (!enterBoot || config.ignoresEnterBoot) {
        ++ignored;
        return;
    }
    isLeaving = true;
}

HidBootloaderModel::HidBootloaderModel(HidBootloaderConfig configIn)
    : config(std::move(configIn)), addresses(config.addressHigh) {
    // At least one byte, so that subspan(1) in answer() stays valid when inputReportLength is 0.
    reportOut.resize(std::max<std::size_t>(config.inputReportLength, 1));
}

HidCollectionInfo HidBootloaderModel::collection() const {
    return HidCollectionInfo{0, 0, config.inputReportLength, config.outputReportLength, 0};
}

void HidBootloaderModel::SetTransmit(Transmit transmitIn) {
    transmit = std::move(transmitIn);
}

// Clears the session and the unplugged state; flash, counters and the transmit callback stay.
void HidBootloaderModel::PowerCycle() {
    isUnplugged = false;
    completion.reset();
    segmentRemaining = 0;
    sum = 0;
    addresses.reset(config.addressHigh);
}

void HidBootloaderModel::ReceiveOutputReport(std::span<const std::uint8_t> report) {
    if (isUnplugged) {
        return;
    }
    // The length must match exactly and the report id must be 0; a 64-byte report where 65 are
    // expected only counts as bad.
    if (report.size() != config.outputReportLength || report.empty() || report[0] != 0) {
        ++count.badReports;
        return;
    }
    const auto payload = report.subspan(1);
    // While a segment is open every report is image data, whatever its first bytes look like.
    if (segmentRemaining > 0) {
        onData(payload);
        return;
    }
    if (payload.size() >= kHidFrameOverhead && payload[0] == kHostSync && payload[1] == kSync2) {
        onFrame(payload);
        return;
    }
    ++count.strayReports;
}

void HidBootloaderModel::onData(std::span<const std::uint8_t> payload) {
    // The counter is incremented first, so reports are numbered from 1 and a setting of 0 never
    // matches.
    const std::uint32_t number = ++count.dataReports;
    if (number == config.faults.failDataReport) {
        // Closes the segment so the following reports are read as frames again, and refuses with a
        // BeginSegment answer carrying status 0.
        segmentRemaining = 0;
        const std::uint8_t status = 0;
        answer(command::BeginSegment, std::span(&status, 1));
        return;
    }
    // The host sums every byte it sends, also those past the segment's end in its last report.
    for (std::uint8_t byte : payload) {
        sum = static_cast<std::uint16_t>(sum + byte);
    }
    // With a 100-byte segment and 64-byte payloads, the first report stores 64 and the second
    // stores 36; its last 28 bytes are only summed.
    const auto stored = std::min<std::uint32_t>(segmentRemaining, static_cast<std::uint32_t>(payload.size()));
    memory.write(segmentAddress, payload.first(stored));
    segmentAddress += stored;
    segmentRemaining -= stored;
    if (number == config.faults.unplugAfterDataReport) {
        // The report just taken is stored; every later report is dropped at the top of
        // ReceiveOutputReport.
        isUnplugged = true;
    }
}

void HidBootloaderModel::onFrame(std::span<const std::uint8_t> frame) {
    const std::uint32_t number = ++count.frames;
    // A silent frame has still taken a number, so set entries count every frame received.
    if (config.faults.silentFrames.contains(number)) {
        return;
    }
    const std::uint8_t code = frame[2];
    const auto expected = hostPayloadLength(code);
    // The length byte must equal the command's fixed length and the report must hold it; a
    // Handshake claiming 3 bytes is ignored.
    if (!expected || frame[3] != *expected || frame.size() < kHidFrameOverhead + *expected) {
        ++count.ignoredFrames;
        return;
    }
    const auto payload = frame.subspan(kHidFrameOverhead, *expected);
    switch (code) {
    case command::Handshake: {
        ++count.handshakes;
        // A new session: the sum and the address window start afresh.
        sum = 0;
        completion.reset();
        addresses.reset(config.addressHigh);
        std::uint16_t reply = handshakeAnswer(bigEndian16(payload), config.key);
        if (config.faults.wrongHandshakeAnswer) {
            reply = static_cast<std::uint16_t>(reply + 1);
        }
        answer(command::Handshake, toBigEndian16(reply));
        return;
    }
    case command::BeginSegment: {
        // Numbered over accepted and refused attempts, so refusedSegments {1} refuses the first
        // try and accepts its retry as segment 2.
        const std::uint32_t segmentNumber = count.segments + count.segmentsRefused + 1;
        std::uint8_t status = 1;
        if (config.faults.refusedSegments.contains(segmentNumber)) {
            ++count.segmentsRefused;
            status = 0;
        } else {
            ++count.segments;
            // With addressHigh 1, low 0x8000 lands at 0x18000; a 0x100-byte segment advances the
            // tracker to 0x18100, so a following low 0x0000 lands at 0x20000.
            segmentAddress = addresses.place(bigEndian16(payload));
            segmentRemaining = bigEndian16(payload.subspan(2));
            addresses.advance(segmentAddress + segmentRemaining);
        }
        answer(command::BeginSegment, std::span(&status, 1));
        return;
    }
    case command::EndOfData: {
        // The sum of every data byte since the handshake, padding past a segment's end included.
        std::uint16_t reported = sum;
        if (config.faults.wrongSum) {
            reported = static_cast<std::uint16_t>(reported + 1);
        }
        answer(command::EndOfData, toBigEndian16(reported));
        return;
    }
    case command::Complete:
        ++count.completes;
        completion = payload[0];
        answer(command::Complete, {});
        return;
    default:
        return;
    }
}

void HidBootloaderModel::answer(std::uint8_t code, std::span<const std::uint8_t> payload) {
    // Zeroed so the report id stays 0 and bytes past the answer are 0.
    std::fill(reportOut.begin(), reportOut.end(), std::uint8_t{0});
    const std::array<std::uint8_t, kHidFrameOverhead> head{kDeviceSync, kSync2, code,
                                                           static_cast<std::uint8_t>(payload.size())};
    // An input report too short for the answer carries what fits, as a device with a small report
    // would; the host must not read past it.
    auto out = std::span(reportOut).subspan(1);
    const std::size_t headBytes = std::min(out.size(), head.size());
    std::copy_n(head.begin(), headBytes, out.begin());
    out = out.subspan(headBytes);
    std::copy_n(payload.begin(), std::min(out.size(), payload.size()), out.begin());
    // A device with a zero input report length sends nothing.
    if (transmit && config.inputReportLength > 0) {
        transmit(reportOut);
    }
}

}  // namespace tarvik::sim
