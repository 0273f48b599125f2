// A stand-in RP1210 driver (implementation STANDIN, a test fixture, never shipped), so that
// the Windows build's RP1210 backend runs under wine without hardware: the API's functions,
// exported by name, serve the simulated bootloader device on a virtual bus that follows the
// host clock. It behaves as the RP1210 documents say a driver does: one raw CAN client on
// device 1, every filter closed until command 3, time stamps in ticks of its INI's
// TimeStampWeight, the error codes and their texts. TAVRIN_STANDIN_OPTIONS chooses the
// device's behaviour (the options of TAVRIN_SIM_OPTIONS); TAVRIN_STANDIN_FLASH_OUT names a
// file that receives the device's application area when the client disconnects, and
// TAVRIN_STANDIN_REPORT one that receives what the device saw and every departure from the
// calls a client must make.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "can/adapter.h"
#include "can/rp1210_protocol.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"

namespace {

constexpr const char* kOptionsVariable = "TAVRIN_STANDIN_OPTIONS";
constexpr const char* kFlashOutVariable = "TAVRIN_STANDIN_FLASH_OUT";
constexpr const char* kReportVariable = "TAVRIN_STANDIN_REPORT";
// When set to N, every N-th message finds the transmit queue full (and is not sent).
constexpr const char* kQueueFullVariable = "TAVRIN_STANDIN_QUEUE_FULL_EVERY";

constexpr short kDeviceId = 1;  // [DeviceInformation1] DeviceID=1 of STANDIN.INI
constexpr short kClientId = 3;  // not 0, so that a client that ignores it is caught
constexpr short kErrCodeNotFound = 152;
constexpr DWORD kValueSize = 64;

// The texts of the error codes this driver returns, in RP1210's words.
struct ErrorText {
  short code;
  const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {kRp1210ErrInvalidClientId, "Invalid client ID"},
    {kRp1210ErrClientAlreadyConnected, "Client already connected"},
    {kRp1210ErrInvalidDevice, "Invalid device"},
    {kRp1210ErrInvalidProtocol, "Invalid protocol"},
    {kRp1210ErrTxQueueFull, "Transmit queue full"},
    {kRp1210ErrMessageTooLong, "Message too long"},
    {kRp1210ErrInvalidCommand, "Invalid command"},
};

// The API takes no context beyond the client ID, so the one client is the driver's own,
// alive from connect to disconnect.
struct StandIn {
  Platform host{};
  VirtualBus* bus = nullptr;
  SimDevice* device = nullptr;
  Adapter adapter{};
  bool connected = false;
  bool filtersPass = false;  // RP1210: every filter closed until the client opens them
  bool echo = false;
  uint32_t timeStampWeight = 1;
  uint32_t kbits = 0;
  std::string optionsError;  // why TAVRIN_STANDIN_OPTIONS was refused
  unsigned long queueFullEvery = 0;
  unsigned long sends = 0;
  unsigned long queueFull = 0;
  unsigned long dropped = 0;            // frames the closed filters kept from the client
  std::vector<std::string> departures;  // each kind once
};

StandIn& standIn() {
  static StandIn instance;
  return instance;
}

void depart(StandIn& s, const std::string& what) {
  if (std::find(s.departures.begin(), s.departures.end(), what) == s.departures.end()) {
    s.departures.push_back(what);
  }
}

// This driver's INI beside RP121032.INI in the Windows folder, as the client reads it.
uint32_t iniTimeStampWeight() {
  char folder[MAX_PATH] = {};
  GetWindowsDirectoryA(folder, MAX_PATH);
  const std::string ini = std::string(folder) + "\\STANDIN.INI";
  char value[kValueSize] = {};
  GetPrivateProfileStringA("VendorInformation", "TimeStampWeight", "1", value, kValueSize,
                           ini.c_str());
  const unsigned long weight = std::strtoul(value, nullptr, 10);
  return weight > 0 ? static_cast<uint32_t>(weight) : 1;
}

// "CAN:Baud=N" with an optional ",Channel=1": the rate, or 0 for anything else.
uint32_t rawCanRate(const char* protocol) {
  for (const uint32_t kbits : {125u, 250u, 500u, 1000u}) {
    const std::string plain = rp1210ConnectString(kbits, 0);
    if (plain == protocol || rp1210ConnectString(kbits, 1) == protocol) {
      return kbits;
    }
  }
  return 0;
}

void catchUp(StandIn& s) { busAdvanceTo(*s.bus, nowMicros(s.host)); }

bool openBus(StandIn& s) {
  SimDeviceOptions options;
  s.optionsError.clear();
  if (!simDeviceParseOptions(options, std::getenv(kOptionsVariable), &s.optionsError)) {
    return false;
  }
  s.host = hostPlatform();
  s.bus = new VirtualBus{};
  s.bus->nowMicros = nowMicros(s.host);
  s.bus->wireTime = true;  // frames take their real time on the bus, as on a real adapter
  const char* every = std::getenv(kQueueFullVariable);
  s.queueFullEvery = every != nullptr ? std::strtoul(every, nullptr, 10) : 0;
  s.device = simDeviceAttach(*s.bus, options);
  s.adapter = virtualBusAdapter(*s.bus);
  return true;
}

void writeReport(const StandIn& s, const char* path) {
  std::FILE* report = std::fopen(path, "wb");
  if (report == nullptr) {
    return;
  }
  for (const std::string& violation : simDeviceViolations(*s.device)) {
    std::fprintf(report, "violation: %s\n", violation.c_str());
  }
  for (const std::string& departure : s.departures) {
    std::fprintf(report, "violation: RP1210 call: %s\n", departure.c_str());
  }
  std::fprintf(report, "started: %s\n", simDeviceStarted(*s.device) ? "yes" : "no");
  std::fprintf(report, "bytes written: %u\n", simDeviceBytesWritten(*s.device));
  std::fprintf(report, "baud: %u\n", static_cast<unsigned>(s.kbits));
  std::fprintf(report, "queue full: %lu\n", s.queueFull);
  std::fprintf(report, "dropped by filters: %lu\n", s.dropped);
  std::fclose(report);
}

void closeBus(StandIn& s) {
  simDeviceDestroy(s.device);
  delete s.bus;
  s = StandIn{};
}

bool isClient(StandIn& s, short client, const char* operation) {
  if (s.connected && client == kClientId) {
    return true;
  }
  depart(s, std::string(operation) + " with a client ID that is not connected");
  return false;
}

}  // namespace

extern "C" {

__declspec(dllexport) short WINAPI RP1210_ClientConnect(HWND, short deviceId, const char* protocol,
                                                        long, long, short appPacketizing) {
  StandIn& s = standIn();
  if (s.connected) {
    return kRp1210ErrClientAlreadyConnected;
  }
  if (deviceId != kDeviceId) {
    return kRp1210ErrInvalidDevice;
  }
  const uint32_t kbits = protocol != nullptr ? rawCanRate(protocol) : 0;
  if (kbits == 0) {
    return kRp1210ErrInvalidProtocol;
  }
  if (appPacketizing != 0) {
    depart(s, "connected with the application packetizing (a J1939 setting)");
  }
  if (!openBus(s)) {
    return kRp1210ErrConnectionAttemptFailed;  // its text tells why
  }
  s.connected = true;
  s.kbits = kbits;
  s.timeStampWeight = iniTimeStampWeight();
  catchUp(s);
  if (adapterInitialize(s.adapter, kbits) != kAdapterOk) {
    closeBus(s);
    return kRp1210ErrHardwareNotResponding;
  }
  return kClientId;
}

__declspec(dllexport) short WINAPI RP1210_ClientDisconnect(short client) {
  StandIn& s = standIn();
  if (!isClient(s, client, "a disconnect")) {
    return kRp1210ErrInvalidClientId;
  }
  catchUp(s);
  busFlushTool(*s.bus);  // what the client sent last still goes out, as from real hardware
  adapterRelease(s.adapter);
  if (const char* path = std::getenv(kFlashOutVariable); path != nullptr && path[0] != '\0') {
    simDeviceWriteFlash(*s.device, path);
  }
  if (const char* path = std::getenv(kReportVariable); path != nullptr && path[0] != '\0') {
    writeReport(s, path);
  }
  closeBus(s);
  return 0;
}

__declspec(dllexport) short WINAPI
    RP1210_SendMessage(short client, char* message, short size, short notify, short block) {
  StandIn& s = standIn();
  if (!isClient(s, client, "a send")) {
    return kRp1210ErrInvalidClientId;
  }
  if (notify != 0 || block != 0) {
    depart(s, "a send that blocks or asks for notification");
  }
  // The send layout is the read layout without the time stamp.
  uint8_t read[kRp1210MaxCanMessage + 1] = {};
  if (size < 1 || static_cast<size_t>(size) > kRp1210MaxCanMessage - kRp1210TimeStampBytes) {
    return kRp1210ErrMessageTooLong;
  }
  std::memcpy(read + kRp1210TimeStampBytes, message, static_cast<size_t>(size));
  CanFrame frame{};
  uint32_t stamp = 0;
  if (!rp1210DecodeCan(read, kRp1210TimeStampBytes + static_cast<size_t>(size), &frame, &stamp)) {
    return kRp1210ErrMessageTooLong;
  }
  catchUp(s);
  s.sends += 1;
  if (s.queueFullEvery != 0 && s.sends % s.queueFullEvery == 0) {
    s.queueFull += 1;
    return kRp1210ErrTxQueueFull;
  }
  return adapterWrite(s.adapter, frame) == kAdapterOk ? 0 : kRp1210ErrTxQueueFull;
}

__declspec(dllexport) short WINAPI
    RP1210_ReadMessage(short client, char* message, short size, short block) {
  StandIn& s = standIn();
  if (!isClient(s, client, "a read")) {
    return -kRp1210ErrInvalidClientId;
  }
  if (block != 0) {
    depart(s, "a blocking read");
  }
  catchUp(s);
  CanFrame frame{};
  ReceiveTime time;
  while (adapterRead(s.adapter, &frame, &time) == kAdapterOk) {
    if (!s.filtersPass) {
      s.dropped += 1;  // RP1210: a client that opened no filter receives nothing
      continue;
    }
    uint8_t out[kRp1210MaxCanMessage] = {};
    const auto ticks = static_cast<uint32_t>(time.micros / s.timeStampWeight);
    for (size_t i = 0; i < kRp1210TimeStampBytes; ++i) {
      out[i] = static_cast<uint8_t>(ticks >> (8 * (kRp1210TimeStampBytes - 1 - i)));
    }
    const size_t length =
        kRp1210TimeStampBytes + rp1210EncodeCan(frame, out + kRp1210TimeStampBytes);
    if (size < 0 || static_cast<size_t>(size) < length) {
      return -kRp1210ErrMessageTooLong;
    }
    std::memcpy(message, out, length);
    return static_cast<short>(length);
  }
  return 0;
}

__declspec(dllexport) short WINAPI
    RP1210_SendCommand(short command, short client, char* data, short size) {
  StandIn& s = standIn();
  if (!isClient(s, client, "a command")) {
    return kRp1210ErrInvalidClientId;
  }
  if (command == kRp1210CommandSetAllFiltersToPass) {
    s.filtersPass = true;
    return 0;
  }
  if (command == kRp1210CommandEchoTransmittedMessages && size == 1) {
    s.echo = data[0] != static_cast<char>(kRp1210EchoOff);
    if (s.echo) {
      depart(s, "echo turned on");  // its reads would carry an echo byte this driver omits
    }
    return 0;
  }
  return kRp1210ErrInvalidCommand;
}

__declspec(dllexport) short WINAPI RP1210_GetErrorMsg(short code, char* text) {
  StandIn& s = standIn();
  if (code == kRp1210ErrConnectionAttemptFailed) {
    std::snprintf(text, kRp1210ErrorMessageSize, "Stand-in RP1210: %s refused: %s",
                  kOptionsVariable, s.optionsError.c_str());
    return 0;
  }
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) {
      std::snprintf(text, kRp1210ErrorMessageSize, "%s", entry.text);
      return 0;
    }
  }
  return kErrCodeNotFound;
}

}  // extern "C"
