#pragma once

// The few kernel interfaces of Bluetooth HCI sockets that this layer needs, written out
// here so that the build does not depend on any Bluetooth stack's headers, and the seam
// through which they are called so that the opening of an adapter can be tested with a
// fake kernel.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kelpo::ble {

inline constexpr int kAfBluetooth = 31;
inline constexpr int kBtProtoHci = 1;

// Channels of sockaddr_hci.
inline constexpr std::uint16_t kHciChannelRaw = 0;
inline constexpr std::uint16_t kHciChannelUser = 1;

// Socket option level and option of the raw channel's packet filter.
inline constexpr int kSolHci = 0;
inline constexpr int kHciFilter = 2;

// Adapters asked for in one device list request.
inline constexpr std::uint16_t kHciMaxDevices = 16;

namespace detail {
// The generic Linux ioctl number encoding (shared by ARM and x86).
constexpr unsigned long ioctlNumber(unsigned long dir, unsigned long type, unsigned long nr, unsigned long size) {
    return (dir << 30) | (size << 16) | (type << 8) | nr;
}
inline constexpr unsigned long kIocWrite = 1;
inline constexpr unsigned long kIocRead = 2;
}  // namespace detail

inline constexpr unsigned long kHciDevUp = detail::ioctlNumber(detail::kIocWrite, 'H', 201, sizeof(int));
inline constexpr unsigned long kHciDevDown = detail::ioctlNumber(detail::kIocWrite, 'H', 202, sizeof(int));
inline constexpr unsigned long kHciDevReset = detail::ioctlNumber(detail::kIocWrite, 'H', 203, sizeof(int));
inline constexpr unsigned long kHciGetDevList = detail::ioctlNumber(detail::kIocRead, 'H', 210, sizeof(int));
inline constexpr unsigned long kHciGetDevInfo = detail::ioctlNumber(detail::kIocRead, 'H', 211, sizeof(int));
static_assert(kHciDevUp == 0x400448C9UL && kHciGetDevList == 0x800448D2UL);

struct SockaddrHci {
    sa_family_t family = kAfBluetooth;
    std::uint16_t dev = 0;
    std::uint16_t channel = 0;
};
static_assert(sizeof(SockaddrHci) == 6);

struct HciDevReq {
    std::uint16_t devId = 0;
    std::uint32_t devOpt = 0;
};

struct HciDevListReq {
    std::uint16_t devNum = 0;
    HciDevReq devReq[kHciMaxDevices]{};
};
static_assert(sizeof(HciDevListReq) == 4 + 8 * kHciMaxDevices);

struct HciDevStats {
    std::uint32_t errRx, errTx, cmdTx, evtRx, aclTx, aclRx, scoTx, scoRx, byteRx, byteTx;
};

struct HciDevInfo {
    std::uint16_t devId = 0;
    char name[8]{};
    std::uint8_t bdaddr[6]{};
    std::uint32_t flags = 0;
    std::uint8_t type = 0;
    std::uint8_t features[8]{};
    std::uint32_t pktType = 0;
    std::uint32_t linkPolicy = 0;
    std::uint32_t linkMode = 0;
    std::uint16_t aclMtu = 0;
    std::uint16_t aclPkts = 0;
    std::uint16_t scoMtu = 0;
    std::uint16_t scoPkts = 0;
    HciDevStats stat{};
};
static_assert(sizeof(HciDevInfo) == 92);
static_assert(offsetof(HciDevInfo, flags) == 16 && offsetof(HciDevInfo, features) == 21);

// LMP feature byte 4, bit 6: the controller supports LE.
inline constexpr std::size_t kLeFeatureByte = 4;
inline constexpr std::uint8_t kLeFeatureBit = 0x40;

// The filter of a raw channel socket: packet types (bit per type) and event codes (bit per code).
struct HciFilter {
    std::uint32_t typeMask = 0;
    std::uint32_t eventMask[2]{};
    std::uint16_t opcode = 0;
};
static_assert(sizeof(HciFilter) == 16);

// The kernel calls of adapter opening. Every call gives 0 (socket: the new descriptor) on
// success and -errno on failure.
class HciKernel {
public:
    virtual ~HciKernel() = default;
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int getDeviceList(int fd, HciDevListReq& list) = 0;               // HCIGETDEVLIST
    virtual int getDeviceInfo(int fd, HciDevInfo& info) = 0;                  // HCIGETDEVINFO
    virtual int deviceControl(int fd, unsigned long request, int devId) = 0;  // HCIDEVUP/DOWN/RESET
    virtual int bind(int fd, const SockaddrHci& address) = 0;
    virtual int setFilter(int fd, const HciFilter& filter) = 0;
    virtual int close(int fd) = 0;
};

// The running kernel.
HciKernel& linuxKernel();

}  // namespace kelpo::ble
