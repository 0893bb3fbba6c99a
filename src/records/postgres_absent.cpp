#include "records/store_engines.h"

namespace tarvik::records {

// Debian has no TLS library for mingw, so a PostgreSQL client here would send the records in the
// clear.
std::optional<std::string> postgresUrlProblem(const std::string&) {
    return "the Windows programs do not send records to PostgreSQL: keep the log (--log) on the station and "
           "send it from a Linux machine that reads it with \"tarvik-line push --db postgresql://...\"";
}

std::unique_ptr<Store> openPostgresStore(const std::string& url, const StoreOptions&, std::string& error) {
    error = *postgresUrlProblem(url);
    return nullptr;
}

}  // namespace tarvik::records
