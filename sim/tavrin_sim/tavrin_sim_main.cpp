// tavrin-sim: the simulated bootloader device served on a SocketCAN interface in real time,
// so a flashing job can be rehearsed on vcan0 (or a real bus) and tests have a real peer;
// with devices=, several of them on the one interface. The devices' behaviour is
// sim/device/'s; this file owns the command line, the socket loop, the exit conditions and
// the report printed on exit.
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
#include <deque>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "can/socketcan_adapter.h"
#include "can/socketcan_frame.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_device_set.h"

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
  std::string flashOut;                  // empty: not written (%a: the device's address)
  int64_t exitAfterStartMs = -1;         // < 0: not on start
  int64_t timeoutSeconds = -1;           // < 0: only on a signal
  std::vector<std::string> deviceWords;  // the device options, -a, -p and -f among them
  SimDeviceSet devices;                  // read from them once the line is whole
};

struct SimServer;

// One device on the interface, and the server it sends through.
struct ServedDevice {
  SimServer* server = nullptr;
  SimDevice* device = nullptr;
  uint8_t address = 0;
  std::string flashOut;  // where its flash goes on exit (empty: nowhere)
};

struct SimServer {
  Adapter adapter{};
  SocketCanBackend* backend = nullptr;
  uint32_t framesLost = 0;
  bool listed = false;  // devices= made the devices: the report names each by address
  // A deque: a device's transmit context stays where it is while more are added.
  std::deque<ServedDevice> devices;
  uint64_t deviceTime = 0;  // the time the devices have been run up to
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
    "                              (%a in FILE: the device's address; wins over flash-out=)\n"
    "  -f, --flash-in FILE         start with FILE's bytes in the application area (the rest\n"
    "                              erased): a device flashed before, for --verify-only\n"
    "  -s, --exit-after-start MS   exit MS milliseconds after the device was started\n"
    "  -t, --timeout SECONDS       exit after SECONDS whatever happens\n"
    "  -h, --help                  this text\n"
    "With devices=LIST it serves a device at each address of LIST (-a not with it); -s then\n"
    "waits for every device to be started.\n"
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

// The devices of the whole line, and where each writes its flash; false after saying why not.
bool readDevices(SimArguments& args) {
  std::string error;
  if (!simDeviceParseSetWords(args.deviceWords, SimDeviceOptions{}, &args.devices, &error)) {
    std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
    return false;
  }
  std::string first;
  for (const SimDeviceOptions& device : args.devices.devices) {
    std::string path;
    if (!args.flashOut.empty() &&
        !simExpandDevicePath(args.flashOut, device.address, &path, &error)) {
      std::fprintf(stderr, "tavrin-sim: bad file name %s: %s\n", args.flashOut.c_str(),
                   error.c_str());
      return false;
    }
    if (!path.empty() && path == first) {
      std::fprintf(stderr, "tavrin-sim: -o %s is one file for several devices: put %%a in it\n",
                   args.flashOut.c_str());
      return false;
    }
    first = first.empty() ? path : first;
  }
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
      args.deviceWords.push_back(std::string("address=") + text);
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
      args.deviceWords.push_back(std::string("profile=") + text);
    } else if (arg == "-o" || arg == "--flash-out") {
      if (!value(&text)) return Parsed::Bad;
      args.flashOut = text;
    } else if (arg == "-f" || arg == "--flash-in") {
      if (!value(&text)) return Parsed::Bad;
      args.deviceWords.push_back(std::string("flash-in=") + text);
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
      args.deviceWords.push_back(arg);
    }
  }
  return readDevices(args) ? Parsed::Run : Parsed::Bad;
}

// The device sends through the same backend as the tool. A frame the kernel refuses is
// retried for a moment (the device has no way to resend), then counted as lost. The other
// devices served here hear it as the bus would carry it to them: a socket does not read back
// what it wrote.
void transmitFrame(void* context, const CanFrame& frame) {
  const auto& sender = *static_cast<const ServedDevice*>(context);
  SimServer& server = *sender.server;
  for (const ServedDevice& other : server.devices) {
    if (other.device != sender.device) {
      simDeviceReceive(*other.device, frame, server.deviceTime);
    }
  }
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

// Runs every device up to `now` (and the time on to it).
void runDevices(SimServer& server, uint64_t now) {
  server.deviceTime = now;
  for (const ServedDevice& served : server.devices) {
    simDeviceRun(*served.device, now);
  }
}

// The earliest time a device wants to run.
uint64_t nextDueMicros(const SimServer& server) {
  uint64_t next = kNeverMicros;
  for (const ServedDevice& served : server.devices) {
    next = std::min(next, simDeviceNextDueMicros(*served.device));
  }
  return next;
}

bool allStarted(const SimServer& server) {
  for (const ServedDevice& served : server.devices) {
    if (!simDeviceStarted(*served.device)) {
      return false;
    }
  }
  return true;
}

// Hands every queued frame to the devices at the time the kernel received it, running the
// device up to that time first, as on a real bus. The device checks the tool's packet
// pacing, so the time a frame was read (late whenever this process was not scheduled) would
// report gaps that the tool never left. The kernel stamps frames with the wall clock; the
// stamp is moved onto the monotonic clock and never before a time the device already saw.
bool deliverQueued(const Platform& host, SimServer& server) {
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
    runDevices(server, std::max(at, server.deviceTime));
    for (const ServedDevice& served : server.devices) {
      simDeviceReceive(*served.device, socketCanToFrame(received), server.deviceTime);
    }
  }
}

// Serves the device until a signal, the timeout or the end after start. Returns false on
// an interface error.
bool serve(const SimArguments& args, const Platform& host, SimServer& server, int signalFd) {
  const uint64_t begin = nowMicros(host);
  const uint64_t deadline =
      args.timeoutSeconds >= 0
          ? begin + static_cast<uint64_t>(args.timeoutSeconds) * kMicrosPerSecond
          : kNeverMicros;
  uint64_t endAfterStart = kNeverMicros;
  server.deviceTime = begin;
  const int canFd = socketCanDescriptor(server.backend);
  const int on = 1;
  if (setsockopt(canFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    std::perror("tavrin-sim: receive time stamps");
    return false;
  }
  for (;;) {
    // Frames first: what arrived before now must reach the devices before they act at now.
    if (!deliverQueued(host, server)) {
      return false;
    }
    const uint64_t now = std::max(nowMicros(host), server.deviceTime);
    runDevices(server, now);
    if (endAfterStart == kNeverMicros && args.exitAfterStartMs >= 0 && allStarted(server)) {
      endAfterStart = now + static_cast<uint64_t>(args.exitAfterStartMs) * kMicrosPerMilli;
    }
    const uint64_t wake = std::min({nextDueMicros(server), deadline, endAfterStart});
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

// One device's lines of the report: started or not, the bytes it received, where they were
// written, its violations (counted in *violations). False when its file could not be written.
bool reportDevice(const ServedDevice& served, bool listed, size_t* violations) {
  const SimDevice& device = *served.device;
  const std::string who = listed ? "device at address " + std::to_string(served.address) : "device";
  std::printf("tavrin-sim: %s %s, %u application bytes received\n", who.c_str(),
              simDeviceStarted(device) ? "started" : "not started",
              static_cast<unsigned>(simDeviceBytesWritten(device)));
  bool written = true;
  if (!served.flashOut.empty()) {
    written = simDeviceWriteFlash(device, served.flashOut);
    if (written) {
      std::printf("tavrin-sim: application bytes written to %s\n", served.flashOut.c_str());
    } else {
      std::fprintf(stderr, "tavrin-sim: cannot write %s: %s\n", served.flashOut.c_str(),
                   std::strerror(errno));
    }
  }
  const std::string prefix = listed ? who + ": violation: " : std::string("violation: ");
  for (const std::string& violation : simDeviceViolations(device)) {
    std::printf("tavrin-sim: %s%s\n", prefix.c_str(), violation.c_str());
    *violations += 1;
  }
  return written;
}

// The report printed on exit, and the exit status it comes to: lost frames and violations
// make a clean run one with violations; an interface or file error stays that.
int reportExit(const SimServer& server, bool served) {
  int status = served ? kExitClean : kExitBus;
  size_t violations = 0;
  for (const ServedDevice& device : server.devices) {
    if (!reportDevice(device, server.listed, &violations)) {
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
  if (violations == 0) {
    std::printf("tavrin-sim: no violations\n");
  } else if (status == kExitClean) {
    status = kExitViolations;
  }
  return status;
}

// Makes the devices, each with its flash loaded where asked and the file it writes on exit;
// false after saying why a flash could not be loaded.
bool makeDevices(const SimArguments& args, SimServer& server) {
  server.listed = args.devices.listed;
  for (const SimDeviceOptions& options : args.devices.devices) {
    ServedDevice& served = server.devices.emplace_back();
    served.server = &server;
    served.address = options.address;
    served.device = simDeviceCreate(options, transmitFrame, &served);
    // Read when the line was: the patterns expand.
    const std::string& pattern = args.flashOut.empty() ? options.flashOutPath : args.flashOut;
    simExpandDevicePath(pattern, options.address, &served.flashOut, nullptr);
    std::string error;
    if (!options.flashInPath.empty() &&
        !simDeviceLoadFlashFile(*served.device, options.flashInPath, &error)) {
      std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

void destroyDevices(SimServer& server) {
  for (const ServedDevice& served : server.devices) {
    simDeviceDestroy(served.device);
  }
  server.devices.clear();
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
  int status = kExitUsage;
  if (makeDevices(args, server)) {
    for (const ServedDevice& served : server.devices) {
      std::printf("tavrin-sim: device at address %u (0x%02X) ready on %s\n",
                  static_cast<unsigned>(served.address), static_cast<unsigned>(served.address),
                  args.interfaceName.c_str());
    }
    const bool served = serve(args, host, server, signalFd);
    status = reportExit(server, served);
  }
  destroyDevices(server);
  adapterRelease(server.adapter);
  socketCanDestroy(server.backend);
  close(signalFd);
  return status;
}
