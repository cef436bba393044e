/*
 * Frames commands as byte vectors and reads controller packets back, with every parser checking
 * lengths before indexing and answering nothing on a short or inconsistent packet. An event is
 * split by parseEvent, and its params go to the command complete, command status or advertising
 * report parser by event code. Event, CommandComplete and the report parser work on spans into the
 * caller's buffer, so the spans stay valid only while that buffer does. localName walks the AD
 * structures of a report's data, and addressText prints an address most significant octet first.
 */
#include "platform/ble/packets.hpp"

#include <cstdio>

namespace kelpo::ble::hci {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Little endian: bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::vector<std::uint8_t> encodeCommand(std::uint16_t opcode, std::span<const std::uint8_t> params) {
    // Parameters beyond 255 bytes are dropped so the length fits its single byte.
    const std::size_t length = params.size() < 255 ? params.size() : 255;
    std::vector<std::uint8_t> packet;
    packet.reserve(4 + length);
    packet.push_back(kCommandPacket);
    packet.push_back(static_cast<std::uint8_t>(opcode & 0xFF));
    packet.push_back(static_cast<std::uint8_t>(opcode >> 8));
    packet.push_back(static_cast<std::uint8_t>(length));
    packet.insert(packet.end(), params.begin(), params.begin() + static_cast<std::ptrdiff_t>(length));
    return packet;
}

std::optional<Event> parseEvent(std::span<const std::uint8_t> packet) {
    // The length byte must equal exactly what follows; e.g. 04 0E 04 plus four bytes is a 7-byte
    // packet.
    if (packet.size() < 3 || packet[0] != kEventPacket || packet[2] != packet.size() - 3) {
        return std::nullopt;
    }
    return Event{packet[1], packet.subspan(3)};
}

std::optional<CommandComplete> parseCommandComplete(std::span<const std::uint8_t> params) {
    if (params.size() < 3) {
        return std::nullopt;
    }
    // Number of packets first, the opcode in bytes 1-2, and everything after as return parameters.
    return CommandComplete{params[0], le16(params, 1), params.subspan(3)};
}

std::optional<CommandStatus> parseCommandStatus(std::span<const std::uint8_t> params) {
    if (params.size() < 4) {
        return std::nullopt;
    }
    // Status comes first here, unlike command complete.
    return CommandStatus{params[0], params[1], le16(params, 2)};
}

std::optional<std::vector<AdvertisingReport>> parseAdvertisingReports(std::span<const std::uint8_t> p) {
    if (p.size() < 2 || p[0] != kLeAdvertisingReport) {
        return std::nullopt;
    }
    const std::size_t count = p[1];
    std::vector<AdvertisingReport> reports;
    reports.reserve(count);
    std::size_t at = 2;
    for (std::size_t i = 0; i < count; ++i) {
        // event type, address type, address, data length
        if (p.size() - at < 1 + 1 + 6 + 1) {
            return std::nullopt;
        }
        AdvertisingReport report;
        report.eventType = p[at];
        report.addressType = p[at + 1];
        for (std::size_t k = 0; k < 6; ++k) {
            report.address[k] = p[at + 2 + k];
        }
        const std::size_t length = p[at + 8];
        at += 9;
        // data, then the signal strength
        if (length > kMaxAdvertisingData || p.size() - at < length + 1) {
            return std::nullopt;
        }
        report.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at),
                           p.begin() + static_cast<std::ptrdiff_t>(at + length));
        // The strength is a signed byte: 0xC4 reads as -60.
        report.rssi = static_cast<std::int8_t>(p[at + length]);
        at += length + 1;
        reports.push_back(std::move(report));
    }
    return reports;
}

std::string addressText(const Address& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2],
                  address[1], address[0]);
    // 17 characters: six pairs and five colons, without the terminator snprintf wrote.
    return {text, 17};
}

std::optional<std::string> localName(std::span<const std::uint8_t> data) {
    std::optional<std::string> name;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t length = data[at];
        // A structure's length counts its type byte plus its data, so it needs that many bytes
        // after the length byte; since at < size the subtraction cannot wrap.
        if (length == 0 || data.size() - at - 1 < length) {
            break;
        }
        const std::uint8_t type = data[at + 1];
        if (type == kAdShortenedLocalName || type == kAdCompleteLocalName) {
            const auto* first = data.data() + at + 2;
            // length - 1 leaves out the type byte; a later name structure replaces an earlier one.
            name.emplace(reinterpret_cast<const char*>(first), length - 1);
        }
        at += 1 + length;
    }
    return name;
}

}  // namespace kelpo::ble::hci
