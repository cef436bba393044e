#include "platform/web/binding/json_decoder.hpp"

#include <gtest/gtest.h>

namespace kelpo::web {
namespace {
TEST(Json, Smoke) {
    std::string out;
    EXPECT_TRUE(decodeJson(R"({"sn":"77"})", FieldSpec{"SN", "sn"}, out).ok());
    EXPECT_EQ(out, "77");
}
}  // namespace
}  // namespace kelpo::web
