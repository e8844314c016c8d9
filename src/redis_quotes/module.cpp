// The Redis quote store of paper-trading runs: `RedisQuotes` and its client class `Redis`.
#include <pybind11/pybind11.h>

#include "json_records.hpp"
#include "orbisto/module.hpp"
#include "quote_store.hpp"
#include "resend_client.hpp"

namespace py = pybind11;

ORBISTO_MODULE(redis_quotes, m) {
  redis_quotes::init_json_records();
  redis_quotes::define_resend_client(m);
  redis_quotes::define_quote_store(m);
}
