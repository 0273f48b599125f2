// The RP1210 dialect, apart from the DLL it is spoken to: the API's numbers (commands, error
// codes, flags), the raw CAN message layouts, the connect string, the interface names
// ("rp1210:IMPLEMENTATION[:DEVICEID]"), the INI files through a reader table, and the
// adapter's time stamps on the run's clock. Built everywhere, so tested everywhere; only the
// Windows backend (rp1210_adapter.cpp) loads a driver.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can/can_frame.h"

// The numbers of TMC RP1210 (revisions A to C) this tool uses.
inline constexpr int16_t kRp1210CommandSetAllFiltersToPass = 3;
inline constexpr int16_t kRp1210CommandEchoTransmittedMessages = 16;
inline constexpr uint8_t kRp1210EchoOff = 0;
inline constexpr int16_t kRp1210NonBlocking = 0;        // nBlockOnSend, nBlockOnRead
inline constexpr int16_t kRp1210NoNotify = 0;           // nNotifyStatusOnTx
inline constexpr int16_t kRp1210AppNotPacketizing = 0;  // connect: the driver does no TP
inline constexpr int16_t kRp1210FirstErrorCode = 128;   // below it: a client ID or a count
inline constexpr int16_t kRp1210ErrDllNotInitialized = 128;
inline constexpr int16_t kRp1210ErrInvalidClientId = 129;
inline constexpr int16_t kRp1210ErrClientAlreadyConnected = 130;
inline constexpr int16_t kRp1210ErrClientAreaFull = 131;
inline constexpr int16_t kRp1210ErrInvalidDevice = 134;
inline constexpr int16_t kRp1210ErrDeviceInUse = 135;
inline constexpr int16_t kRp1210ErrInvalidProtocol = 136;
inline constexpr int16_t kRp1210ErrTxQueueFull = 137;
inline constexpr int16_t kRp1210ErrMessageTooLong = 141;
inline constexpr int16_t kRp1210ErrHardwareNotResponding = 142;
inline constexpr int16_t kRp1210ErrInvalidCommand = 144;
inline constexpr int16_t kRp1210ErrConnectionAttemptFailed = 149;
// RP1210_GetErrorMsg writes at most this many characters and a NUL.
inline constexpr size_t kRp1210ErrorMessageSize = 80;

// The first byte of a raw CAN message, sent and read.
inline constexpr uint8_t kRp1210CanStandard = 0x00;
inline constexpr uint8_t kRp1210CanExtended = 0x01;
// Read, echo off: 4-byte time stamp, type, identifier (4 bytes extended, 2 standard), data.
inline constexpr size_t kRp1210TimeStampBytes = 4;
inline constexpr size_t kRp1210MaxCanMessage = kRp1210TimeStampBytes + 1 + 4 + 8;

// Fills `message` (at least kRp1210MaxCanMessage bytes) with `frame` as RP1210_SendMessage
// takes it on a raw CAN connection: type, identifier big-endian, data. Returns the length.
size_t rp1210EncodeCan(const CanFrame& frame, uint8_t* message);
// Reads one message of RP1210_ReadMessage on a raw CAN connection with echo off. False for a
// message too short for its type, of an unknown type, or with more than 8 data bytes.
bool rp1210DecodeCan(const uint8_t* message, size_t size, CanFrame* frame, uint32_t* stamp);

// "CAN:Baud=250", with ",Channel=N" when channel is not 0.
std::string rp1210ConnectString(uint32_t kbitPerSecond, unsigned channel);

// An interface name "rp1210:IMPLEMENTATION[:DEVICEID]" read apart (the prefix in any case).
struct Rp1210Name {
  std::string implementation;
  int deviceId = -1;  // -1: none named, the first device that lists CAN
};
inline constexpr const char* kRp1210Prefix = "rp1210:";
// True when `name` begins with the prefix (any case): such a name is this backend's, good or bad.
bool rp1210IsName(const char* name);
// False, with *why, when the rest is no implementation and optional decimal device ID.
bool rp1210ParseName(const char* name, Rp1210Name* parsed, std::string* why);

// The INI files as a table, so that the Windows profile API reads them in the program and a
// map does in the tests. `file` is a full path.
struct Rp1210IniReader {
  void* context;
  // False when the file has no such key in that section.
  bool (*value)(void* context, const std::string& file, const char* section, const char* key,
                std::string* text);
  // Every section name of the file, in the file's order (none when the file is missing).
  std::vector<std::string> (*sections)(void* context, const std::string& file);
};

struct Rp1210Device {
  int id = 0;
  std::string description;   // DeviceDescription, or DeviceName, or empty
  bool listsCan = false;     // a protocol section whose ProtocolString is CAN names it
  unsigned canChannels = 0;  // MultiCANChannels, 0 when the device does not say
};

struct Rp1210Implementation {
  std::string name;
  std::string vendor;            // [VendorInformation] Name
  uint32_t timeStampWeight = 1;  // microseconds per time stamp tick (1 when not given)
  std::vector<Rp1210Device> devices;
};

// APIImplementations of RP121032.INI at `mainIni`, in its order, blanks dropped.
std::vector<std::string> rp1210ImplementationNames(const Rp1210IniReader& reader,
                                                   const std::string& mainIni);
// Reads the implementation's own INI: its devices from every [DeviceInformationN] section,
// whether each lists CAN from every [ProtocolInformationN] section (its Devices= list of
// device IDs; a CAN protocol with no list serves every device), and the time stamp weight.
Rp1210Implementation rp1210ReadImplementation(const Rp1210IniReader& reader,
                                              const std::string& name, const std::string& ini);
// The device a name chooses: the one with that ID, or with none the first that lists CAN.
// Null when there is none such.
const Rp1210Device* rp1210ChooseDevice(const Rp1210Implementation& implementation, int deviceId);

// The adapter's 32-bit time stamps on the run's microsecond clock. Each stamp counts
// `weight` microseconds per tick from the adapter's own epoch and wraps; the offset to the
// run's clock is the smallest seen (a frame cannot arrive after it was read), so a late read
// never moves an earlier frame's time forward.
struct Rp1210Clock {
  uint32_t weight = 1;
  bool started = false;
  uint32_t lastStamp = 0;
  uint64_t adapterMicros = 0;  // the adapter's time, unwrapped
  int64_t offset = 0;          // run's clock minus the adapter's
};
// The receive time of a frame stamped `stamp` and read at `readMicros`.
uint64_t rp1210ReceiveMicros(Rp1210Clock& clock, uint32_t stamp, uint64_t readMicros);
