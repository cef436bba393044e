#pragma once

// Shared bits of the fuzz targets: a body source over the input that hands it out in
// uneven pieces (decoders must not depend on how the network splits a body), and a check
// that aborts with a message so libFuzzer keeps the input.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/web/binding/source.hpp"

namespace kelpo::fuzz {

class ChoppedBody final : public web::BodySource {
public:
    ChoppedBody(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step == 0 ? 1 : step) {}
    sys::Result<std::size_t> read(char* buf, std::size_t n) override {
        const std::size_t k = std::min({n, step_, bytes_.size() - pos_});
        std::memcpy(buf, bytes_.data() + pos_, k);
        pos_ += k;
        step_ = step_ * 7 % 4093 + 1;  // vary the piece size as reads go on
        return k;
    }

private:
    std::string_view bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

}  // namespace kelpo::fuzz
