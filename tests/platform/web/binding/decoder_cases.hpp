#pragma once

// What the body decoders' table tests share: the field asked for, the case record and one
// parameterised fixture that runs a decoder of a whole body over a case.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web::decoder_cases {

inline const FieldSpec kSN{"SN", "sn"};
// out keeps this when the decoder does not write it.
inline const std::string kUntouched = "<untouched>";

struct Case {
    const char* label;
    std::string body;
    bool ok;
    std::optional<std::string> field;  // nullopt: out left as it was
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

using Decoder = sys::Status (*)(std::string_view, const FieldSpec&, std::string&);

template <Decoder Decode>
class DecoderCases : public ::testing::TestWithParam<Case> {
protected:
    // Decodes the case's body and checks the outcome and the field; returns the field.
    std::string expectBinds() const {
        const Case& c = GetParam();
        std::string out = kUntouched;
        const sys::Status st = Decode(c.body, kSN, out);
        EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message);
        EXPECT_EQ(out, c.field.value_or(kUntouched));
        return out;
    }
};

}  // namespace kelpo::web::decoder_cases
