#pragma once
// The stored document of a shard manifest (the `manifest` column of a shard
// row): one compact JSON object
//   {"fragments":[{"f":<fragment>,"c":[shard_id,seq],"p":1.0},...],"first_l0":N,"first_l1":N}
// The reader also takes the positional array forms, keys in any order and
// unknown keys; it refuses missing or repeated keys and values of another kind.

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/common/shard/manifest.hpp"

namespace nusk::common::shard {

std::string write_manifest_document(const ShardManifest& m);
void append_manifest_document(std::string& out, const ShardManifest& m);

// Indices that break first_l1 <= first_l0 <= size are clamped into it, so the
// fragments of such a row stay in the shard.
Result<ShardManifest> read_manifest_document(std::string_view text);

}  // namespace nusk::common::shard
