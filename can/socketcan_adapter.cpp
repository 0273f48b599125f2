// SocketCAN backend: one raw CAN socket bound to the named interface, with the interface's
// bit rate and state read (and, where this process may, set) through libsocketcan. The
// frame path above sees only the adapter table; the drain does all receive filtering.
#include "can/socketcan_adapter.h"

#include <fcntl.h>
#include <libsocketcan.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/capability.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

struct SocketCanBackend {
  std::string interfaceName;
  int fd = -1;
  // What the last failure was about, for its text.
  int lastErrno = 0;
  uint16_t requestedCode = 0;
  uint32_t requestedBitRate = 0;
  uint32_t actualBitRate = 0;
  bool hasBitTiming = true;
};

namespace {

// What a driver reports when the rate was set outside the kernel (the kernel's own name
// for it, CAN_BITRATE_UNKNOWN, is not exported to user space).
constexpr uint32_t kBitRateUnknown = 0xFFFFFFFF;

struct BitRateEntry {
  uint16_t code;
  uint32_t bitRate;
  uint32_t samplePointPermille;  // what the SJA1000 code's timing gives
};
constexpr BitRateEntry kBitRates[] = {
    {kBitRate125k, 125000, 875},
    {kBitRate250k, 250000, 875},
    {kBitRate500k, 500000, 875},
    {kBitRate1M, 1000000, 750},
};

const BitRateEntry* findBitRate(uint16_t code) {
  for (const BitRateEntry& entry : kBitRates) {
    if (entry.code == code) {
      return &entry;
    }
  }
  return nullptr;
}

// Setting a bit rate or starting an interface needs CAP_NET_ADMIN. Asking first spares the
// user libsocketcan's own netlink complaints and lets us say precisely what is missing.
bool mayConfigureInterfaces() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    return geteuid() == 0;
  }
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

// libsocketcan reports a link without CAN data (vcan) on stderr although it also returns
// -1; that is an expected answer here, not something to show the user. Returns the saved
// descriptor for restoreStderr.
int silenceStderr() {
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) {
    dup2(null, STDERR_FILENO);
  }
  if (null >= 0) {
    close(null);
  }
  return saved;
}

void restoreStderr(int saved) {
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
}

void closeSocket(SocketCanBackend& backend) {
  if (backend.fd >= 0) {
    close(backend.fd);
    backend.fd = -1;
  }
}

AdapterStatus fail(SocketCanBackend& backend, AdapterStatus status, int error) {
  backend.lastErrno = error;
  closeSocket(backend);
  return status;
}

// Brings the interface to the requested bit rate and up, or says why it cannot be.
AdapterStatus prepareInterface(SocketCanBackend& backend, const BitRateEntry& rate, bool isUp) {
  const char* name = backend.interfaceName.c_str();
  // Only a CAN controller driver reports a controller state; vcan and vxcan have none and
  // no bit rate either, so any rate is theirs to accept.
  int state = 0;
  can_bittiming timing{};
  const int savedStderr = silenceStderr();
  const bool isController = can_get_state(name, &state) == 0;
  const bool timingKnown = isController && can_get_bittiming(name, &timing) == 0;
  restoreStderr(savedStderr);
  backend.hasBitTiming = isController;
  backend.actualBitRate = timingKnown ? timing.bitrate : 0;

  if (isUp) {
    if (!isController) {
      return kAdapterOk;
    }
    // An adapter whose rate is set outside the kernel (slcand -s) reports none: trust it.
    if (backend.actualBitRate != 0 && backend.actualBitRate != kBitRateUnknown &&
        backend.actualBitRate != rate.bitRate) {
      return kSocketCanBitRateMismatch;
    }
    if (state == CAN_STATE_BUS_OFF) {
      return kSocketCanBusOff;
    }
    return kAdapterOk;
  }

  if (!mayConfigureInterfaces()) {
    return kSocketCanNotPermitted;
  }
  // The sample point of the SJA1000 codes where the controller computes its own timing;
  // plain bit rate where it only knows a list of rates.
  errno = 0;  // libsocketcan does not always set it
  if (isController &&
      can_set_bitrate_samplepoint(name, rate.bitRate, rate.samplePointPermille) != 0 &&
      can_set_bitrate(name, rate.bitRate) != 0) {
    backend.lastErrno = errno;
    return kSocketCanConfigureFailed;
  }
  errno = 0;
  if (can_do_start(name) != 0) {
    backend.lastErrno = errno;
    return kSocketCanConfigureFailed;
  }
  return kAdapterOk;
}

AdapterStatus scInitialize(void* context, uint16_t channel, uint16_t bitRate, uint8_t, uint32_t,
                           uint16_t) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  closeSocket(backend);  // a second open starts afresh rather than leaking the first socket
  backend.requestedCode = bitRate;
  backend.requestedBitRate = 0;
  if (channel != kAdapterChannel) {
    return kSocketCanUnknownChannel;
  }
  const BitRateEntry* rate = findBitRate(bitRate);
  if (rate == nullptr) {
    return kSocketCanUnknownBitRate;
  }
  backend.requestedBitRate = rate->bitRate;

  ifreq request{};
  if (backend.interfaceName.empty() || backend.interfaceName.size() >= sizeof request.ifr_name) {
    return fail(backend, kSocketCanNoSuchInterface, ENODEV);
  }
  std::memcpy(request.ifr_name, backend.interfaceName.c_str(), backend.interfaceName.size() + 1);

  backend.fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (backend.fd < 0) {
    const int error = errno;
    if (error == EAFNOSUPPORT || error == EPROTONOSUPPORT) {
      return fail(backend, kSocketCanNoKernelSupport, error);
    }
    return fail(backend, kSocketCanSocketFailed, error);
  }

  if (ioctl(backend.fd, SIOCGIFINDEX, &request) != 0) {
    return fail(backend, errno == ENODEV ? kSocketCanNoSuchInterface : kSocketCanSocketFailed,
                errno);
  }
  const int index = request.ifr_ifindex;
  if (ioctl(backend.fd, SIOCGIFHWADDR, &request) != 0) {
    return fail(backend, kSocketCanSocketFailed, errno);
  }
  if (request.ifr_hwaddr.sa_family != ARPHRD_CAN) {
    return fail(backend, kSocketCanNotCanInterface, 0);
  }
  if (ioctl(backend.fd, SIOCGIFFLAGS, &request) != 0) {
    return fail(backend, kSocketCanSocketFailed, errno);
  }
  const AdapterStatus prepared =
      prepareInterface(backend, *rate, (request.ifr_flags & IFF_UP) != 0);
  if (prepared != kAdapterOk) {
    return fail(backend, prepared, backend.lastErrno);
  }

  // Default raw socket options are the ones we want: every frame of the bus received (the
  // drain filters), our own frames not received back, but still looped back to the other
  // sockets of this host so candump and a local peer see them.
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = index;
  if (bind(backend.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(backend, errno == ENODEV ? kSocketCanNoSuchInterface : kSocketCanSocketFailed,
                errno);
  }
  backend.lastErrno = 0;
  return kAdapterOk;
}

AdapterStatus scRelease(void* context, uint16_t) {
  closeSocket(*static_cast<SocketCanBackend*>(context));
  return kAdapterOk;
}

AdapterStatus scChannelCall(void*, uint16_t) { return kAdapterOk; }

AdapterStatus scRead(void* context, uint16_t, CanFrame* frame, void*) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  if (backend.fd < 0) {
    return kSocketCanNotOpen;
  }
  for (;;) {
    can_frame received{};
    const ssize_t n = recv(backend.fd, &received, sizeof received, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof received)) {
      *frame = socketCanToFrame(received);
      return kAdapterOk;
    }
    if (n >= 0) {
      continue;  // not a classic CAN frame: not ours to hand on
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return kSocketCanNoFrame;
    }
    backend.lastErrno = error;
    return error == ENETDOWN || error == ENODEV ? kSocketCanInterfaceDown : kSocketCanReadFailed;
  }
}

AdapterStatus scWrite(void* context, uint16_t, CanFrame* frame) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  if (backend.fd < 0) {
    return kSocketCanNotOpen;
  }
  can_frame out{};
  if (!socketCanFromFrame(*frame, &out)) {
    return kSocketCanInvalidFrame;
  }
  ssize_t n = 0;
  do {
    n = send(backend.fd, &out, sizeof out, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof out)) {
    return kAdapterOk;
  }
  backend.lastErrno = n < 0 ? errno : EIO;
  switch (backend.lastErrno) {
    case ENOBUFS:
    case EAGAIN: return kSocketCanTransmitQueueFull;
    case ENETDOWN:
    case ENODEV: return kSocketCanInterfaceDown;
    default: return kSocketCanWriteFailed;
  }
}

AdapterStatus scErrorText(void* context, AdapterStatus status, uint16_t, char* buffer) {
  const auto& backend = *static_cast<SocketCanBackend*>(context);
  const SocketCanDetails details{backend.interfaceName.c_str(), backend.requestedCode,
                                 backend.requestedBitRate,      backend.actualBitRate,
                                 backend.hasBitTiming,          backend.lastErrno};
  return socketCanStatusText(status, details, buffer) ? kAdapterOk : kSocketCanNoText;
}

}  // namespace

bool socketCanStatusText(AdapterStatus status, const SocketCanDetails& details, char* buffer) {
  const char* name = details.interfaceName != nullptr ? details.interfaceName : "";
  const char* why = details.error != 0 ? std::strerror(details.error) : "no details";
  const unsigned kbit = details.requestedBitRate / 1000;
  const unsigned bitRate = details.requestedBitRate;
  const size_t size = kAdapterErrorTextSize;
  switch (status) {
    case kAdapterOk: std::snprintf(buffer, size, "No error"); break;
    case kSocketCanNoFrame: std::snprintf(buffer, size, "No CAN frame received on %s", name); break;
    case kSocketCanNotOpen:
      std::snprintf(buffer, size, "CAN interface %s is not open", name);
      break;
    case kSocketCanUnknownChannel:
      std::snprintf(buffer, size,
                    "Unknown CAN channel: channel 51h is the interface named by "
                    "TAVRIN_CAN_INTERFACE (now %s)",
                    name);
      break;
    case kSocketCanUnknownBitRate:
      std::snprintf(buffer, size, "Bit-rate code %04Xh is not one of 125, 250, 500 or 1000 kbit/s",
                    static_cast<unsigned>(details.requestedCode));
      break;
    case kSocketCanNoKernelSupport:
      std::snprintf(buffer, size,
                    "This Linux kernel has no SocketCAN raw sockets (%s). Load them with: "
                    "modprobe can-raw",
                    why);
      break;
    case kSocketCanNoSuchInterface:
      if (std::strncmp(name, "vcan", 4) == 0) {
        std::snprintf(buffer, size,
                      "CAN interface %s does not exist. Create it with: ip link add dev %s type "
                      "vcan && ip link set %s up",
                      name, name, name);
      } else {
        std::snprintf(buffer, size,
                      "CAN interface %s does not exist. Connect the adapter, list the CAN "
                      "interfaces with: ip link show type can, and set TAVRIN_CAN_INTERFACE to "
                      "one of them (a virtual one: ip link add dev vcan0 type vcan)",
                      name);
      }
      break;
    case kSocketCanNotCanInterface:
      std::snprintf(buffer, size,
                    "%s is not a CAN interface. List the CAN interfaces with: ip link show type "
                    "can, and set TAVRIN_CAN_INTERFACE to one of them",
                    name);
      break;
    case kSocketCanBitRateMismatch:
      std::snprintf(buffer, size,
                    "%s runs at %u bit/s, not at the %u kbit/s asked for. Set it with: ip link "
                    "set %s down && ip link set %s type can bitrate %u && ip link set %s up",
                    name, details.actualBitRate, kbit, name, name, bitRate, name);
      break;
    case kSocketCanNotPermitted:
      if (details.hasBitTiming) {
        std::snprintf(buffer, size,
                      "%s is down and this user may not configure it (needs root or "
                      "CAP_NET_ADMIN). As root run: ip link set %s type can bitrate %u && ip "
                      "link set %s up",
                      name, name, bitRate, name);
      } else {
        std::snprintf(buffer, size,
                      "%s is down and this user may not start it (needs root or CAP_NET_ADMIN). "
                      "As root run: ip link set %s up",
                      name, name);
      }
      break;
    case kSocketCanConfigureFailed:
      if (details.hasBitTiming) {
        std::snprintf(buffer, size,
                      "%s is down and could not be set to %u bit/s and started (%s). Try: ip "
                      "link set %s type can bitrate %u && ip link set %s up",
                      name, bitRate, why, name, bitRate, name);
      } else {
        std::snprintf(buffer, size,
                      "%s is down and could not be started (%s). Try: ip link set %s up", name, why,
                      name);
      }
      break;
    case kSocketCanBusOff:
      std::snprintf(buffer, size,
                    "%s is bus-off. Check the wiring, termination and bit rate, then restart it "
                    "with: ip link set %s down && ip link set %s up",
                    name, name, name);
      break;
    case kSocketCanSocketFailed:
      std::snprintf(buffer, size, "Cannot open a CAN socket on %s: %s", name, why);
      break;
    case kSocketCanTransmitQueueFull:
      std::snprintf(buffer, size,
                    "Transmit queue of %s is full, frame not sent (is another node on the bus "
                    "acknowledging frames?)",
                    name);
      break;
    case kSocketCanInterfaceDown:
      std::snprintf(buffer, size, "CAN interface %s went down. Start it with: ip link set %s up",
                    name, name);
      break;
    case kSocketCanReadFailed:
      std::snprintf(buffer, size, "Reading from %s failed: %s", name, why);
      break;
    case kSocketCanWriteFailed:
      std::snprintf(buffer, size, "Writing to %s failed: %s", name, why);
      break;
    case kSocketCanInvalidFrame:
      std::snprintf(buffer, size,
                    "CAN frame not sent: length above 8, or identifier wider than its format");
      break;
    case kSocketCanNoText:
      std::snprintf(buffer, size, "The CAN backend has no text for a status");
      break;
    default: return false;  // the caller prints its fallback with the number
  }
  return true;
}

bool socketCanFromFrame(const CanFrame& frame, can_frame* out) {
  const bool extended = (frame.msgType & kMsgTypeExtended) != 0;
  if (frame.len > CAN_MAX_DLEN || frame.id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) {
    return false;
  }
  *out = can_frame{};
  out->can_id = frame.id;
  if (extended) {
    out->can_id |= CAN_EFF_FLAG;
  }
  if ((frame.msgType & kMsgTypeRemote) != 0) {
    out->can_id |= CAN_RTR_FLAG;
  }
  out->len = frame.len;
  std::memcpy(out->data, frame.data, sizeof out->data);
  return true;
}

CanFrame socketCanToFrame(const can_frame& frame) {
  CanFrame out{};
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  out.id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  out.msgType = static_cast<uint8_t>((extended ? kMsgTypeExtended : kMsgTypeStandard) |
                                     ((frame.can_id & CAN_RTR_FLAG) != 0 ? kMsgTypeRemote : 0));
  out.len = frame.len > CAN_MAX_DLEN ? static_cast<uint8_t>(CAN_MAX_DLEN) : frame.len;
  // Bytes past the length read as zero: the frame log shows all eight.
  std::memcpy(out.data, frame.data, out.len);
  return out;
}

uint32_t socketCanBitRate(uint16_t bitRateCode) {
  const BitRateEntry* entry = findBitRate(bitRateCode);
  return entry != nullptr ? entry->bitRate : 0;
}

SocketCanBackend* socketCanCreate(const char* interfaceName) {
  auto* backend = new SocketCanBackend{};
  backend->interfaceName = interfaceName != nullptr ? interfaceName : "";
  return backend;
}

Adapter socketCanAdapter(SocketCanBackend* backend) {
  return Adapter{backend, scInitialize, scRelease, scChannelCall, scRead, scWrite, scErrorText};
}

void socketCanDestroy(SocketCanBackend* backend) {
  if (backend != nullptr) {
    closeSocket(*backend);
    delete backend;
  }
}

int socketCanDescriptor(const SocketCanBackend* backend) { return backend->fd; }
