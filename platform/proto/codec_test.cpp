#include "platform/proto/codec.hpp"

#include <gtest/gtest.h>
