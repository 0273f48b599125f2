// The Linux backend: one SocketCAN interface (a USB dongle, an on-board controller, slcan,
// vcan), named at start-up. It owns the raw socket, the interface's bit rate and state
// checks, the kernel's receive time of each frame and the texts of its statuses; the frame
// path above it is unaware.
#pragma once
#include <string>
#include <vector>

#include "can/adapter.h"

struct SocketCanBackend;

// Statuses of this backend. Distinct from 0 and from each other; each has a text through
// the adapter's errorText, which also names the interface and the command that fixes it.
enum SocketCanStatus : AdapterStatus {
  kSocketCanNoFrame = 0x5C000001,          // read: nothing queued
  kSocketCanNotOpen = 0x5C000002,          // read or write before a successful open
  kSocketCanUnknownBitRate = 0x5C000004,   // a rate outside the four of the command line
  kSocketCanNoKernelSupport = 0x5C000005,  // the kernel has no CAN raw sockets
  kSocketCanNoSuchInterface = 0x5C000006,  // no interface of that name
  kSocketCanNotCanInterface = 0x5C000007,  // the interface exists but carries no CAN
  kSocketCanBitRateMismatch = 0x5C000008,  // up at another bit rate
  kSocketCanNotPermitted = 0x5C000009,     // down, and this process may not configure it
  kSocketCanConfigureFailed = 0x5C00000A,  // down, and setting the bit rate or starting failed
  kSocketCanBusOff = 0x5C00000B,           // up, but the controller is bus-off
  kSocketCanSocketFailed = 0x5C00000C,     // socket or bind failed for another reason
  // write: the kernel's queue is full (ENOBUFS, EAGAIN); the frame may be written again
  kSocketCanTransmitQueueFull = kAdapterQueueFull,
  kSocketCanInterfaceDown = 0x5C00000E,  // read or write: the interface went down
  kSocketCanReadFailed = 0x5C00000F,     // read: another error of the socket
  kSocketCanWriteFailed = 0x5C000010,    // write: another error of the socket
  kSocketCanInvalidFrame = 0x5C000011,   // write: length above 8 or identifier too wide
  kSocketCanNoText = 0x5C0000FF,         // errorText: no text for the status asked about
};

// interfaceName: at most 15 characters are usable (a longer one fails the open with
// kSocketCanNoSuchInterface).
SocketCanBackend* socketCanCreate(const char* interfaceName);
Adapter socketCanAdapter(SocketCanBackend* backend);
void socketCanDestroy(SocketCanBackend* backend);

// The open socket, for a caller that waits on it with poll(); -1 while closed.
int socketCanDescriptor(const SocketCanBackend* backend);

// What a failed operation was about; the text of its status quotes it.
struct SocketCanDetails {
  const char* interfaceName;
  uint32_t requestedKbits;    // bit rate asked for, kbit/s
  uint32_t requestedBitRate;  // bit/s of it, 0 for a rate the tool does not speak
  uint32_t actualBitRate;     // bit/s the interface runs at, 0 when it has no bit timing
  bool hasBitTiming;          // false for vcan and the like, which take any rate
  int error;                  // errno of the failure, 0 when none
};
// Fills buffer (kAdapterErrorTextSize bytes) with the English text of a status of this
// backend: what is wrong and the command that fixes it. False for a status it does not know.
bool socketCanStatusText(AdapterStatus status, const SocketCanDetails& details, char* buffer);

// The names of this machine's CAN interfaces (link type ARPHRD_CAN: can0, vcan0, slcan0), up
// or down, in the kernel's order; none where the kernel has no CAN or /sys is not mounted.
std::vector<std::string> socketCanInterfaceNames();
