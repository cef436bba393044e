#pragma once

// HCI packets as they travel on a user or raw channel socket: one packet per read or write,
// led by its packet type byte. Parsers take bytes from the controller, check every length
// against what is there and never throw; a malformed packet gives nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelpo::ble::hci {

inline constexpr std::uint8_t kCommandPacket = 0x01;
inline constexpr std::uint8_t kEventPacket = 0x04;

inline constexpr std::uint8_t kEvtCommandComplete = 0x0E;
inline constexpr std::uint8_t kEvtCommandStatus = 0x0F;
inline constexpr std::uint8_t kEvtLeMeta = 0x3E;
inline constexpr std::uint8_t kLeAdvertisingReport = 0x02;

inline constexpr std::uint16_t kOpSetEventMask = 0x0C01;
inline constexpr std::uint16_t kOpReset = 0x0C03;
inline constexpr std::uint16_t kOpLeSetEventMask = 0x2001;
inline constexpr std::uint16_t kOpLeSetScanParameters = 0x200B;
inline constexpr std::uint16_t kOpLeSetScanEnable = 0x200C;

// Advertising report event types.
inline constexpr std::uint8_t kAdvInd = 0;         // connectable undirected
inline constexpr std::uint8_t kAdvDirectInd = 1;   // connectable directed
inline constexpr std::uint8_t kAdvScanInd = 2;     // scannable undirected
inline constexpr std::uint8_t kAdvNonconnInd = 3;  // non-connectable undirected
inline constexpr std::uint8_t kScanRsp = 4;        // scan response

// AD types of a local name.
inline constexpr std::uint8_t kAdShortenedLocalName = 0x08;
inline constexpr std::uint8_t kAdCompleteLocalName = 0x09;

// Largest advertising or scan response data of one legacy report.
inline constexpr std::size_t kMaxAdvertisingData = 31;

using Address = std::array<std::uint8_t, 6>;  // least significant octet first, as on the wire

// 0x01, opcode (little endian), parameter length, parameters. More than 255 parameter
// bytes cannot be framed; they are cut to 255.
std::vector<std::uint8_t> encodeCommand(std::uint16_t opcode, std::span<const std::uint8_t> params);

struct Event {
    std::uint8_t code = 0;
    std::span<const std::uint8_t> params;
};
// An event packet whose length byte matches the bytes that follow it.
std::optional<Event> parseEvent(std::span<const std::uint8_t> packet);

struct CommandComplete {
    std::uint8_t numPackets = 0;
    std::uint16_t opcode = 0;
    std::span<const std::uint8_t> returnParams;
};
std::optional<CommandComplete> parseCommandComplete(std::span<const std::uint8_t> params);

struct CommandStatus {
    std::uint8_t status = 0;
    std::uint8_t numPackets = 0;
    std::uint16_t opcode = 0;
};
std::optional<CommandStatus> parseCommandStatus(std::span<const std::uint8_t> params);

struct AdvertisingReport {
    std::uint8_t eventType = 0;
    std::uint8_t addressType = 0;
    Address address{};
    std::vector<std::uint8_t> data;
    std::int8_t rssi = 0;
};

// The reports of an LE Meta event's parameters when it is an LE Advertising Report, one
// report after the other as controllers send them. Nothing when the event is another
// subevent or any report does not fit.
std::optional<std::vector<AdvertisingReport>> parseAdvertisingReports(std::span<const std::uint8_t> leMetaParams);

// "C2:B6:48:17:48:A8" for the wire octets A8 48 17 48 B6 C2.
std::string addressText(const Address& address);

// The text of the last Shortened or Complete Local Name structure in advertising data,
// or nothing when there is none. Parsing stops at a zero length (the padding that ends the
// significant part) and at a structure that runs past the end.
std::optional<std::string> localName(std::span<const std::uint8_t> data);

}  // namespace kelpo::ble::hci
