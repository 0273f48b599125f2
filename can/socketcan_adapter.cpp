// SocketCAN backend: one raw CAN socket bound to the named interface, with the interface's
// bit rate and state read (and, where this process may, set) through libsocketcan, and each
// frame read with the kernel's receive time. The frame path above sees only the adapter
// table; the drain does all receive filtering. The texts of the statuses are
// socketcan_status_text.cpp's.
#include "can/socketcan_adapter.h"

#include <fcntl.h>
#include <libsocketcan.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/capability.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "can/bit_rate.h"
#include "can/socketcan_frame.h"

struct SocketCanBackend {
  std::string interfaceName;
  int fd = -1;
  // What the last failure was about, for its text.
  int lastErrno = 0;
  uint32_t requestedKbits = 0;
  uint32_t requestedBitRate = 0;
  uint32_t actualBitRate = 0;
  bool hasBitTiming = true;
};

namespace {

// What a driver reports when the rate was set outside the kernel (the kernel's own name
// for it, CAN_BITRATE_UNKNOWN, is not exported to user space).
constexpr uint32_t kBitRateUnknown = 0xFFFFFFFF;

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
AdapterStatus prepareInterface(SocketCanBackend& backend, const BitRate& rate, bool isUp) {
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
        backend.actualBitRate != rate.bitsPerSecond) {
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
      can_set_bitrate_samplepoint(name, rate.bitsPerSecond, rate.samplePointPermille) != 0 &&
      can_set_bitrate(name, rate.bitsPerSecond) != 0) {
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

AdapterStatus scInitialize(void* context, uint32_t kbitPerSecond) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  closeSocket(backend);  // a second open starts afresh rather than leaking the first socket
  backend.requestedKbits = kbitPerSecond;
  backend.requestedBitRate = 0;
  const BitRate* rate = bitRateForKbits(kbitPerSecond);
  if (rate == nullptr) {
    return kSocketCanUnknownBitRate;
  }
  backend.requestedBitRate = rate->bitsPerSecond;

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
  // Without the kernel's stamps the frames still come, only without a receive time.
  socketCanStampReceived(backend.fd);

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

AdapterStatus scRelease(void* context) {
  closeSocket(*static_cast<SocketCanBackend*>(context));
  return kAdapterOk;
}

AdapterStatus scRead(void* context, CanFrame* frame, ReceiveTime* time) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  if (backend.fd < 0) {
    return kSocketCanNotOpen;
  }
  for (;;) {
    can_frame received{};
    const ssize_t n = socketCanReceive(backend.fd, &received, time);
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

AdapterStatus scWrite(void* context, const CanFrame& frame) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  if (backend.fd < 0) {
    return kSocketCanNotOpen;
  }
  can_frame out{};
  if (!socketCanFromFrame(frame, &out)) {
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

// A full device queue (ENOBUFS) raises no event on the socket: the socket's own buffer still
// has room, so POLLOUT would say "writable" at once and a caller would spin. For writing we
// sleep a slice shorter than any frame's time on the bus instead; for reading we poll.
constexpr uint32_t kQueueFullSliceMicros = 200;

void scWait(void* context, uint32_t timeoutMicros, bool forWrite) {
  const auto& backend = *static_cast<SocketCanBackend*>(context);
  const uint32_t micros =
      forWrite && timeoutMicros > kQueueFullSliceMicros ? kQueueFullSliceMicros : timeoutMicros;
  const timespec timeout{static_cast<time_t>(micros / 1000000),
                         static_cast<long>(micros % 1000000) * 1000L};
  if (forWrite || backend.fd < 0) {
    timespec remaining{};
    timespec request = timeout;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
      request = remaining;
    }
    return;
  }
  pollfd readable{backend.fd, POLLIN, 0};
  ppoll(&readable, 1, &timeout, nullptr);
}

AdapterStatus scErrorText(void* context, AdapterStatus status, char* buffer) {
  const auto& backend = *static_cast<SocketCanBackend*>(context);
  const SocketCanDetails details{backend.interfaceName.c_str(), backend.requestedKbits,
                                 backend.requestedBitRate,      backend.actualBitRate,
                                 backend.hasBitTiming,          backend.lastErrno};
  return socketCanStatusText(status, details, buffer) ? kAdapterOk : kSocketCanNoText;
}

}  // namespace

SocketCanBackend* socketCanCreate(const char* interfaceName) {
  auto* backend = new SocketCanBackend{};
  backend->interfaceName = interfaceName != nullptr ? interfaceName : "";
  return backend;
}

Adapter socketCanAdapter(SocketCanBackend* backend) {
  // Whether the queue has emptied the socket does not say; frames still queued when it is
  // closed keep their place in the interface's queue and go out all the same.
  return Adapter{backend, scInitialize, scRelease, scRead, scWrite, scErrorText, scWait, nullptr};
}

void socketCanDestroy(SocketCanBackend* backend) {
  if (backend != nullptr) {
    closeSocket(*backend);
    delete backend;
  }
}

int socketCanDescriptor(const SocketCanBackend* backend) { return backend->fd; }

std::vector<std::string> socketCanInterfaceNames() {
  std::vector<std::string> names;
  struct if_nameindex* interfaces = if_nameindex();
  if (interfaces == nullptr) {
    return names;
  }
  for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
    // The link type as the kernel shows it; reading it needs no socket and no rights.
    std::ifstream typeFile(std::string("/sys/class/net/") + entry->if_name + "/type");
    unsigned type = 0;
    if (typeFile >> type && type == ARPHRD_CAN) {
      names.emplace_back(entry->if_name);
    }
  }
  if_freenameindex(interfaces);
  return names;
}
