#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "platform/web/binding/source.hpp"

namespace kelpo::web::testing {

// Serves a body in reads of at most chunk bytes and counts what it served. When failAt is
// set, the read that would pass that offset fails as a broken connection does.
class StringSource final : public BodySource {
public:
    explicit StringSource(std::string data, std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                          std::size_t failAt = std::numeric_limits<std::size_t>::max())
        : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}

    sys::Result<std::size_t> read(char* buf, std::size_t n) override {
        const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
        if (pos_ + k > failAt_ || (k == 0 && pos_ >= failAt_)) {
            return sys::Error{"read body: connection reset by peer", 104};
        }
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

    [[nodiscard]] std::size_t served() const { return pos_; }

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
};

// Serves a body made on demand, so that a test can send far more than it could hold.
// next(piece) sets the next piece and gives false when the body ends.
class GeneratedSource final : public BodySource {
public:
    explicit GeneratedSource(std::function<bool(std::string&)> next) : next_(std::move(next)) {}

    sys::Result<std::size_t> read(char* buf, std::size_t n) override {
        while (pos_ == piece_.size()) {
            piece_.clear();
            pos_ = 0;
            if (ended_ || !next_(piece_)) {
                ended_ = true;
                return std::size_t{0};
            }
        }
        const std::size_t k = std::min(n, piece_.size() - pos_);
        std::memcpy(buf, piece_.data() + pos_, k);
        pos_ += k;
        served_ += k;
        return k;
    }

    [[nodiscard]] std::size_t served() const { return served_; }

private:
    std::function<bool(std::string&)> next_;
    std::string piece_;
    std::size_t pos_ = 0;
    std::size_t served_ = 0;
    bool ended_ = false;
};

}  // namespace kelpo::web::testing
