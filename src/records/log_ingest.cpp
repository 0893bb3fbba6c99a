/*
 * Stores a log file's new complete lines as records. LineReader reads the file in chunks and hands
 * out each newline-ended line with its byte offset. ingestLogFile names the file by its first
 * line, asks the store for that file's cursor and skips lines that start before it. It parses the
 * remaining lines into records or rejects and commits them in batches, together with the new
 * cursor. A last line without a newline is left for a later run.
 */
#include "records/log_ingest.h"

#include <array>
#include <optional>

#include "base/regular_file.h"
#include "records/record_id.h"

namespace tarvik::records {
namespace {

// The log's complete lines, one after the other, with their offsets.
class LineReader {
public:
    explicit LineReader(files::RegularFile& fileIn) : file(fileIn) {}

    // The next complete line (without its newline) or nothing at the end; `failed` on a read error.
    std::optional<std::string_view> next(std::uint64_t& offset) {
        // Returns views into `buffer`, which are valid only until the next call, because that call
        // may erase or grow it. `offset` is the line's first byte in the file: the bytes already
        // dropped from the buffer plus the line's position in it.
        for (;;) {
            const auto newline = buffer.find('\n', used);
            if (newline != std::string::npos) {
                offset = consumed + used;
                const std::string_view line(buffer.data() + used, newline - used);
                used = newline + 1;
                return line;
            }
            if (ended) {
                return std::nullopt;
            }
            // Drops the lines already handed out before reading more, so the buffer holds only the
            // unfinished tail plus the new data.
            buffer.erase(0, used);
            consumed += used;
            used = 0;
            std::array<std::uint8_t, 1 << 20> chunk{};
            const auto count = file.read(chunk);
            // An empty result counts as a read error and a count of zero as the end. Either way no
            // complete line is left in the buffer, so the next pass returns nothing.
            if (!count) {
                failed = true;
                ended = true;
            } else if (*count == 0) {
                ended = true;
            } else {
                buffer.append(reinterpret_cast<const char*>(chunk.data()), *count);
            }
        }
    }

    // Bytes up to the end of the last line returned; unfinished() counts the bytes after it.
    std::uint64_t position() const { return consumed + used; }
    std::size_t unfinished() const { return buffer.size() - used; }
    bool failed = false;

private:
    files::RegularFile& file;
    std::string buffer;
    std::size_t used = 0;
    std::uint64_t consumed = 0;
    bool ended = false;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

bool ingestLogFile(Store& store, const std::filesystem::path& path, std::string_view station, IngestCounts& counts,
                   std::string& error) {
    counts = {};
    files::RegularFile file;
    std::string systemText;
    const files::FileResult opened = file.open(path, files::FileAccess::Read, &systemText);
    if (opened != files::FileResult::Ok) {
        error = systemText.empty() ? files::describe(opened) : systemText;
        return false;
    }
    LineReader reader(file);
    std::uint64_t offset = 0;
    const auto first = reader.next(offset);
    // A file with no complete line stores nothing and counts all its bytes as unfinished; only a
    // read error makes that a failure.
    if (!first) {
        counts.unfinished = reader.unfinished();
        if (reader.failed) {
            error = "cannot read the file";
        }
        return !reader.failed;
    }
    IngestBatch batch;
    const auto firstRecord = parseRecordLine(*first, station, nullptr);
    // The file's id is the id in its first record, or a hash of the first line when that line is
    // no record, so the same file maps to the same cursor on each run.
    batch.fileId = firstRecord ? firstRecord->id : legacyRecordId(*first);
    const auto cursor = store.cursor(batch.fileId, error);
    if (!cursor) {
        return false;
    }
    std::size_t lines = 0;
    const auto take = [&](std::string_view line, std::uint64_t at) {
        // Lines starting before the cursor were taken by an earlier run. Blank lines are neither
        // stored nor rejected, and they do not count toward a batch.
        if (at < *cursor || blank(line)) {
            return;
        }
        std::string problem;
        if (auto record = parseRecordLine(line, station, &problem)) {
            batch.records.push_back(std::move(*record));
            ++counts.records;
        } else {
            batch.rejects.push_back({at, std::string(line), problem});
            ++counts.rejected;
        }
        ++lines;
    };
    const auto commit = [&] {
        // The max keeps the stored cursor from moving back.
        batch.readTo = std::max<std::uint64_t>(reader.position(), *cursor);
        if (!store.ingest(batch, error)) {
            return false;
        }
        counts.readTo = batch.readTo;
        batch.records.clear();
        batch.rejects.clear();
        lines = 0;
        return true;
    };
    take(*first, offset);
    while (const auto line = reader.next(offset)) {
        take(*line, offset);
        // A batch is committed after kIngestBatchLines taken lines; when a commit fails, the
        // batches committed before it stay.
        if (lines >= kIngestBatchLines && !commit()) {
            return false;
        }
    }
    if (reader.failed) {
        error = "cannot read the file";
        return false;
    }
    counts.unfinished = reader.unfinished();
    // The last commit runs even with an empty batch, so the cursor still moves past lines that
    // were all skipped or blank.
    return commit();
}

}  // namespace tarvik::records
