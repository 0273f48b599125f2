// The adapter table over an RP1210 driver: the INI files read with Windows' profile API, the
// DLL loaded by full path and its functions taken by name on the first adapterInitialize,
// one raw CAN client connected with every filter open and echo off. Statuses of the driver
// (128 and above) are kept apart from this backend's own and from the seam's "queue full";
// their text is the driver's RP1210_GetErrorMsg.
#include "can/rp1210_adapter.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "can/bit_rate.h"
#include "can/rp1210_protocol.h"
#include "platform/clock.h"

namespace {

// The driver's exports: the Windows API calling convention (__stdcall on 32-bit x86), short
// arguments and results, as RP1210 declares them.
using ClientConnectFn = short(WINAPI*)(HWND window, short deviceId, const char* protocol,
                                       long transmitBufferSize, long receiveBufferSize,
                                       short appPacketizing);
using ClientDisconnectFn = short(WINAPI*)(short client);
using SendMessageFn = short(WINAPI*)(short client, char* message, short size, short notify,
                                     short block);
using ReadMessageFn = short(WINAPI*)(short client, char* message, short size, short block);
using SendCommandFn = short(WINAPI*)(short command, short client, char* data, short size);
using GetErrorMsgFn = short(WINAPI*)(short code, char* text);

// A driver's status `code` (128 and above) as an adapter status: never 0, never the seam's
// queue full, never one of this backend's own.
constexpr AdapterStatus kDriverStatusBase = 0x52100000u;
// This backend's own statuses; each has a text made when it happened.
constexpr AdapterStatus kNotRegistered = 0x52000001u;     // no such implementation, or no INI
constexpr AdapterStatus kNoDevice = 0x52000002u;          // no device of that ID, or none with CAN
constexpr AdapterStatus kLibraryNotLoaded = 0x52000003u;  // the DLL is missing or unusable
constexpr AdapterStatus kFunctionMissing = 0x52000004u;   // the DLL lacks a function
constexpr AdapterStatus kNoBitRate = 0x52000005u;         // a rate the tool does not speak
constexpr AdapterStatus kBadName = 0x52000006u;           // the interface name is malformed
constexpr AdapterStatus kNotConnected = 0x52000007u;      // read or write without a client
constexpr AdapterStatus kNothingRead = 0x52000008u;       // read: no message waiting
constexpr AdapterStatus kBadMessage = 0x52000009u;        // read: a message that is no CAN frame

constexpr short kNoBufferSize = 0;  // the driver's default queue sizes
// Echo off is RP1210's default, so a driver that knows no command 16 is no reason to stop.
constexpr short kErrCommandNotSupported = 143;
// Windows' "not a valid Win32 application": the DLL is built for the other word size.
constexpr DWORD kErrorBadExeFormat = 193;
constexpr unsigned kProgramBits = static_cast<unsigned>(sizeof(void*) * 8);
constexpr DWORD kSectionNamesSize = 32768;
constexpr DWORD kValueSize = 1024;

struct Functions {
  ClientConnectFn connect = nullptr;
  ClientDisconnectFn disconnect = nullptr;
  SendMessageFn send = nullptr;
  ReadMessageFn read = nullptr;
  SendCommandFn command = nullptr;
  GetErrorMsgFn errorMessage = nullptr;
};

}  // namespace

struct Rp1210Backend {
  std::string interfaceName;
  Platform host{};
  HMODULE module = nullptr;
  Functions call;
  bool connected = false;
  short client = 0;
  Rp1210Clock clock;
  AdapterStatus ownStatus = kAdapterOk;  // the last of this backend's statuses with a text
  char ownText[kAdapterErrorTextSize] = {};
};

namespace {

std::string windowsFolder() {
  char path[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryA(path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(path) : std::string("C:\\Windows");
}

// For a 32-bit program on 64-bit Windows this is System32 as the program sees it, which
// Windows redirects to SysWOW64, where RP1210 installs 32-bit drivers.
std::string systemFolder() {
  char path[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(path) : windowsFolder() + "\\System32";
}

bool profileValue(void*, const std::string& file, const char* section, const char* key,
                  std::string* text) {
  std::vector<char> buffer(kValueSize);
  const DWORD length =
      GetPrivateProfileStringA(section, key, "", buffer.data(), kValueSize, file.c_str());
  *text = std::string(buffer.data(), length);
  return length > 0;
}

std::vector<std::string> profileSections(void*, const std::string& file) {
  std::vector<char> buffer(kSectionNamesSize);
  const DWORD length =
      GetPrivateProfileSectionNamesA(buffer.data(), kSectionNamesSize, file.c_str());
  std::vector<std::string> sections;
  for (DWORD at = 0; at < length && buffer[at] != '\0';) {
    sections.emplace_back(buffer.data() + at);
    at += static_cast<DWORD>(sections.back().size() + 1);
  }
  return sections;
}

constexpr Rp1210IniReader kProfileReader{nullptr, profileValue, profileSections};

std::string mainIniPath() { return windowsFolder() + "\\RP121032.INI"; }
std::string implementationIniPath(const std::string& name) {
  return windowsFolder() + "\\" + name + ".INI";
}
std::string libraryPath(const std::string& name) { return systemFolder() + "\\" + name + ".dll"; }

AdapterStatus failWith(Rp1210Backend& backend, AdapterStatus status, const std::string& text) {
  backend.ownStatus = status;
  std::snprintf(backend.ownText, sizeof backend.ownText, "%s", text.c_str());
  return status;
}

bool isListed(const std::string& name) {
  for (const std::string& listed : rp1210ImplementationNames(kProfileReader, mainIniPath())) {
    if (_stricmp(listed.c_str(), name.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// The device the interface name chooses, from the INI files; 0 with the device in *chosen
// and the time stamp weight in the clock, or a status with its text.
AdapterStatus findDevice(Rp1210Backend& backend, const Rp1210Name& name, Rp1210Device* chosen) {
  if (!isListed(name.implementation)) {
    return failWith(backend, kNotRegistered,
                    "RP1210 implementation " + name.implementation + " is not listed in " +
                        mainIniPath() +
                        ". Install the adapter's RP1210 driver; tavrin --list-interfaces "
                        "shows the names this machine has.");
  }
  const Rp1210Implementation implementation = rp1210ReadImplementation(
      kProfileReader, name.implementation, implementationIniPath(name.implementation));
  const Rp1210Device* device = rp1210ChooseDevice(implementation, name.deviceId);
  if (device == nullptr) {
    const std::string which = name.deviceId >= 0
                                  ? "no device with ID " + std::to_string(name.deviceId)
                                  : std::string("no device that lists the CAN protocol");
    return failWith(backend, kNoDevice,
                    "RP1210 implementation " + name.implementation + ": " +
                        implementationIniPath(name.implementation) + " has " + which +
                        ". tavrin --list-interfaces shows the devices it has.");
  }
  *chosen = *device;
  backend.clock = Rp1210Clock{};
  backend.clock.weight = implementation.timeStampWeight;
  return kAdapterOk;
}

// GetProcAddress hands out a generic function pointer; the detour through void(*)() tells
// the compiler that the conversion to the real signature is intended.
template <typename Fn>
bool takeFunction(HMODULE module, const char* name, Fn& function) {
  const FARPROC address = GetProcAddress(module, name);
  function = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
  return function != nullptr;
}

const char* missingFunction(HMODULE module, Functions& call) {
  if (!takeFunction(module, "RP1210_ClientConnect", call.connect)) return "RP1210_ClientConnect";
  if (!takeFunction(module, "RP1210_ClientDisconnect", call.disconnect)) {
    return "RP1210_ClientDisconnect";
  }
  if (!takeFunction(module, "RP1210_SendMessage", call.send)) return "RP1210_SendMessage";
  if (!takeFunction(module, "RP1210_ReadMessage", call.read)) return "RP1210_ReadMessage";
  if (!takeFunction(module, "RP1210_SendCommand", call.command)) return "RP1210_SendCommand";
  if (!takeFunction(module, "RP1210_GetErrorMsg", call.errorMessage)) return "RP1210_GetErrorMsg";
  return nullptr;
}

// Loads the DLL from the system folder by its full path: never from the working directory
// or PATH, where any file of that name would be run with the operator's rights. Its own
// dependencies are looked for beside it.
AdapterStatus loadLibrary(Rp1210Backend& backend, const std::string& implementation) {
  if (backend.module != nullptr) {
    return kAdapterOk;
  }
  const std::string path = libraryPath(implementation);
  backend.module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (backend.module == nullptr) {
    const DWORD error = GetLastError();
    const std::string bits = std::to_string(kProgramBits);
    const std::string advice =
        error == kErrorBadExeFormat
            ? "it is not a " + bits +
                  "-bit library. Most RP1210 drivers are 32-bit: run the "
                  "32-bit tavrin.exe with them."
            : "Install the adapter's RP1210 driver for " + bits + "-bit programs.";
    return failWith(
        backend, kLibraryNotLoaded,
        path + " could not be loaded (Windows error " + std::to_string(error) + "): " + advice);
  }
  if (const char* missing = missingFunction(backend.module, backend.call)) {
    FreeLibrary(backend.module);
    backend.module = nullptr;
    backend.call = Functions{};
    return failWith(backend, kFunctionMissing,
                    path + " lacks " + missing + " and cannot be used as an RP1210 driver.");
  }
  return kAdapterOk;
}

AdapterStatus driverStatus(short code) {
  return kDriverStatusBase + static_cast<AdapterStatus>(static_cast<uint16_t>(code));
}

// Opens every filter (RP1210 starts with all closed) and turns echo off.
AdapterStatus configureClient(Rp1210Backend& backend) {
  char none[1] = {};
  short result = backend.call.command(kRp1210CommandSetAllFiltersToPass, backend.client, none, 0);
  if (result != 0) {
    return driverStatus(result);
  }
  char echo[1] = {static_cast<char>(kRp1210EchoOff)};
  result = backend.call.command(kRp1210CommandEchoTransmittedMessages, backend.client, echo, 1);
  return result == 0 || result == kErrCommandNotSupported ? kAdapterOk : driverStatus(result);
}

AdapterStatus rp1210Initialize(void* context, uint32_t kbitPerSecond) {
  auto& backend = *static_cast<Rp1210Backend*>(context);
  if (backend.connected) {  // opened again: the driver takes one connect per client
    backend.call.disconnect(backend.client);
    backend.connected = false;
  }
  Rp1210Name name;
  std::string why;
  if (!rp1210ParseName(backend.interfaceName.c_str(), &name, &why)) {
    return failWith(backend, kBadName, "Interface " + backend.interfaceName + ": " + why);
  }
  if (bitRateForKbits(kbitPerSecond) == nullptr) {
    return failWith(backend, kNoBitRate,
                    "RP1210: no CAN bit rate " + std::to_string(kbitPerSecond) +
                        " kbit/s: 125, 250, 500 or 1000 kbit/s");
  }
  Rp1210Device device;
  AdapterStatus status = findDevice(backend, name, &device);
  if (status == kAdapterOk) {
    status = loadLibrary(backend, name.implementation);
  }
  if (status != kAdapterOk) {
    return status;
  }
  // A device with several CAN channels is given the first; one that names none, no channel.
  const std::string protocol = rp1210ConnectString(kbitPerSecond, device.canChannels > 0 ? 1 : 0);
  const short client =
      backend.call.connect(nullptr, static_cast<short>(device.id), protocol.c_str(), kNoBufferSize,
                           kNoBufferSize, kRp1210AppNotPacketizing);
  if (client < 0 || client >= kRp1210FirstErrorCode) {
    return driverStatus(client < 0 ? static_cast<short>(-client) : client);
  }
  backend.client = client;
  backend.connected = true;
  status = configureClient(backend);
  if (status != kAdapterOk) {
    backend.call.disconnect(backend.client);
    backend.connected = false;
  }
  return status;
}

AdapterStatus rp1210Release(void* context) {
  auto& backend = *static_cast<Rp1210Backend*>(context);
  if (!backend.connected) {
    return kNotConnected;  // nothing was opened, so nothing to close
  }
  backend.connected = false;
  const short result = backend.call.disconnect(backend.client);
  return result == 0 ? kAdapterOk : driverStatus(result);
}

AdapterStatus rp1210Read(void* context, CanFrame* frame, ReceiveTime* time) {
  auto& backend = *static_cast<Rp1210Backend*>(context);
  if (!backend.connected) {
    return kNotConnected;
  }
  uint8_t message[64] = {};
  const short result = backend.call.read(backend.client, reinterpret_cast<char*>(message),
                                         static_cast<short>(sizeof message), kRp1210NonBlocking);
  if (result == 0) {
    return kNothingRead;
  }
  if (result < 0) {
    return driverStatus(static_cast<short>(-result));
  }
  uint32_t stamp = 0;
  if (!rp1210DecodeCan(message, static_cast<size_t>(result), frame, &stamp)) {
    return kBadMessage;
  }
  time->micros = rp1210ReceiveMicros(backend.clock, stamp, nowMicros(backend.host));
  time->clock = ReceiveClock::Platform;
  return kAdapterOk;
}

AdapterStatus rp1210Write(void* context, const CanFrame& frame) {
  auto& backend = *static_cast<Rp1210Backend*>(context);
  if (!backend.connected) {
    return kNotConnected;
  }
  uint8_t message[kRp1210MaxCanMessage] = {};
  const size_t size = rp1210EncodeCan(frame, message);
  const short result =
      backend.call.send(backend.client, reinterpret_cast<char*>(message), static_cast<short>(size),
                        kRp1210NoNotify, kRp1210NonBlocking);
  if (result >= 0 && result < kRp1210FirstErrorCode) {
    return kAdapterOk;  // 0, or a transaction number from a driver that gives one anyway
  }
  const short code = result < 0 ? static_cast<short>(-result) : result;
  return code == kRp1210ErrTxQueueFull ? kAdapterQueueFull : driverStatus(code);
}

AdapterStatus rp1210ErrorText(void* context, AdapterStatus status, char* buffer) {
  auto& backend = *static_cast<Rp1210Backend*>(context);
  if (status == backend.ownStatus && status != kAdapterOk) {
    std::memcpy(buffer, backend.ownText, kAdapterErrorTextSize);
    return kAdapterOk;
  }
  if (status < kDriverStatusBase || status > kDriverStatusBase + 0x7FFF) {
    return status;  // no text for it: the caller writes its own
  }
  const auto code = static_cast<short>(status - kDriverStatusBase);
  char message[kRp1210ErrorMessageSize + 1] = {};
  if (backend.module != nullptr && backend.call.errorMessage(code, message) == 0) {
    message[kRp1210ErrorMessageSize] = '\0';
    std::snprintf(buffer, kAdapterErrorTextSize, "%s (RP1210 error %d)", message, code);
  } else {
    std::snprintf(buffer, kAdapterErrorTextSize, "RP1210 error %d", code);
  }
  return kAdapterOk;
}

std::string deviceLine(const Rp1210Implementation& implementation, const Rp1210Device& device) {
  std::string line =
      std::string(kRp1210Prefix) + implementation.name + ":" + std::to_string(device.id);
  line.resize(std::max<size_t>(line.size() + 2, 24), ' ');
  line += "RP1210 " + (implementation.vendor.empty() ? implementation.name : implementation.vendor);
  if (!device.description.empty()) {
    line += ", " + device.description;
  }
  line += device.listsCan ? ": lists CAN" : ": does not list CAN";
  return line + "\n";
}

}  // namespace

Rp1210Backend* rp1210Create(const char* interfaceName, const Platform& host) {
  auto* backend = new Rp1210Backend{};
  backend->interfaceName = interfaceName != nullptr ? interfaceName : "";
  backend->host = host;
  return backend;
}

Adapter rp1210Adapter(Rp1210Backend* backend) {
  // The API's reads and writes here never block, and it tells no transmit-done: the caller
  // sleeps between looks.
  return Adapter{backend,     rp1210Initialize, rp1210Release, rp1210Read,
                 rp1210Write, rp1210ErrorText,  nullptr,       nullptr};
}

void rp1210Destroy(Rp1210Backend* backend) {
  if (backend == nullptr) {
    return;
  }
  if (backend->connected) {
    backend->call.disconnect(backend->client);
  }
  if (backend->module != nullptr) {
    FreeLibrary(backend->module);
  }
  delete backend;
}

std::string rp1210InterfaceLines() {
  const std::vector<std::string> names = rp1210ImplementationNames(kProfileReader, mainIniPath());
  if (names.empty()) {
    return "(no RP1210 driver: " + mainIniPath() + " lists no implementation)\n";
  }
  std::string lines;
  for (const std::string& name : names) {
    const Rp1210Implementation implementation =
        rp1210ReadImplementation(kProfileReader, name, implementationIniPath(name));
    for (const Rp1210Device& device : implementation.devices) {
      lines += deviceLine(implementation, device);
    }
    if (implementation.devices.empty()) {
      lines += std::string(kRp1210Prefix) + name + "  RP1210: " + implementationIniPath(name) +
               " lists no device\n";
    }
  }
  return lines;
}
