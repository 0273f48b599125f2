// tavrin-sim: the simulated bootloader device served on a SocketCAN interface in real time,
// so a flashing job can be rehearsed on vcan0 (or a real bus) and tests have a real peer.
// The device's behaviour is sim/device/'s; this file owns the command line, the socket loop,
// the exit conditions and the report printed on exit.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "can/bit_rate.h"
#include "can/socketcan_adapter.h"
#include "can/socketcan_frame.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/device/sim_device.h"

namespace {

enum class Parsed { Run, Help, Bad };

constexpr int kExitClean = 0;
constexpr int kExitViolations = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBus = 3;

constexpr uint64_t kMicrosPerMilli = 1000;
constexpr uint64_t kMicrosPerSecond = 1000000;
// A transmit queue that stays full this long means nobody acknowledges: drop the frame.
constexpr int kTransmitRetries = 20;
constexpr int kTransmitRetryMillis = 5;

struct SimArguments {
  std::string interfaceName = "vcan0";
  uint32_t kbitPerSecond = 250;
  std::string flashOut;           // empty: not written
  int64_t exitAfterStartMs = -1;  // < 0: not on start
  int64_t timeoutSeconds = -1;    // < 0: only on a signal
  SimDeviceOptions device;
};

struct SimServer {
  Adapter adapter{};
  SocketCanBackend* backend = nullptr;
  uint32_t framesLost = 0;
};

const char* const kUsage =
    "Usage: tavrin-sim [options] [device-option...]\n"
    "Serves the simulated bootloader device on a SocketCAN interface in real time.\n"
    "  -i, --interface NAME        CAN interface (default vcan0)\n"
    "  -a, --address N             J1939 address of the device (default 0x20)\n"
    "  -b, --bitrate KBIT          125, 250, 500 or 1000 (default 250; a vcan takes any)\n"
    "  -p, --profile FILE          follow a device profile (also --profile=FILE): its memory\n"
    "                              map, user level and key constants\n"
    "  -o, --flash-out FILE        on exit, write the application bytes received to FILE\n"
    "  -f, --flash-in FILE         start with FILE's bytes in the application area (the rest\n"
    "                              erased): a device flashed before, for --verify-only\n"
    "  -s, --exit-after-start MS   exit MS milliseconds after the device was started\n"
    "  -t, --timeout SECONDS       exit after SECONDS whatever happens\n"
    "  -h, --help                  this text\n"
    "It also exits on SIGINT or SIGTERM. On exit it prints every violation of the exchange\n"
    "it saw. Exit status: 0 none, 1 violations, 2 bad command line, 3 CAN interface error.\n";

// The device's reading of numbers: decimal or 0x-hexadecimal, as the help says.
bool parseNumber(const char* text, int64_t maximum, int64_t* value) {
  uint64_t parsed = 0;
  if (!simParseNumber(text, static_cast<uint64_t>(maximum), &parsed)) {
    return false;
  }
  *value = static_cast<int64_t>(parsed);
  return true;
}

Parsed parseArguments(int argc, char** argv, SimArguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavrin-sim: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    const char* text = nullptr;
    int64_t number = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(simDeviceOptionsHelp().c_str(), stdout);
      return Parsed::Help;
    } else if (arg == "-i" || arg == "--interface") {
      if (!value(&text)) return Parsed::Bad;
      args.interfaceName = text;
    } else if (arg == "-a" || arg == "--address") {
      if (!value(&text)) return Parsed::Bad;
      std::string error;
      if (!simDeviceSetOption(args.device, std::string("address=") + text, &error)) {
        std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
        return Parsed::Bad;
      }
    } else if (arg == "-b" || arg == "--bitrate") {
      if (!value(&text)) return Parsed::Bad;
      const BitRate* rate = parseNumber(text, 1000, &number) ? bitRateForKbits(number) : nullptr;
      if (rate == nullptr) {
        std::fprintf(stderr, "tavrin-sim: bit rate %s is not 125, 250, 500 or 1000\n", text);
        return Parsed::Bad;
      }
      args.kbitPerSecond = static_cast<uint32_t>(rate->kbits);
    } else if (arg == "-p" || arg == "--profile" || arg.rfind("--profile=", 0) == 0) {
      if (arg.rfind("--profile=", 0) == 0) {
        text = argv[i] + std::strlen("--profile=");
      } else if (!value(&text)) {
        return Parsed::Bad;
      }
      std::string error;
      if (!simDeviceSetOption(args.device, std::string("profile=") + text, &error)) {
        std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
        return Parsed::Bad;
      }
    } else if (arg == "-o" || arg == "--flash-out") {
      if (!value(&text)) return Parsed::Bad;
      args.flashOut = text;
    } else if (arg == "-f" || arg == "--flash-in") {
      if (!value(&text)) return Parsed::Bad;
      args.device.flashInPath = text;
    } else if (arg == "-s" || arg == "--exit-after-start") {
      if (!value(&text)) return Parsed::Bad;
      if (!parseNumber(text, 3600000, &args.exitAfterStartMs)) {
        std::fprintf(stderr, "tavrin-sim: bad milliseconds %s\n", text);
        return Parsed::Bad;
      }
    } else if (arg == "-t" || arg == "--timeout") {
      if (!value(&text)) return Parsed::Bad;
      if (!parseNumber(text, 86400, &args.timeoutSeconds)) {
        std::fprintf(stderr, "tavrin-sim: bad seconds %s\n", text);
        return Parsed::Bad;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "tavrin-sim: unknown option %s (see --help)\n", arg.c_str());
      return Parsed::Bad;
    } else {
      std::string error;
      if (!simDeviceSetOption(args.device, arg, &error)) {
        std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
        return Parsed::Bad;
      }
    }
  }
  return Parsed::Run;
}

// The device sends through the same backend as the tool. A frame the kernel refuses is
// retried for a moment (the device has no way to resend), then counted as lost.
void transmitFrame(void* context, const CanFrame& frame) {
  auto& server = *static_cast<SimServer*>(context);
  for (int attempt = 0;; ++attempt) {
    const AdapterStatus status = adapterWrite(server.adapter, frame);
    if (status == kAdapterOk) {
      return;
    }
    if (status != kSocketCanTransmitQueueFull || attempt == kTransmitRetries) {
      char text[kAdapterErrorTextSize] = {};
      adapterErrorText(server.adapter, status, text);
      std::fprintf(stderr, "tavrin-sim: frame %08Xh lost: %s\n", static_cast<unsigned>(frame.id),
                   text);
      ++server.framesLost;
      return;
    }
    pollfd writable{socketCanDescriptor(server.backend), POLLOUT, 0};
    poll(&writable, 1, kTransmitRetryMillis);
  }
}

timespec toTimespec(uint64_t micros) {
  return timespec{static_cast<time_t>(micros / kMicrosPerSecond),
                  static_cast<long>(micros % kMicrosPerSecond) * 1000L};
}

uint64_t realtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kMicrosPerSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Hands every queued frame to the device at the time the kernel received it, running the
// device up to that time first, as on a real bus. The device checks the tool's packet
// pacing, so the time a frame was read (late whenever this process was not scheduled) would
// report gaps that the tool never left. The kernel stamps frames with the wall clock; the
// stamp is moved onto the monotonic clock and never before a time the device already saw.
bool deliverQueued(const Platform& host, SimServer& server, SimDevice& device,
                   uint64_t* deviceTime) {
  const int fd = socketCanDescriptor(server.backend);
  // One offset for the whole batch, read with the two clocks back to back: the frames of a
  // batch keep exactly the spacing the kernel saw.
  const uint64_t wallOffset = realtimeMicros() - nowMicros(host);
  for (;;) {
    can_frame received{};
    iovec data{&received, sizeof received};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      std::fprintf(stderr, "tavrin-sim: reading from the CAN interface failed: %s\n",
                   std::strerror(errno));
      return false;
    }
    if (n != static_cast<ssize_t>(sizeof received)) {
      continue;  // not a classic CAN frame
    }
    uint64_t at = nowMicros(host);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const uint64_t stampMicros = static_cast<uint64_t>(stamp.tv_sec) * kMicrosPerSecond +
                                     static_cast<uint64_t>(stamp.tv_nsec) / 1000;
        at = stampMicros - wallOffset;  // unsigned wrap-around makes a negative offset work
      }
    }
    at = std::max(at, *deviceTime);
    *deviceTime = at;
    simDeviceRun(device, at);
    simDeviceReceive(device, socketCanToFrame(received), at);
  }
}

// Serves the device until a signal, the timeout or the end after start. Returns false on
// an interface error.
bool serve(const SimArguments& args, const Platform& host, SimServer& server, SimDevice& device,
           int signalFd) {
  const uint64_t begin = nowMicros(host);
  const uint64_t deadline =
      args.timeoutSeconds >= 0
          ? begin + static_cast<uint64_t>(args.timeoutSeconds) * kMicrosPerSecond
          : kNeverMicros;
  uint64_t endAfterStart = kNeverMicros;
  uint64_t deviceTime = begin;
  const int canFd = socketCanDescriptor(server.backend);
  const int on = 1;
  if (setsockopt(canFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    std::perror("tavrin-sim: receive time stamps");
    return false;
  }
  for (;;) {
    // Frames first: what arrived before now must reach the device before it acts at now.
    if (!deliverQueued(host, server, device, &deviceTime)) {
      return false;
    }
    const uint64_t now = std::max(nowMicros(host), deviceTime);
    deviceTime = now;
    simDeviceRun(device, now);
    if (endAfterStart == kNeverMicros && args.exitAfterStartMs >= 0 && simDeviceStarted(device)) {
      endAfterStart = now + static_cast<uint64_t>(args.exitAfterStartMs) * kMicrosPerMilli;
    }
    const uint64_t wake = std::min({simDeviceNextDueMicros(device), deadline, endAfterStart});
    if (now >= deadline || now >= endAfterStart) {
      return true;
    }
    // ppoll waits to the microsecond; the device's next action is rarely more than ms away.
    const timespec timeout = toTimespec(wake == kNeverMicros ? kMicrosPerSecond
                                        : wake > now         ? wake - now
                                                             : 0);
    pollfd fds[2] = {{canFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) {
      std::perror("tavrin-sim: poll");
      return false;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) > 0) {
        std::printf("tavrin-sim: %s received\n", strsignal(static_cast<int>(info.ssi_signo)));
      }
      return true;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::fprintf(stderr, "tavrin-sim: the CAN interface reported an error\n");
      return false;
    }
  }
}

// Signals arrive through a descriptor polled with the socket: no handler, no global flag.
// Returns the descriptor, or -1 when it cannot be made.
int blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::perror("tavrin-sim: signalfd");
  }
  return signalFd;
}

// Opens the interface at the asked bit rate; on failure says why and leaves nothing open.
bool openInterface(const SimArguments& args, SimServer& server) {
  server.backend = socketCanCreate(args.interfaceName.c_str());
  server.adapter = socketCanAdapter(server.backend);
  const AdapterStatus opened = adapterInitialize(server.adapter, args.kbitPerSecond);
  if (opened == kAdapterOk) {
    return true;
  }
  char text[kAdapterErrorTextSize] = {};
  if (adapterErrorText(server.adapter, opened, text) != kAdapterOk) {
    std::snprintf(text, sizeof text, "status %Xh", static_cast<unsigned>(opened));
  }
  std::fprintf(stderr, "tavrin-sim: cannot open %s: %s\n", args.interfaceName.c_str(), text);
  socketCanDestroy(server.backend);
  return false;
}

// The report printed on exit, and the exit status it comes to: lost frames and violations
// make a clean run one with violations; an interface or file error stays that.
int reportExit(const SimArguments& args, const SimServer& server, const SimDevice& device,
               bool served) {
  int status = served ? kExitClean : kExitBus;
  std::printf("tavrin-sim: device %s, %u application bytes received\n",
              simDeviceStarted(device) ? "started" : "not started",
              static_cast<unsigned>(simDeviceBytesWritten(device)));
  if (!args.flashOut.empty()) {
    if (simDeviceWriteFlash(device, args.flashOut)) {
      std::printf("tavrin-sim: application bytes written to %s\n", args.flashOut.c_str());
    } else {
      std::fprintf(stderr, "tavrin-sim: cannot write %s: %s\n", args.flashOut.c_str(),
                   std::strerror(errno));
      status = kExitBus;
    }
  }
  if (server.framesLost != 0) {
    std::printf("tavrin-sim: %u frames could not be sent\n",
                static_cast<unsigned>(server.framesLost));
    if (status == kExitClean) {
      status = kExitViolations;  // the rehearsal no longer shows what the tool did
    }
  }
  const std::vector<std::string>& violations = simDeviceViolations(device);
  for (const std::string& violation : violations) {
    std::printf("tavrin-sim: violation: %s\n", violation.c_str());
  }
  if (violations.empty()) {
    std::printf("tavrin-sim: no violations\n");
  } else if (status == kExitClean) {
    status = kExitViolations;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  SimArguments args;
  switch (parseArguments(argc, argv, args)) {
    case Parsed::Run: break;
    case Parsed::Help: return kExitClean;
    case Parsed::Bad: return kExitUsage;
  }
  // Output goes to logs and pipes: line by line, so a reader sees "ready" at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int signalFd = blockStopSignals();
  if (signalFd < 0) {
    return kExitBus;
  }

  const Platform host = hostPlatform();
  SimServer server;
  if (!openInterface(args, server)) {
    close(signalFd);
    return kExitBus;
  }

  SimDevice* device = simDeviceCreate(args.device, transmitFrame, &server);
  std::string loadError;
  if (!args.device.flashInPath.empty() &&
      !simDeviceLoadFlashFile(*device, args.device.flashInPath, &loadError)) {
    std::fprintf(stderr, "tavrin-sim: %s\n", loadError.c_str());
    simDeviceDestroy(device);
    adapterRelease(server.adapter);
    socketCanDestroy(server.backend);
    close(signalFd);
    return kExitUsage;
  }
  std::printf("tavrin-sim: device at address %u (0x%02X) ready on %s\n",
              static_cast<unsigned>(args.device.address),
              static_cast<unsigned>(args.device.address), args.interfaceName.c_str());
  const bool served = serve(args, host, server, *device, signalFd);
  const int status = reportExit(args, server, *device, served);

  simDeviceDestroy(device);
  adapterRelease(server.adapter);
  socketCanDestroy(server.backend);
  close(signalFd);
  return status;
}
