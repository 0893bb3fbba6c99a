/*
 * Produces the one-line JSON object the upgrade log keeps for each upgrade, along with the package
 * digest and the UTC timestamps it contains. sha256Hex uses libsodium's SHA-256 and hex encoder.
 * isoUtc splits a time point into a calendar date and a time of day. upgradeRecordJson quotes the
 * free text through text::jsonQuoted and writes the other fields as numbers or fixed words.
 */
#include "upgrade_record.h"

#include <sodium.h>

#include <cstdio>

#include "base/text.h"

namespace tarvik::flash {

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    // The buffer holds 64 digits plus the terminator; sodium_bin2hex returns a pointer into hex,
    // which is copied into the returned string before hex goes out of scope.
    return sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
}

std::string isoUtc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    // Flooring, rather than truncating, keeps the time of day between 0 and 24 h for times before
    // 1970.
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    // The milliseconds since midnight, so subseconds() gives the three digits after the point.
    const hh_mm_ss clock(ms - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string upgradeRecordJson(const UpgradeRecord& record) {
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(record.end - record.start);
    char seconds[32];
    // Example: a 12345 ms upgrade is written as "12.345".
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(duration.count()) / 1000.0);
    std::string out = "{\"schema\":" + std::to_string(kRecordSchema) + ",\"id\":" + text::jsonQuoted(record.id) +
                      ",\"station\":" + text::jsonQuoted(record.station) + ",\"start\":\"" + isoUtc(record.start) +
                      "\",\"end\":\"" + isoUtc(record.end) + "\",\"seconds\":" + seconds +
                      ",\"package\":" + text::jsonQuoted(record.packageName) +
                      ",\"sha256\":\"" + record.packageSha256 + "\",\"imageSize\":" + std::to_string(record.imageSize) +
                      ",\"checksum\":" + std::to_string(record.imageChecksum) + ",\"link\":\"" +
                      (record.hidLink ? "hid" : "serial") +
                      "\",\"location\":" + text::jsonQuoted(record.device.location) +
                      ",\"serialNumber\":" + text::jsonQuoted(record.device.serialNumber) +
                      ",\"node\":" + text::jsonQuoted(record.device.node) + ",\"result\":\"" + record.result + "\"";
    // A run with no value writes JSON null rather than leaving the field out, so every record has
    // the same fields.
    out += ",\"value\":" + (record.value ? std::to_string(*record.value) : std::string("null"));
    out += ",\"reason\":" + text::jsonQuoted(record.reason) + ",\"bytesWritten\":" + std::to_string(record.bytesWritten);
    if (record.simulated) {
        out += ",\"simulated\":true";
    }
    out += '}';
    return out;
}

}  // namespace tarvik::flash
