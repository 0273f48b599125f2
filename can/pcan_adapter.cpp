// The adapter table over the vendor's PCANBasic.dll: the library is loaded on the first
// adapterInitialize and its six operations are taken by ordinal. A library that is missing
// or lacks one of them fails that initialisation with a status and a text of this backend,
// which the error box shows like any adapter failure. Every call names the channel chosen
// at creation, except the release, which is given 0 (every channel) as it always was.
#include "can/pcan_adapter.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "can/bit_rate.h"
#include "can/pcan_channel.h"
#include "can/pcan_channel_call.h"

namespace {

constexpr const char* kLibraryName = "PCANBasic.dll";

// The library's exports. It uses the Windows API calling convention (__stdcall, which
// differs from the C convention on 32-bit x86), 16-bit handle, bit-rate, interrupt and
// language arguments, an 8-bit hardware type and a 32-bit I/O port. The frame record is
// CanFrame, whose layout is the library's.
using InitializeFn = DWORD(WINAPI*)(WORD channel, WORD btr0btr1, BYTE hardwareType, DWORD ioPort,
                                    WORD interrupt);
using ReleaseFn = DWORD(WINAPI*)(WORD channel);
using ChannelCallFn = DWORD(WINAPI*)(WORD channel);
using ReadFn = DWORD(WINAPI*)(WORD channel, CanFrame* frame, void* timestamp);
using WriteFn = DWORD(WINAPI*)(WORD channel, CanFrame* frame);
using ErrorTextFn = DWORD(WINAPI*)(DWORD status, WORD language, char* buffer);

enum Ordinal : WORD {
  kOrdinalInitialize = 1,
  kOrdinalRelease = 2,
  kOrdinalChannelCall = 3,
  kOrdinalRead = 5,
  kOrdinalWrite = 6,
  kOrdinalErrorText = 10,
};

// This backend's own statuses, for a library that cannot be used. They only ever come from
// here while no library is loaded, so they never meet the library's own status values.
constexpr AdapterStatus kLibraryNotLoaded = 0xF0000001u;
constexpr AdapterStatus kFunctionMissing = 0xF0000002u;
// A bit rate with no BTR0/BTR1 code in the table (never one of the command line's). Its text
// is this backend's whether the library is loaded or not.
constexpr AdapterStatus kNoBitRateCode = 0xF0000003u;

// What the library is always given besides the channel and the code: no hardware type, I/O
// port or interrupt (those are for non-plug-and-play adapters), English texts, and 0 for
// the release, which closes every channel this process opened.
constexpr BYTE kNoHardwareType = 0;
constexpr DWORD kNoIoPort = 0;
constexpr WORD kNoInterrupt = 0;
constexpr WORD kLanguageEnglish = 9;
constexpr WORD kAllChannels = 0;

// The library's status for a full transmit buffer in the controller itself; a full transmit
// queue is kAdapterQueueFull already.
constexpr AdapterStatus kControllerBufferFull = 0x00001u;

// Windows' "not a valid Win32 application": the DLL is built for the other word size.
constexpr DWORD kErrorBadExeFormat = 193;

constexpr unsigned kProgramBits = static_cast<unsigned>(sizeof(void*) * 8);

}  // namespace

struct PcanBackend {
  uint16_t channel = 0;  // the library's handle of the PCAN-USB channel
  HMODULE module = nullptr;
  bool loadTried = false;
  AdapterStatus loadStatus = kAdapterOk;  // why the library is not usable
  char loadText[kAdapterErrorTextSize] = {};
  InitializeFn initialize = nullptr;
  ReleaseFn release = nullptr;
  ChannelCallFn channelCall = nullptr;
  ReadFn read = nullptr;
  WriteFn write = nullptr;
  ErrorTextFn errorText = nullptr;
  PcanBlockWatch blocks;  // where the channel call falls
  uint32_t requestedKbits = 0;
};

namespace {

// GetProcAddress hands out a generic function pointer; the detour through void(*)() tells
// the compiler that the conversion to the real signature is intended.
template <typename Fn>
bool takeOrdinal(HMODULE module, WORD ordinal, Fn& function) {
  const FARPROC address = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  function = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
  return function != nullptr;
}

void failLoad(PcanBackend& backend, AdapterStatus status) {
  backend.loadStatus = status;
  if (backend.module != nullptr) {
    FreeLibrary(backend.module);
    backend.module = nullptr;
  }
  backend.initialize = nullptr;
  backend.release = nullptr;
  backend.channelCall = nullptr;
  backend.read = nullptr;
  backend.write = nullptr;
  backend.errorText = nullptr;
}

// Looks for the library next to the program, then in the system directory where the
// adapter's driver installs it; never in the working directory or PATH, where any file of
// that name would otherwise be run with the operator's rights.
void loadLibrary(PcanBackend& backend) {
  backend.loadTried = true;
  backend.module = LoadLibraryExA(
      kLibraryName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (backend.module == nullptr) {
    const DWORD error = GetLastError();
    if (error == kErrorBadExeFormat) {
      std::snprintf(backend.loadText, sizeof backend.loadText,
                    "%s could not be loaded: it is not a %u-bit library (Windows error %lu). "
                    "Put the %u-bit %s next to tavrin.exe.",
                    kLibraryName, kProgramBits, static_cast<unsigned long>(error), kProgramBits,
                    kLibraryName);
    } else {
      std::snprintf(backend.loadText, sizeof backend.loadText,
                    "%s could not be loaded (Windows error %lu). Install the CAN adapter's "
                    "driver, or put the %u-bit %s next to tavrin.exe.",
                    kLibraryName, static_cast<unsigned long>(error), kProgramBits, kLibraryName);
    }
    failLoad(backend, kLibraryNotLoaded);
    return;
  }

  WORD missing = 0;
  if (!takeOrdinal(backend.module, kOrdinalInitialize, backend.initialize)) {
    missing = kOrdinalInitialize;
  } else if (!takeOrdinal(backend.module, kOrdinalRelease, backend.release)) {
    missing = kOrdinalRelease;
  } else if (!takeOrdinal(backend.module, kOrdinalChannelCall, backend.channelCall)) {
    missing = kOrdinalChannelCall;
  } else if (!takeOrdinal(backend.module, kOrdinalRead, backend.read)) {
    missing = kOrdinalRead;
  } else if (!takeOrdinal(backend.module, kOrdinalWrite, backend.write)) {
    missing = kOrdinalWrite;
  } else if (!takeOrdinal(backend.module, kOrdinalErrorText, backend.errorText)) {
    missing = kOrdinalErrorText;
  }
  if (missing != 0) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(backend.module, path, MAX_PATH);
    path[MAX_PATH - 1] = '\0';
    // The path goes last, so a long one is what gets cut off.
    std::snprintf(backend.loadText, sizeof backend.loadText,
                  "%s lacks the function with ordinal %u and cannot be used. Install the CAN "
                  "adapter's current driver, or put its %s next to tavrin.exe. Loaded: %s",
                  kLibraryName, static_cast<unsigned>(missing), kLibraryName, path);
    failLoad(backend, kFunctionMissing);
  }
}

AdapterStatus pcanInitialize(void* context, uint32_t kbitPerSecond) {
  auto& backend = *static_cast<PcanBackend*>(context);
  if (!backend.loadTried) {
    loadLibrary(backend);
  }
  if (backend.module == nullptr) {
    return backend.loadStatus;
  }
  const BitRate* rate = bitRateForKbits(kbitPerSecond);
  if (rate == nullptr) {
    backend.requestedKbits = kbitPerSecond;
    return kNoBitRateCode;
  }
  backend.blocks = PcanBlockWatch{};
  return backend.initialize(backend.channel, rate->code, kNoHardwareType, kNoIoPort, kNoInterrupt);
}

AdapterStatus pcanRelease(void* context) {
  auto& backend = *static_cast<PcanBackend*>(context);
  if (backend.module == nullptr) {
    return kLibraryNotLoaded;  // nothing was opened, so nothing to close
  }
  return backend.release(kAllChannels);
}

// The library's read takes a time stamp record, which the tool has never asked for: the
// frame is stamped by the reader.
AdapterStatus pcanRead(void* context, CanFrame* frame, ReceiveTime*) {
  auto& backend = *static_cast<PcanBackend*>(context);
  if (backend.module == nullptr) {
    return kLibraryNotLoaded;
  }
  return backend.read(backend.channel, frame, nullptr);
}

AdapterStatus pcanWrite(void* context, const CanFrame& frame) {
  auto& backend = *static_cast<PcanBackend*>(context);
  if (backend.module == nullptr) {
    return kLibraryNotLoaded;
  }
  if (pcanChannelCallDue(backend.blocks, frame)) {
    backend.channelCall(backend.channel);  // its status was never looked at
  }
  CanFrame copy = frame;  // the library's write takes a record it is not promised to leave
  AdapterStatus status = backend.write(backend.channel, &copy);
  // The controller's own transmit buffer being full is the same "try again" as the
  // library's queue being full.
  if (status == kControllerBufferFull) {
    status = kAdapterQueueFull;
  }
  pcanNoteWrite(backend.blocks, frame, status == kAdapterQueueFull);
  return status;
}

AdapterStatus pcanErrorText(void* context, AdapterStatus status, char* buffer) {
  auto& backend = *static_cast<PcanBackend*>(context);
  if (status == kNoBitRateCode) {
    std::snprintf(buffer, kAdapterErrorTextSize,
                  "No PCAN bit-rate code for %u kbit/s: 125, 250, 500 or 1000 kbit/s",
                  static_cast<unsigned>(backend.requestedKbits));
    return kAdapterOk;
  }
  if (backend.module != nullptr) {
    return backend.errorText(status, kLanguageEnglish, buffer);
  }
  if (backend.loadStatus != kAdapterOk && status == backend.loadStatus) {
    std::memcpy(buffer, backend.loadText, kAdapterErrorTextSize);
    return kAdapterOk;
  }
  return kLibraryNotLoaded;  // no text for it: the caller writes its own
}

}  // namespace

PcanBackend* pcanCreate(const char* channelName) {
  auto* backend = new PcanBackend{};
  const uint16_t named = pcanChannelForName(channelName);
  backend->channel = named != 0 ? named : pcanChannelForName(kDefaultPcanChannelName);
  return backend;
}

Adapter pcanAdapter(PcanBackend* backend) {
  // The library's imports give no receive or room event: the caller sleeps instead; nor do
  // they tell when the transmit queue has emptied.
  return Adapter{backend,   pcanInitialize, pcanRelease, pcanRead,
                 pcanWrite, pcanErrorText,  nullptr,     nullptr};
}

void pcanDestroy(PcanBackend* backend) {
  if (backend != nullptr && backend->module != nullptr) {
    FreeLibrary(backend->module);
  }
  delete backend;
}
