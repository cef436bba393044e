// Bytes from the BLE controller: an HCI event packet, its command-complete and
// command-status forms, LE advertising reports, their advertising data, and the report
// assembler that pairs reports with scan responses. The input is a sequence of packets,
// each led by a one-byte length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.hpp"
#include "platform/ble/advertisement.hpp"
#include "platform/ble/packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelpo::ble;
    ReportAssembler assembler;
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
        const auto packet = in.subspan(1, n);
        in = in.subspan(1 + n);

        // Advertising data alone, as the name lookup sees it.
        static_cast<void>(hci::localName(packet));

        const auto event = hci::parseEvent(packet);
        if (!event) continue;
        kelpo::fuzz::check(event->params.size() + 3 == packet.size(), "hci: event length");
        static_cast<void>(hci::parseCommandComplete(event->params));
        static_cast<void>(hci::parseCommandStatus(event->params));
        if (event->code != hci::kEvtLeMeta) continue;
        auto reports = hci::parseAdvertisingReports(event->params);
        if (!reports) continue;
        for (auto& report : *reports) {
            kelpo::fuzz::check(report.data.size() <= hci::kMaxAdvertisingData, "hci: report data too long");
            kelpo::fuzz::check(hci::addressText(report.address).size() == 17, "hci: address text length");
            if (auto delivery = assembler.feed(std::move(report))) {
                kelpo::fuzz::check(delivery->peripheral.id().size() == 17, "hci: delivered address");
            }
        }
    }
    return 0;
}
