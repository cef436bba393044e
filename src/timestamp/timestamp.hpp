#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/sys/error.hpp"

namespace kelpo::timestamp {

// Where a Timestamp is shown: UTC, the C library's local zone (TZ), or a fixed offset.
// UTC and Local stay distinct even where the local offset is 0.
class Zone {
public:
    enum class Kind : std::uint8_t {
        Utc,
        Local,
        Fixed
    };

    Zone() = default;  // UTC
    static Zone utc() { return Zone{}; }
    static Zone local() { return Zone(Kind::Local, 0, {}); }
    // offsetSeconds east of UTC; an empty name is shown as the offset ("+0130").
    static Zone fixed(std::int32_t offsetSeconds, std::string name) {
        return Zone(Kind::Fixed, offsetSeconds, std::move(name));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::int32_t offset() const noexcept { return offset_; }    // Fixed only
    [[nodiscard]] const std::string& name() const noexcept { return name_; }  // Fixed only

    bool operator==(const Zone&) const = default;

private:
    Zone(Kind kind, std::int32_t offset, std::string name) : kind_(kind), offset_(offset), name_(std::move(name)) {}

    Kind kind_ = Kind::Utc;
    std::int32_t offset_ = 0;
    std::string name_;
};

struct XmlAttribute {
    std::string name;
    std::string value;
    bool operator==(const XmlAttribute&) const = default;
};

// The start tag an XML encoder chose for a value, or the one a decoder met.
struct XmlStart {
    std::string name;
    std::vector<XmlAttribute> attributes;
    bool operator==(const XmlStart&) const = default;
};

// The start tag of an existing element (name and attributes, in document order).
XmlStart xmlStartOf(pugi::xml_node element);

// What a BSON encoder stores for a Timestamp: a UTC datetime element.
struct BsonDateTime {
    static constexpr std::uint8_t kType = 0x09;
    std::uint8_t type = kType;
    std::int64_t millis = 0;  // since 1970-01-01 00:00:00 UTC

    // The element's value bytes as they go on the wire: int64, little-endian.
    [[nodiscard]] std::array<std::uint8_t, 8> valueBytes() const;
    bool operator==(const BsonDateTime&) const = default;
};

inline constexpr std::uint8_t kBsonNull = 0x0A;
inline constexpr std::size_t kBinarySize = 15;

// A point in time: whole seconds since 0001-01-01 00:00:00 UTC (proleptic Gregorian) plus
// nanoseconds, a zone, and, for values made by Now(), a monotonic reading.
// The default value (instant 0, UTC) stands for the Unix epoch in every encoding.
// Readers change the value only when they succeed.
class Timestamp {
public:
    static constexpr std::int64_t kUnixToInternal = 62135596800;  // 1970-01-01 after 0001-01-01

    Timestamp() = default;

    // secondsSinceYear1 is the internal instant; nanos in 0..999999999 (carried otherwise).
    static Timestamp fromInstant(std::int64_t secondsSinceYear1, std::int64_t nanos, Zone zone);
    // Unix seconds; nanos in 0..999999999 (carried otherwise).
    static Timestamp fromUnix(std::int64_t unixSeconds, std::int64_t nanos, Zone zone);

    // The current time in the local zone, with a monotonic reading.
    static Timestamp Now();

    [[nodiscard]] std::int64_t seconds() const noexcept { return seconds_; }  // since year 1
    [[nodiscard]] std::int32_t nanoseconds() const noexcept { return nanos_; }
    [[nodiscard]] const Zone& zone() const noexcept { return zone_; }
    // Nanoseconds since process start, present only on values made by Now().
    [[nodiscard]] std::optional<std::int64_t> monotonic() const noexcept { return mono_; }
    [[nodiscard]] Timestamp withMonotonic(std::optional<std::int64_t> reading) const;
    // Zero means instant zero, whatever the zone.
    [[nodiscard]] bool isZero() const noexcept { return seconds_ == 0 && nanos_ == 0; }
    // Seconds east of UTC of this value's zone at its instant.
    [[nodiscard]] std::int32_t offsetSeconds() const;

    // The time this value stands for: the value itself, or the epoch in the local zone when zero.
    [[nodiscard]] Timestamp Time() const;
    // Whole seconds since the Unix epoch, rounded toward negative infinity.
    [[nodiscard]] std::int64_t Unix() const;
    // Milliseconds since the Unix epoch, truncated toward zero; saturates at the int64 limits.
    [[nodiscard]] std::int64_t ToMili() const;
    // "2001-09-09 03:46:40.5 +0200 CEST", plus " m=+0.001234567" with a monotonic reading.
    [[nodiscard]] std::string String() const;

    // Unix() as a bare JSON number. Never fails.
    [[nodiscard]] std::string MarshalJSON() const;
    // One JSON integer: up to 10 bytes counts seconds, 11 or more milliseconds. Result in UTC.
    sys::Status UnmarshalJSON(std::string_view text);

    // Appends to parent an element named and attributed as start, holding Unix() as text.
    sys::Status MarshalXML(pugi::xml_node parent, const XmlStart& start) const;
    // Reads element's character content as whole seconds since the epoch, in the local zone.
    // Counts beyond the last instant a value holds (292277024627-12-06 15:30:07 UTC) fail.
    sys::Status UnmarshalXML(pugi::xml_node element, const XmlStart& start);

    // The epoch-millisecond datetime a BSON encoder stores (floor of Time() to the millisecond).
    [[nodiscard]] BsonDateTime GetBSON() const;
    // type 0x09 with 8 little-endian bytes of milliseconds (UTC), or 0x0A with none (zero value).
    sys::Status SetBSON(std::uint8_t type, std::span<const std::uint8_t> value);

    // Version 1, seconds since year 1, nanoseconds, offset minutes (-1 for UTC), big-endian.
    [[nodiscard]] sys::Result<std::array<std::uint8_t, kBinarySize>> EncodeBinary() const;
    sys::Status DecodeBinary(std::span<const std::uint8_t> bytes);

    bool operator==(const Timestamp&) const = default;

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
    Zone zone_;
    std::optional<std::int64_t> mono_;
};

}  // namespace kelpo::timestamp
