// A stand-in for the adapter vendor's PCANBasic.dll, so that the Windows build runs under
// wine without hardware: the six operations, exported by ordinal only, serve the simulated
// bootloader device on a virtual bus that follows the host clock. TAVRIN_SIM_OPTIONS
// chooses the device's behaviour with the same options as the built-in simulated backend.
// When TAVRIN_STANDIN_REPORT names a file, closing the channel writes there what the device
// saw (departures from the exchange, whether it started the application, bytes written),
// how the library was called (the channel handle, the bit-rate code, the channel calls, and
// every departure from the calls the tool has always made) and the written flash bytes to
// the same name with ".flash" appended, for the test to compare with the image.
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
#include <map>
#include <string>
#include <vector>

#include "app/backend.h"
#include "can/bit_rate.h"
#include "can/j1939.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"

namespace {

constexpr const char* kReportVariable = "TAVRIN_STANDIN_REPORT";
// When set to N, every N-th write finds the transmit queue full (and sends nothing), as a
// real adapter's does now and then when the tool sends faster than the bus carries.
constexpr const char* kQueueFullVariable = "TAVRIN_STANDIN_QUEUE_FULL_EVERY";

// Statuses of the stand-in itself; the virtual bus returns its own for everything else.
constexpr DWORD kNotInitialized = 0x08000001u;  // an operation before ordinal 1 succeeded
constexpr DWORD kBadOptions = 0x08000002u;      // TAVRIN_SIM_OPTIONS was refused
constexpr DWORD kNoSuchLanguage = 0x08000003u;  // a text asked for in another language

constexpr WORD kEnglish = 9;
constexpr WORD kAllChannels = 0;  // what ordinal 2 is always given

// How the tool calls the library, held against what it has always done: one channel handle
// for everything, a bit-rate code of the table and three zeros to open it, reads without a
// time stamp record, ordinal 2 with 0, texts in English, and the channel call (ordinal 3)
// once just before the last data packet of each block, a packet the queue refused keeping
// its call for the retry.
struct CallCheck {
  WORD channel = 0;  // as opened
  WORD bitRateCode = 0;
  unsigned long channelCalls = 0;
  bool callPending = false;  // ordinal 3 made, its packet not yet taken
  // Packets announced by the latest request to send of each pair of addresses.
  std::map<uint16_t, uint8_t> announced;
  std::vector<std::string> departures;  // each kind once
};

// Exports by ordinal take no context, so the one bus is the library's own, alive from
// ordinal 1 to ordinal 2.
struct StandIn {
  Platform host{};
  VirtualBus* bus = nullptr;
  SimDevice* device = nullptr;
  Adapter adapter{};
  std::string optionsError;  // why TAVRIN_SIM_OPTIONS was refused
  unsigned long queueFullEvery = 0;
  unsigned long writes = 0;
  CallCheck calls;
};

StandIn& standIn() {
  static StandIn instance;
  return instance;
}

void depart(CallCheck& calls, const std::string& what) {
  if (std::find(calls.departures.begin(), calls.departures.end(), what) == calls.departures.end()) {
    calls.departures.push_back(what);
  }
}

void checkChannel(CallCheck& calls, WORD channel, const char* operation) {
  if (channel != calls.channel) {
    depart(calls, std::string(operation) + " on another channel than the one opened");
  }
}

// A write as the library sees it, accepted or not: the last packet of a block must come
// right after its channel call, and a channel call must be followed by one.
void checkWrite(CallCheck& calls, const CanFrame& frame, bool accepted) {
  const uint8_t format = identifierPduFormat(frame.id);
  const auto pair =
      static_cast<uint16_t>(identifierSource(frame.id) << 8 | identifierDestination(frame.id));
  if (format == kPfTransportControl && frame.data[0] == kTpCmRequestToSend) {
    calls.announced[pair] = frame.data[3];
  }
  const auto block = calls.announced.find(pair);
  const bool last = format == kPfTransportData && block != calls.announced.end() &&
                    frame.data[0] == block->second;
  if (last && !calls.callPending) {
    depart(calls, "the last packet of a block written without the channel call before it");
  }
  if (!last && calls.callPending) {
    depart(calls, "a channel call not followed by the last packet of a block");
  }
  calls.callPending = last && !accepted;
}

// The device acts on everything that fell due since the tool's previous call.
void catchUp(StandIn& s) { busAdvanceTo(*s.bus, nowMicros(s.host)); }

bool openBus(StandIn& s) {
  SimDeviceOptions options;
  s.optionsError.clear();
  if (!simDeviceParseOptions(options, std::getenv(kSimOptionsVariable), &s.optionsError)) {
    return false;
  }
  s.host = hostPlatform();
  s.bus = new VirtualBus{};
  s.bus->nowMicros = nowMicros(s.host);
  s.bus->wireTime = true;  // frames take their real time on the bus, as on a real adapter
  const char* every = std::getenv(kQueueFullVariable);
  s.queueFullEvery = every != nullptr ? std::strtoul(every, nullptr, 10) : 0;
  s.writes = 0;
  s.device = simDeviceAttach(*s.bus, options);
  s.adapter = virtualBusAdapter(*s.bus);
  return true;
}

void writeReport(const StandIn& s, const char* path) {
  if (std::FILE* report = std::fopen(path, "wb")) {
    for (const std::string& violation : simDeviceViolations(*s.device)) {
      std::fprintf(report, "violation: %s\n", violation.c_str());
    }
    std::fprintf(report, "started: %s\n", simDeviceStarted(*s.device) ? "yes" : "no");
    std::fprintf(report, "bytes written: %u\n", simDeviceBytesWritten(*s.device));
    std::fprintf(report, "queue full: %lu\n",
                 s.queueFullEvery != 0 ? s.writes / s.queueFullEvery : 0UL);
    std::fprintf(report, "channel: 0x%04X\n", static_cast<unsigned>(s.calls.channel));
    std::fprintf(report, "bit-rate code: 0x%04X\n", static_cast<unsigned>(s.calls.bitRateCode));
    std::fprintf(report, "channel calls: %lu\n", s.calls.channelCalls);
    for (const std::string& departure : s.calls.departures) {
      std::fprintf(report, "violation: library call: %s\n", departure.c_str());
    }
    std::fclose(report);
  }
  const std::string flashPath = std::string(path) + ".flash";
  if (std::FILE* flash = std::fopen(flashPath.c_str(), "wb")) {
    std::fwrite(simDeviceFlash(*s.device), 1, simDeviceBytesWritten(*s.device), flash);
    std::fclose(flash);
  }
}

void closeBus(StandIn& s) {
  simDeviceDestroy(s.device);
  delete s.bus;
  s = StandIn{};
}

}  // namespace

extern "C" {

DWORD WINAPI standinInitialize(WORD channel, WORD btr0btr1, BYTE hardwareType, DWORD ioPort,
                               WORD interrupt) {
  StandIn& s = standIn();
  if (s.bus == nullptr && !openBus(s)) {
    return kBadOptions;
  }
  s.calls.channel = channel;
  s.calls.bitRateCode = btr0btr1;
  const BitRate* rate = bitRateForCode(btr0btr1);
  if (rate == nullptr) {
    depart(s.calls, "opened with a bit-rate code the tool does not have");
  }
  if (hardwareType != 0 || ioPort != 0 || interrupt != 0) {
    depart(s.calls, "opened with a hardware type, I/O port or interrupt other than 0");
  }
  catchUp(s);
  return adapterInitialize(s.adapter, rate != nullptr ? static_cast<uint32_t>(rate->kbits) : 0);
}

DWORD WINAPI standinUninitialize(WORD channel) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  if (channel != kAllChannels) {
    depart(s.calls, "released with a channel handle instead of 0");
  }
  catchUp(s);
  busFlushTool(*s.bus);  // what the tool wrote last still goes out, as from real hardware
  const DWORD status = adapterRelease(s.adapter);
  if (const char* path = std::getenv(kReportVariable); path != nullptr && path[0] != '\0') {
    writeReport(s, path);
  }
  closeBus(s);
  return status;
}

DWORD WINAPI standinChannelCall(WORD channel) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  checkChannel(s.calls, channel, "a channel call");
  if (s.calls.callPending) {
    depart(s.calls, "two channel calls before one packet");
  }
  s.calls.callPending = true;
  s.calls.channelCalls += 1;
  return kAdapterOk;  // nothing the bus would notice
}

DWORD WINAPI standinRead(WORD channel, CanFrame* frame, void* timestamp) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  checkChannel(s.calls, channel, "a read");
  if (timestamp != nullptr) {
    depart(s.calls, "a read asked for a time stamp record");
  }
  catchUp(s);
  return adapterRead(s.adapter, frame, nullptr);
}

DWORD WINAPI standinWrite(WORD channel, CanFrame* frame) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  checkChannel(s.calls, channel, "a write");
  catchUp(s);
  s.writes += 1;
  if (s.queueFullEvery != 0 && s.writes % s.queueFullEvery == 0) {
    checkWrite(s.calls, *frame, false);
    return kAdapterQueueFull;  // the library's own status for a full transmit queue
  }
  const DWORD status = adapterWrite(s.adapter, *frame);
  checkWrite(s.calls, *frame, status == kAdapterOk);
  return status;
}

DWORD WINAPI standinErrorText(DWORD status, WORD language, char* buffer) {
  StandIn& s = standIn();
  if (language != kEnglish) {
    return kNoSuchLanguage;  // no text: the tool's own fallback shows, and the check fails
  }
  if (status == kBadOptions) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: %s refused: %s",
                  kSimOptionsVariable, s.optionsError.c_str());
    return 0;
  }
  if (status == kNotInitialized) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: channel not open");
    return 0;
  }
  return s.bus == nullptr ? kNotInitialized : adapterErrorText(s.adapter, status, buffer);
}

}  // extern "C"
