#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/store.h"

namespace tarvik::records {

struct IngestCounts {
    std::size_t records = 0;   // lines read as records now (stored, or there already)
    std::size_t rejected = 0;  // lines kept aside as no record
    std::uint64_t readTo = 0;  // the file's cursor after this read
    std::size_t unfinished = 0;  // bytes of a last line without its newline: not read yet
};

// Lines stored per transaction: large enough that a commit's fsync costs little per record,
// small enough that a cut connection redoes little.
inline constexpr std::size_t kIngestBatchLines = 5000;

// Reads the complete lines of the log at `path` that the store has not had yet into the store,
// moving the file's cursor with them. `station` names the records of version 1. False on a
// file or database error (`error` says which); what was committed before it stays.
bool ingestLogFile(Store& store, const std::filesystem::path& path, std::string_view station, IngestCounts& counts,
                   std::string& error);

}  // namespace tarvik::records
