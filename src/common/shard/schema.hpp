#pragma once
// The schema records the shard model works on.

#include "components/nusk_grpc/messages/messages.hpp"

namespace nusk::common::shard {
using nusk::grpc::FragMeta;
using nusk::grpc::FragProperty;
using nusk::grpc::IndexSegment;
}  // namespace nusk::common::shard
