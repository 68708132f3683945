#include "src/config/config.hpp"

namespace nusk::config {

Result<MetaServiceConfig> MetaServiceConfig::load(const std::string&) {
  return make_error("configuration loading is not built yet");
}

}  // namespace nusk::config
