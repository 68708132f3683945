#pragma once
// Every protobuf message of the meta, worker and reader services.

#include "components/nusk_grpc/messages/meta.hpp"    // IWYU pragma: export
#include "components/nusk_grpc/messages/reader.hpp"  // IWYU pragma: export
#include "components/nusk_grpc/messages/schema.hpp"  // IWYU pragma: export
#include "components/nusk_grpc/messages/worker.hpp"  // IWYU pragma: export
