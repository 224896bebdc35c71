// The store in a PostgreSQL database, shared by several service instances.
#pragma once

#include <memory>
#include <string>

#include "server/store/store.h"

namespace server {

// Opens the PostgreSQL database that url names ("postgresql://…").
core::base::Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url);

}  // namespace server
