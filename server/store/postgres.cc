#include "server/store/postgres.h"

namespace server {

core::base::Result<std::unique_ptr<Store>> OpenPostgres(const std::string&) {
  return core::base::Error{"PostgreSQL-i andmebaasi tugi puudub selles kaalukoda-server'i versioonis; kasuta --db abil SQLite'i faili"};
}

}  // namespace server
