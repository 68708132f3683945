#pragma once
// Input checks of the table and index descriptions of a new full-text index.

#include "components/nusk_grpc/messages/schema.hpp"
#include "platform/base/error.hpp"

namespace nusk::grpc {

// The table must be clustered and have a primary key of integer columns, or of
// text columns that do not hold binary strings.
Status validate(const TableInfo& table);
// The index must have columns, all of them text columns without the binary flag.
Status validate(const IndexInfo& index);

}  // namespace nusk::grpc
