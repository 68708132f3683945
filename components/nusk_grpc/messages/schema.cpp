/*
 * Reads a fragment's size and count from its optional property, turning absence into an error that
 * names the fragment's path.
 */
#include "components/nusk_grpc/messages/schema.hpp"

namespace nusk::grpc {

Result<uint64_t> FragMeta::property_size() const {
  if (!property) return make_error("fragment " + frag_path + " has no property");
  return property->size;
}

Result<uint64_t> FragMeta::property_count() const {
  if (!property) return make_error("fragment " + frag_path + " has no property");
  return property->count;
}

}  // namespace nusk::grpc
