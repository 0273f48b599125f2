// The English texts of the SocketCAN backend's statuses: what is wrong and the command that
// fixes it. Kept apart from the socket code so the texts can be read and tested alone.
#include <cstdio>
#include <cstring>

#include "can/socketcan_adapter.h"

namespace {

// A null interface name becomes an empty string, because strncmp and each %s below need a real
// string: passing null to either is undefined.
const char* nameOf(const SocketCanDetails& details) {
  return details.interfaceName != nullptr ? details.interfaceName : "";
}

// The system's words for the error behind the status.
const char* reasonOf(const SocketCanDetails& details) {
  // Error 0 means that no system error came with the status; strerror(0) would put a text of
  // success into a failure message. The pointer strerror returns may be overwritten by a later
  // call, so the callers format it at once and don't keep it.
  return details.error != 0 ? std::strerror(details.error) : "no details";
}

// Whether the interface is there and is a CAN interface this system can open.
bool interfaceText(AdapterStatus status, const SocketCanDetails& details, char* buffer) {
  const char* name = nameOf(details);
  const char* why = reasonOf(details);
  // The buffer comes without a size, so the caller must provide at least kAdapterErrorTextSize
  // bytes. snprintf cuts a longer text to fit and still terminates it.
  const size_t size = kAdapterErrorTextSize;
  switch (status) {
    case kSocketCanNoKernelSupport:
      std::snprintf(buffer, size,
                    "This Linux kernel has no SocketCAN raw sockets (%s). Load them with: "
                    "modprobe can-raw",
                    why);
      break;
    case kSocketCanNoSuchInterface:
      // Compares the first four characters only, so vcan0 and vcan12 both get the command that
      // creates them. An empty name or one such as can0 takes the other branch, since a hardware
      // interface appears with its adapter and cannot be created by hand.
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
    case kSocketCanSocketFailed:
      std::snprintf(buffer, size, "Cannot open a CAN socket on %s: %s", name, why);
      break;
    // Returning false leaves the buffer untouched and passes the status on to the next group in
    // socketCanStatusText.
    default: return false;
  }
  return true;
}

// The interface's bit rate, and bringing it up.
bool configurationText(AdapterStatus status, const SocketCanDetails& details, char* buffer) {
  const char* name = nameOf(details);
  const char* why = reasonOf(details);
  // Whole kbit/s for the reader, bit/s for the command, since the bitrate argument of ip counts in
  // bit/s: 500000 reads as 500 in the sentence and stays 500000 in the command. The division drops
  // any remainder.
  const unsigned kbit = details.requestedBitRate / 1000;
  const unsigned bitRate = details.requestedBitRate;
  const size_t size = kAdapterErrorTextSize;
  switch (status) {
    case kSocketCanUnknownBitRate:
      // Prints requestedKbits, not the quotient above; the cast makes the argument match %u.
      std::snprintf(buffer, size, "Bit rate %u kbit/s is not one of 125, 250, 500 or 1000 kbit/s",
                    static_cast<unsigned>(details.requestedKbits));
      break;
    case kSocketCanBitRateMismatch:
      // The command takes the interface down first because the kernel refuses a new bit rate while
      // it is up. With can0 at 250000 and 500000 requested, the text names 250000 bit/s and 500
      // kbit/s, and the command sets 500000.
      std::snprintf(buffer, size,
                    "%s runs at %u bit/s, not at the %u kbit/s asked for. Set it with: ip link "
                    "set %s down && ip link set %s type can bitrate %u && ip link set %s up",
                    name, details.actualBitRate, kbit, name, name, bitRate, name);
      break;
    case kSocketCanNotPermitted:
      // Without bit timing there is no rate to set, so the other branch's command only brings the
      // interface up.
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
      // Same split as for kSocketCanNotPermitted, but here the system's reason is printed too.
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
    default: return false;
  }
  return true;
}

// A running interface and its frames.
bool busText(AdapterStatus status, const SocketCanDetails& details, char* buffer) {
  const char* name = nameOf(details);
  const char* why = reasonOf(details);
  const size_t size = kAdapterErrorTextSize;
  switch (status) {
    case kAdapterOk: std::snprintf(buffer, size, "No error"); break;
    case kSocketCanNoFrame: std::snprintf(buffer, size, "No CAN frame received on %s", name); break;
    case kSocketCanNotOpen:
      std::snprintf(buffer, size, "CAN interface %s is not open", name);
      break;
    case kSocketCanBusOff:
      // A controller that is bus-off takes no part in traffic until it is restarted, hence down
      // and then up.
      std::snprintf(buffer, size,
                    "%s is bus-off. Check the wiring, termination and bit rate, then restart it "
                    "with: ip link set %s down && ip link set %s up",
                    name, name, name);
      break;
    case kSocketCanTransmitQueueFull:
      // A frame that no other node acknowledges is sent again and again, so the queue behind it
      // does not drain; hence the question in the text.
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
    default: return false;
  }
  return true;
}

}  // namespace

// The || stops at the first group that knows the status, so one text at most is written. For
// kSocketCanBusOff the first two groups return false and busText fills the buffer. A new status
// needs a case in one group only; without one the result is false and the buffer is unchanged.
bool socketCanStatusText(AdapterStatus status, const SocketCanDetails& details, char* buffer) {
  // Each group says false for a status not its own; false from all: the caller prints its
  // fallback with the number.
  return interfaceText(status, details, buffer) || configurationText(status, details, buffer) ||
         busText(status, details, buffer);
}
