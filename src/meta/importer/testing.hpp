/*
 * Builds a new store or config on every call, so tests share nothing through these helpers except
 * a clock they pass in themselves.
 */
#pragma once
// Shared bits of the import tests: an in-memory store and the configuration.

#include <memory>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/store/mem_store.hpp"

namespace nusk::meta::importer::testing {

// The default argument is evaluated per call, so stores built without one get separate clocks.
inline std::shared_ptr<store::MemMetaStore> mem_store(rt::TimeRef time = std::make_shared<rt::ManualTime>()) {
  return std::make_shared<store::MemMetaStore>(
      std::make_shared<service_discovery::election::FakeLeadership>(), std::move(time));
}

// Sets S3 fields only; the rest stay as default construction leaves them.
inline config::MetaServiceConfig config(std::string prefix = "pre") {
  config::MetaServiceConfig c;
  c.s3.bucket = "bkt";
  c.s3.prefix = std::move(prefix);
  c.s3.access_key = "AK";
  c.s3.secret_key = "SK";
  c.s3.endpoint = "http://minio:9000";
  return c;
}

}  // namespace nusk::meta::importer::testing
