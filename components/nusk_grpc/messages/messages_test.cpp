#include "components/nusk_grpc/messages/messages.hpp"

#include <gtest/gtest.h>

namespace nusk::grpc {
namespace {

TEST(Messages, Compile) { EXPECT_EQ(proto::encoded_len(AppendFragMetaResponse{}), 0u); }

}  // namespace
}  // namespace nusk::grpc
