#pragma once

#include <memory>
#include <optional>
#include <string>

#include "records/store.h"

namespace tarvik::records {

std::unique_ptr<Store> openSqliteStore(const std::string& path, const StoreOptions& options, std::string& error);
std::unique_ptr<Store> openPostgresStore(const std::string& url, const StoreOptions& options, std::string& error);
// " VALUES ($1, $2), ($3, $4)" for two rows of two columns.
std::string valuesList(std::size_t columns, std::size_t rows);

// Why this PostgreSQL URL cannot be used, without connecting; empty when it can.
std::optional<std::string> postgresUrlProblem(const std::string& url);

}  // namespace tarvik::records
