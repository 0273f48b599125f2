// A bootloader ECU for the VM tests whose J1939-21 transport is the Linux kernel's own
// CAN_J1939 stack: the kernel decides every CTS, end-of-message ack and abort of the DM16 data
// it receives (and hands over a DM16 of 8 bytes or fewer that came in one frame), and sends
// the DM16 that answers a Read (RTS, the packets the tool's clears to send grant) on its own,
// and likewise the answers to the identification Requests: Component Identification broadcast
// to everyone (BAM), Software and ECU Identification to the asker (RTS/CTS); this program only
// claims (again once its application starts), answers DM14 with DM15 (allowing what a Write
// asks, or at most -l bytes), writes each whole DM16 into a flash model, reads the model back
// and hands the kernel its identification texts. Several may share a bus, each at its own
// address (-a) with a NAME of its own and its own serial number (-s).
#include <linux/can.h>
#include <linux/can/j1939.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// Last: it uses struct timespec without declaring it.
#include <linux/errqueue.h>

namespace {

constexpr uint32_t kPgnDm16 = 0x00D700;
constexpr uint32_t kPgnDm15 = 0x00D800;
constexpr uint32_t kPgnDm14 = 0x00D900;
constexpr uint32_t kPgnComponentIdentification = 0x00FEEB;
constexpr uint32_t kPgnSoftwareIdentification = 0x00FEDA;
constexpr uint32_t kPgnEcuIdentification = 0x00FDC5;
// Its identification texts, each field ended by '*', around its serial number; the software
// a flash leaves is another.
constexpr char kDefaultSerial[] = "SN-VM-0001";
constexpr char kComponentBeforeSerial[] = "J1939DEV*BL-VM*";
constexpr char kComponentAfterSerial[] = "*1*";
constexpr char kEcuBeforeSerial[] = "PN-VM*";
constexpr char kEcuAfterSerial[] = "*vm*bootloader*Tavrin*HW-VM*";
constexpr char kSoftwareBefore[] = "VMAPP-1.0*";
constexpr char kSoftwareAfter[] = "VMAPP-2.0*";
constexpr uint8_t kAddressClaimedPduFormat = 0xEE;
constexpr uint32_t kBootLoaderPointer = 0x08000000;
constexpr uint32_t kFlashBase = 0x08010000;
constexpr uint32_t kFlashSize = 0x80000;  // room for the tool's largest image and its padding
// Any NAME but the tool's; not arbitrary-address capable, as a static bootloader address is.
// Its bits 16 to 23 (identity number and manufacturer code) hold the device's address (0x20
// here), so that devices sharing a bus have NAMEs of their own: the kernel tracks a NAME at
// one address.
constexpr uint64_t kName = 0x0000'8100'0020'1939;
constexpr int kNameAddressShift = 16;

// The NAME a device claims at that address.
constexpr uint64_t nameAt(uint8_t address) {
  return (kName & ~(uint64_t{0xFF} << kNameAddressShift)) | uint64_t{address} << kNameAddressShift;
}
static_assert(nameAt(0x20) == kName);

// After the start, the device listens a little longer: a frame that still comes is a fault.
constexpr int64_t kGraceMicros = 300'000;

enum class Command : uint8_t {
  Erase = 0,
  Read = 1,
  Write = 2,
  StatusRequest = 3,
  OperationCompleted = 4,
  OperationFailed = 5,
  BootLoad = 6,
  EdcpGeneration = 7,
};
enum class Status : uint8_t { Proceed = 0, OperationCompleted = 4, OperationFailed = 5 };

// Where the bootloader stands, and the operation the tool has open with it: closed by the
// tool's Operation Completed, or by its next request once the device has answered it in full.
enum class Phase : uint8_t { Application, Bootloader, Erased, Started };
enum class Open : uint8_t {
  None,
  Boot,
  Erase,
  WriteAwaitingData,
  WriteDone,
  ReadSending,  // the Read's DM16 is with the kernel's transport; its Completed follows
  ReadDone,
  Start,
  Failed
};

struct Device {
  uint8_t address = 0x20;
  uint64_t name = kName;
  std::string serial = kDefaultSerial;
  uint32_t allowedMax = 0x7FF;  // the most a Write is allowed (-l); the DM15's 11 bits at most
  int ifindex = 0;
  int fd = -1;       // everything but the claim: static address, no NAME
  int claimFd = -1;  // the kernel sends an Address Claimed only from a socket bound to that NAME
  uint8_t tool = J1939_NO_ADDR;
  Phase phase = Phase::Application;
  Open open = Open::None;
  uint32_t writePointer = 0;
  uint32_t writeLength = 0;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> written = std::vector<uint8_t>(kFlashSize, 0);
  uint32_t highest = 0;  // offset one past the highest byte written
  uint64_t received = 0;
  unsigned writes = 0;
  unsigned messages = 0;
  unsigned singleFrames = 0;  // DM16 of 8 bytes or fewer, in one frame
  unsigned transfers = 0;     // receive sessions the kernel opened in the bootloader (error queue)
  unsigned reads = 0;
  uint64_t readBytes = 0;
  unsigned readsDelivered = 0;  // DM16 the kernel reported as taken by the tool (TX ACK)
  unsigned violations = 0;
  int64_t startedAt = -1;
  unsigned identAnswers = 0;     // identification answers handed to the kernel
  unsigned identAfterStart = 0;  // of them, once the application started
  int64_t lastIdentAt = -1;      // when the latest was handed over
};

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

int64_t nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void report(Device& device, const char* format, va_list args) {
  device.violations += 1;
  std::fprintf(stderr, "j1939_device: violation: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
}

__attribute__((format(printf, 2, 3))) void violation(Device& device, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(device, format, args);
  va_end(args);
}

const char* commandName(Command command) {
  switch (command) {
    case Command::Erase: return "Erase";
    case Command::Read: return "Read";
    case Command::Write: return "Write";
    case Command::StatusRequest: return "Status Request";
    case Command::OperationCompleted: return "Operation Completed";
    case Command::OperationFailed: return "Operation Failed";
    case Command::BootLoad: return "Boot Load";
    case Command::EdcpGeneration: return "EDCP Generation";
  }
  return "?";
}

sockaddr_can j1939Address(const Device& device, uint32_t pgn, uint8_t address, uint64_t name) {
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = device.ifindex;
  a.can_addr.j1939.name = name;
  a.can_addr.j1939.pgn = pgn;
  a.can_addr.j1939.addr = address;
  return a;
}

void sendTo(Device& device, int fd, uint32_t pgn, uint8_t destination, const uint8_t* data,
            size_t len) {
  const sockaddr_can to = j1939Address(device, pgn, destination, J1939_NO_NAME);
  if (sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(len)) {
    violation(device, "could not send PGN 0x%05" PRIX32 " to 0x%02X: %s", pgn, destination,
              std::strerror(errno));
  }
}

void sendClaim(Device& device) {
  uint8_t data[8];
  for (int i = 0; i < 8; ++i) {
    data[i] = static_cast<uint8_t>(device.name >> (8 * i));
  }
  sendTo(device, device.claimFd, J1939_PGN_ADDRESS_CLAIMED, J1939_NO_ADDR, data, sizeof data);
}

void sendDm15(Device& device, Status status, uint32_t allowed = 0) {
  const uint8_t data[8] = {static_cast<uint8_t>(allowed & 0xFF),
                           static_cast<uint8_t>(((allowed >> 8) & 0x7) << 5 | 0x10 |
                                                static_cast<unsigned>(status) << 1 | 1),
                           0xFF,
                           0xFF,
                           0xFF,
                           0xFF,
                           0xFF,  // seed 0xFFFF: no key needed
                           0xFF};
  sendTo(device, device.fd, kPgnDm15, device.tool, data, sizeof data);
}

// The request cannot be served: say so to the tool, which must close the operation.
__attribute__((format(printf, 2, 3))) void refuse(Device& device, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(device, format, args);
  va_end(args);
  sendDm15(device, Status::OperationFailed);
  device.open = Open::Failed;
}

void proceedAndComplete(Device& device, Open open) {
  sendDm15(device, Status::Proceed);
  sendDm15(device, Status::OperationCompleted);
  device.open = open;
}

void closeOperation(Device& device) {
  switch (device.open) {
    case Open::None: break;
    case Open::Boot: device.phase = Phase::Bootloader; break;
    case Open::Erase: device.phase = Phase::Erased; break;
    case Open::WriteAwaitingData:
      violation(device, "Write at 0x%08" PRIX32 " of %" PRIu32 " bytes closed before its DM16",
                device.writePointer, device.writeLength);
      break;
    case Open::ReadSending: violation(device, "Read closed before the tool took its DM16"); break;
    case Open::WriteDone:
    case Open::ReadDone:
    case Open::Failed: break;
    case Open::Start:
      device.phase = Phase::Started;
      device.startedAt = nowMicros();
      sendClaim(device);  // the application starts afresh and claims its address
      break;
  }
  device.open = Open::None;
}

void openWrite(Device& device, uint32_t pointer, uint32_t length) {
  device.writes += 1;
  if (device.phase != Phase::Erased) {
    refuse(device, "Write at 0x%08" PRIX32 " before the erase", pointer);
    return;
  }
  if (length == 0 || pointer < kFlashBase || pointer - kFlashBase >= kFlashSize ||
      length > kFlashSize - (pointer - kFlashBase)) {
    refuse(device, "Write at 0x%08" PRIX32 " of %" PRIu32 " bytes outside the application area",
           pointer, length);
    return;
  }
  const uint32_t offset = pointer - kFlashBase;
  const auto first = device.written.begin() + offset;
  const auto overlap = std::count(first, first + length, 1);
  if (overlap != 0) {
    refuse(device,
           "Write at 0x%08" PRIX32 " of %" PRIu32 " bytes overlaps %td bytes written before",
           pointer, length, overlap);
    return;
  }
  // What the Write asked, or less when this device takes less at a time: the DM16 then
  // carries that much, and the next Write starts behind it.
  const uint32_t allowed = std::min(length, device.allowedMax);
  device.writePointer = pointer;
  device.writeLength = allowed;
  device.open = Open::WriteAwaitingData;
  sendDm15(device, Status::Proceed, allowed);
}

// The bytes go out as a DM16 through the kernel: one frame for 7 bytes or fewer, else its
// transport with the tool as the receiver. The Operation Completed waits for the kernel's
// word that the tool acknowledged the message (the error queue's TX ACK).
void openRead(Device& device, uint32_t pointer, uint32_t length) {
  if (device.phase != Phase::Bootloader && device.phase != Phase::Erased) {
    refuse(device, "Read at 0x%08" PRIX32 " outside the bootloader", pointer);
    return;
  }
  if (length == 0 || pointer < kFlashBase || pointer - kFlashBase >= kFlashSize ||
      length > kFlashSize - (pointer - kFlashBase)) {
    refuse(device, "Read at 0x%08" PRIX32 " of %" PRIu32 " bytes outside the application area",
           pointer, length);
    return;
  }
  device.reads += 1;
  device.readBytes += length;
  sendDm15(device, Status::Proceed, length);
  std::vector<uint8_t> message(1 + length);
  message[0] = length < 0xFF ? static_cast<uint8_t>(length) : 0xFF;
  std::memcpy(message.data() + 1, device.flash.data() + (pointer - kFlashBase), length);
  sendTo(device, device.fd, kPgnDm16, device.tool, message.data(), message.size());
  if (message.size() <= 8) {
    sendDm15(device, Status::OperationCompleted);  // one frame: gone once it is sent
    device.open = Open::ReadDone;
    return;
  }
  device.open = Open::ReadSending;
}

void onDm14(Device& device, uint8_t source, const uint8_t* d, size_t len) {
  if (len != 8) {
    violation(device, "DM14 with %zu data bytes", len);
    return;
  }
  const uint32_t length = d[0] | static_cast<uint32_t>((d[1] >> 5) & 0x7) << 8;
  const auto command = static_cast<Command>((d[1] >> 1) & 0x7);
  const bool spatial = ((d[1] >> 4) & 1) != 0;
  const uint32_t pointer = d[2] | static_cast<uint32_t>(d[3]) << 8 |
                           static_cast<uint32_t>(d[4]) << 16 | static_cast<uint32_t>(d[5]) << 24;
  device.tool = source;
  if ((d[1] & 1) == 0) {
    violation(device, "DM14 %s with the reserved bit 0 of byte 1 clear", commandName(command));
  }
  if (command == Command::OperationCompleted) {
    if (device.open == Open::None) {
      violation(device, "Operation Completed at 0x%08" PRIX32 " with no operation open", pointer);
    }
    closeOperation(device);
    return;
  }
  if (device.open == Open::WriteAwaitingData || device.open == Open::ReadSending) {
    refuse(device,
           "%s at 0x%08" PRIX32 " while the DM16 of the Write at 0x%08" PRIX32 " is awaited",
           commandName(command), pointer, device.writePointer);
    return;
  }
  closeOperation(device);
  if (spatial) {
    refuse(device, "%s at 0x%08" PRIX32 " with a spatial pointer", commandName(command), pointer);
    return;
  }
  switch (command) {
    case Command::BootLoad:
      if (pointer == kBootLoaderPointer && device.phase == Phase::Application) {
        proceedAndComplete(device, Open::Boot);
      } else if (pointer == kFlashBase && device.phase == Phase::Erased && device.highest != 0) {
        proceedAndComplete(device, Open::Start);
      } else {
        refuse(device, "Boot Load at 0x%08" PRIX32 " out of turn", pointer);
      }
      break;
    case Command::Erase:
      if (pointer != kFlashBase || device.phase != Phase::Bootloader) {
        refuse(device, "Erase at 0x%08" PRIX32 " out of turn or place", pointer);
        break;
      }
      std::fill(device.flash.begin(), device.flash.end(), 0xFF);
      std::fill(device.written.begin(), device.written.end(), 0);
      proceedAndComplete(device, Open::Erase);
      break;
    case Command::Write: openWrite(device, pointer, length); break;
    case Command::Read: openRead(device, pointer, length); break;
    default: refuse(device, "unsupported %s at 0x%08" PRIX32, commandName(command), pointer); break;
  }
}

// A whole DM16 message, as the kernel hands it over after its end-of-message ack.
void onDm16(Device& device, uint8_t source, const uint8_t* d, size_t len) {
  device.messages += 1;
  if (device.open != Open::WriteAwaitingData || source != device.tool) {
    violation(device, "DM16 of %zu bytes from 0x%02X with no Write granted", len, source);
    return;
  }
  const uint32_t length = device.writeLength;
  const uint32_t pointer = device.writePointer;
  if (len < 1 + static_cast<size_t>(length)) {
    refuse(device, "DM16 for the Write at 0x%08" PRIX32 " of %" PRIu32 " bytes is %zu bytes long",
           pointer, length, len);
    return;
  }
  if (len <= 8) {
    // In one frame (J1939-21: no transport for 8 bytes or fewer): the count byte says exactly
    // how many data bytes follow, and 0xFF fills the rest of the frame.
    device.singleFrames += 1;
    if (d[0] != length) {
      violation(device, "DM16 in one frame with count byte %u for a Write of %" PRIu32 " bytes",
                d[0], length);
    }
    if (std::any_of(d + 1 + length, d + len, [](uint8_t b) { return b != 0xFF; })) {
      violation(device, "DM16 in one frame not filled with 0xFF after its %" PRIu32 " bytes",
                length);
    }
  } else if (d[0] != 0xFF && (d[0] < length || d[0] > len - 1)) {
    // The count byte: 0xFF leaves the size to the transport; a number must cover the Write.
    violation(device, "DM16 count byte %u for a Write of %" PRIu32 " bytes in %zu", d[0], length,
              len);
  }
  const uint32_t offset = pointer - kFlashBase;
  std::memcpy(device.flash.data() + offset, d + 1, length);
  std::fill_n(device.written.begin() + offset, length, 1);
  device.highest = std::max(device.highest, offset + length);
  device.received += length;
  sendDm15(device, Status::OperationCompleted);
  device.open = Open::WriteDone;
}

// A Request for an identification group: the text goes to the kernel, whose transport sends
// it (over 8 bytes: BAM to everyone for Component Identification, RTS/CTS to the asker for the
// others). False for another group.
bool answerIdentification(Device& device, uint32_t requested, uint8_t source) {
  std::vector<uint8_t> message;
  uint8_t destination = source;
  if (requested == kPgnComponentIdentification) {
    const std::string text = kComponentBeforeSerial + device.serial + kComponentAfterSerial;
    message.assign(text.begin(), text.end());
    destination = J1939_NO_ADDR;
  } else if (requested == kPgnEcuIdentification) {
    const std::string text = kEcuBeforeSerial + device.serial + kEcuAfterSerial;
    message.assign(text.begin(), text.end());
  } else if (requested == kPgnSoftwareIdentification) {
    const char* text = device.phase == Phase::Started ? kSoftwareAfter : kSoftwareBefore;
    message.push_back(1);  // one identification
    message.insert(message.end(), text, text + std::strlen(text));
  } else {
    return false;
  }
  sendTo(device, device.fd, requested, destination, message.data(), message.size());
  device.identAnswers += 1;
  device.identAfterStart += device.phase == Phase::Started ? 1 : 0;
  device.lastIdentAt = nowMicros();
  return true;
}

void onMessage(Device& device, uint32_t pgn, uint8_t source, uint8_t destination,
               const uint8_t* data, size_t len) {
  switch (pgn) {
    case J1939_PGN_REQUEST:
      // The tool asks for the group as the bytes FF EE 00; any group with 0xEE in the middle
      // is taken as Address Claimed, as field tools vary in the other bytes.
      if (len >= 3 && data[1] == kAddressClaimedPduFormat) {
        sendClaim(device);
      } else if (len >= 3) {
        answerIdentification(
            device, uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16, source);
      }
      break;
    case kPgnDm14:
      if (destination == device.address) {
        onDm14(device, source, data, len);
      }
      break;
    case kPgnDm16:
      if (destination == device.address) {
        onDm16(device, source, data, len);
      } else {
        violation(device, "DM16 of %zu bytes to 0x%02X", len, destination);
      }
      break;
    default: break;  // address claims and whatever else the bus carries
  }
}

void receive(Device& device) {
  uint8_t data[2048];
  alignas(cmsghdr) char control[256];
  for (;;) {
    sockaddr_can from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(device.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        // The socket's pending error: one of its own sends was given up by the kernel.
        violation(device, "receive: %s", std::strerror(errno));
      }
      return;
    }
    uint8_t destination = J1939_NO_ADDR;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_CAN_J1939 && c->cmsg_type == SCM_J1939_DEST_ADDR) {
        std::memcpy(&destination, CMSG_DATA(c), sizeof destination);
      }
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      violation(device, "a message of PGN 0x%05X over %zu bytes", from.can_addr.j1939.pgn,
                sizeof data);
      continue;
    }
    onMessage(device, from.can_addr.j1939.pgn, from.can_addr.j1939.addr, destination, data,
              static_cast<size_t>(n));
  }
}

// What the kernel's transport tells about its receive sessions: one note per RTS it took up
// and one per session it aborted (timeouts, bad sequence); an abort is the tool's fault here.
void drainErrorQueue(Device& device) {
  uint8_t data[256];
  alignas(cmsghdr) char control[512];
  for (;;) {
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(device.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      return;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_CAN_J1939 || c->cmsg_type != SCM_J1939_ERRQUEUE) {
        continue;
      }
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
        // The tool acknowledged a DM16 the kernel sent for us: the Read is done.
        if (ee.ee_info == SCM_TSTAMP_ACK && device.open == Open::ReadSending) {
          device.readsDelivered += 1;
          sendDm15(device, Status::OperationCompleted);
          device.open = Open::ReadDone;
        }
        continue;
      }
      switch (ee.ee_info) {
        case J1939_EE_INFO_RX_RTS:
          // The kernel also opens a receive session for the device's own broadcast, which it
          // hears back on the bus (the Component Identification, before the bootloader):
          // only the bootloader's are the DM16 transfers.
          if (device.phase != Phase::Application) device.transfers += 1;
          break;
        case J1939_EE_INFO_RX_ABORT:
          violation(device, "the kernel aborted a DM16 transfer: %s",
                    std::strerror(static_cast<int>(ee.ee_errno)));
          break;
        case J1939_EE_INFO_TX_ABORT:
          violation(device, "the kernel gave up a send: %s",
                    std::strerror(static_cast<int>(ee.ee_errno)));
          break;
        default: break;
      }
    }
  }
}

// The claim socket only sends; what it receives (address claims) is read and dropped.
void drainClaimSocket(const Device& device) {
  uint8_t data[16];
  while (recv(device.claimFd, data, sizeof data, MSG_DONTWAIT) >= 0) {
  }
}

int openSocket(const Device& device, uint64_t name, uint32_t rxPgn, const char* what) {
  const int fd = socket(PF_CAN, SOCK_DGRAM, CAN_J1939);
  if (fd < 0) {
    std::fprintf(stderr, "j1939_device: no CAN_J1939 socket (%s): %s\n", what,
                 std::strerror(errno));
    return -1;
  }
  const int on = 1;
  // Requests and claims go to global: both need broadcast, in and out. The device socket also
  // takes the kernel's notes on its receive sessions, which it gives only to sockets that ask
  // for receive time stamps. (SO_J1939_ERRQUEUE answers with the flag's new value, not 0.)
  // TX ACK: the kernel says when a DM16 it sent for us was acknowledged by its receiver.
  const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_ACK;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
      (name == J1939_NO_NAME &&
       (setsockopt(fd, SOL_CAN_J1939, SO_J1939_ERRQUEUE, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) < 0))) {
    std::fprintf(stderr, "j1939_device: setsockopt (%s): %s\n", what, std::strerror(errno));
    close(fd);
    return -1;
  }
  const sockaddr_can self = j1939Address(device, rxPgn, device.address, name);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    std::fprintf(stderr, "j1939_device: bind (%s): %s\n", what, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool writeFlash(const Device& device, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "j1939_device: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(device.flash.data(), 1, device.highest, out) == device.highest;
  return std::fclose(out) == 0 && ok;
}

bool parseNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && value <= max && text[0] != '-';
}

// A field of the identification texts: '*' would end it early; no space, so that it reads
// as one word in the logs.
bool serialFits(const std::string& serial) {
  return !serial.empty() && serial.size() <= 32 &&
         std::all_of(serial.begin(), serial.end(),
                     [](char c) { return c > ' ' && c < '\x7F' && c != '*'; });
}

int usage() {
  std::fprintf(stderr,
               "usage: j1939_device [-i IFACE] [-a ADDR] [-l BYTES] [-o FILE] [-s SERIAL] "
               "[-t SECONDS]\n"
               "  -i IFACE    CAN interface (default vcan0)\n"
               "  -a ADDR     static J1939 address, no NAME (default 0x20); the claim's NAME "
               "holds it\n"
               "  -l BYTES    allow at most this many bytes per Write, 1 to 2047 (default: what "
               "it asks)\n"
               "  -o FILE     on exit, the flash from 0x%08" PRIX32
               " up to the highest byte written\n"
               "  -s SERIAL   serial number in its identification, 1 to 32 printable "
               "ASCII characters but '*' (default %s)\n"
               "  -t SECONDS  overall limit (default 120)\n"
               "Exit status: 0 started with no violation, 1 otherwise, 2 usage, 3 CAN error.\n",
               kFlashBase, kDefaultSerial);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* interface = "vcan0";
  const char* output = nullptr;
  std::string serial = kDefaultSerial;
  unsigned long address = 0x20;
  unsigned long seconds = 120;
  unsigned long allowedMax = 0x7FF;
  int opt = 0;
  while ((opt = getopt(argc, argv, "i:a:l:o:s:t:")) != -1) {
    switch (opt) {
      case 'i': interface = optarg; break;
      case 'a':
        if (!parseNumber(optarg, J1939_MAX_UNICAST_ADDR, address)) return usage();
        break;
      case 'l':
        if (!parseNumber(optarg, 0x7FF, allowedMax) || allowedMax == 0) return usage();
        break;
      case 'o': output = optarg; break;
      case 's':
        serial = optarg;
        if (!serialFits(serial)) return usage();
        break;
      case 't':
        if (!parseNumber(optarg, 3600, seconds) || seconds == 0) return usage();
        break;
      default: return usage();
    }
  }
  if (optind != argc) {
    return usage();
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Device device;
  device.address = static_cast<uint8_t>(address);
  device.name = nameAt(device.address);
  device.serial = serial;
  device.allowedMax = static_cast<uint32_t>(allowedMax);
  device.ifindex = static_cast<int>(if_nametoindex(interface));
  if (device.ifindex == 0) {
    std::fprintf(stderr, "j1939_device: no interface %s\n", interface);
    return 3;
  }
  device.fd = openSocket(device, J1939_NO_NAME, J1939_NO_PGN, "device");
  if (device.fd >= 0) {
    device.claimFd = openSocket(device, device.name, J1939_PGN_ADDRESS_CLAIMED, "claim");
  }
  if (device.fd < 0 || device.claimFd < 0) {
    return 3;
  }
  std::printf("j1939_device: ready on %s at 0x%02X\n", interface, device.address);

  const int64_t limitAt = nowMicros() + static_cast<int64_t>(seconds) * 1'000'000;
  bool timedOut = false;
  while (stopRequested == 0) {
    const int64_t now = nowMicros();
    // After the start, a little longer than the latest identification answer too.
    const int64_t until =
        device.startedAt >= 0
            ? std::min(limitAt, std::max(device.startedAt, device.lastIdentAt) + kGraceMicros)
            : limitAt;
    if (now >= until) {
      timedOut = device.startedAt < 0;
      break;
    }
    pollfd fds[2] = {{device.fd, POLLIN, 0}, {device.claimFd, POLLIN, 0}};
    const auto waitMillis = static_cast<int>((until - now + 999) / 1000);
    if (poll(fds, 2, waitMillis) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "j1939_device: poll: %s\n", std::strerror(errno));
      break;
    }
    if ((fds[0].revents & POLLERR) != 0) drainErrorQueue(device);
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0) receive(device);
    if (fds[1].revents != 0) drainClaimSocket(device);
  }
  drainErrorQueue(device);

  bool saved = true;
  if (output != nullptr) {
    saved = writeFlash(device, output);
  }
  close(device.claimFd);
  close(device.fd);
  if (timedOut) {
    std::printf("j1939_device: time limit of %lu s reached\n", seconds);
  }
  std::printf("j1939_device: %" PRIu64
              " bytes received in %u DM16 messages for %u Writes; %u "
              "transfers taken up by the kernel; flash holds %" PRIu32 " bytes\n",
              device.received, device.messages, device.writes, device.transfers, device.highest);
  std::printf("j1939_device: %u DM16 messages came in one frame\n", device.singleFrames);
  std::printf("j1939_device: %u Reads served, %" PRIu64 " bytes; %u DM16 taken by the tool\n",
              device.reads, device.readBytes, device.readsDelivered);
  std::printf("j1939_device: %u identification answers sent, %u after the start\n",
              device.identAnswers, device.identAfterStart);
  const bool started = device.phase == Phase::Started;
  std::printf("j1939_device: %s\n", started ? "started" : "not started");
  if (device.violations == 0) {
    std::printf("j1939_device: no violations\n");
  } else {
    std::printf("j1939_device: %u violation%s\n", device.violations,
                device.violations == 1 ? "" : "s");
  }
  return started && device.violations == 0 && saved ? 0 : 1;
}
