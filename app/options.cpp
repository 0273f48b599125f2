// The option table and the reading of one option.
#include "app/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/backend.h"
#include "image/image_file.h"

namespace {

constexpr unsigned long kMaxWaitLimitSeconds = 86400;

struct Option {
  const char* name;   // with its "--"
  const char* value;  // what follows "=", or null for an option without a value
  const char* help;
  // Applies the value (null for an option without one); false with *error on a bad one.
  // Null for an option that asks for something other than a run.
  bool (*apply)(const char* value, JobSettings& settings, std::string* error);
  OptionEffect effect = OptionEffect::Set;
};

bool applyFast(const char*, JobSettings& settings, std::string*) {
  settings.fast = true;
  return true;
}

bool applyCrop(const char*, JobSettings& settings, std::string*) {
  settings.image.crop = true;
  return true;
}

// --verify-only writes nothing: an option about what is written contradicts it, and is
// refused rather than one of the two silently winning.
bool applyFillGaps(const char*, JobSettings& settings, std::string* error) {
  if (settings.verify == VerifyMode::Only) {
    *error = "not with --verify-only, which writes nothing";
    return false;
  }
  settings.image.fillGaps = true;
  return true;
}

bool applyFormat(const char* value, JobSettings& settings, std::string* error) {
  if (!parseImageFormat(value, settings.image.format)) {
    *error = "expected raw, hex, srec or elf";
    return false;
  }
  settings.image.formatForced = true;
  return true;
}

bool applyVerify(const char*, JobSettings& settings, std::string* error) {
  if (settings.verify == VerifyMode::Only) {
    *error = "not with --verify-only, which writes nothing";
    return false;
  }
  settings.verify = VerifyMode::AfterWrite;
  return true;
}

bool applyVerifyOnly(const char*, JobSettings& settings, std::string* error) {
  if (settings.verify == VerifyMode::AfterWrite || settings.image.fillGaps) {
    *error = settings.image.fillGaps ? "writes nothing, so not with --fill-gaps"
                                     : "writes nothing, so not with --verify";
    return false;
  }
  settings.verify = VerifyMode::Only;
  return true;
}

bool applyInterface(const char* value, JobSettings& settings, std::string* error) {
  if (*value == '\0') {
    *error = "expected the name of a CAN interface, or sim";
    return false;
  }
  // The backend table knows which names this platform's backends take.
  const std::string refused = interfaceNameRefused(value);
  if (!refused.empty()) {
    *error = refused;
    return false;
  }
  settings.interfaceName = value;
  return true;
}

bool applyWaitLimit(const char* value, JobSettings& settings, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long seconds = std::strtoul(value, &end, 10);
  if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 ||
      seconds > kMaxWaitLimitSeconds) {
    *error = "expected whole seconds from 0 to 86400";
    return false;
  }
  settings.waitLimitSeconds = static_cast<uint32_t>(seconds);
  return true;
}

// A file the user names: any path but an empty one.
bool takePath(const char* value, std::string& path, std::string* error) {
  if (*value == '\0') {
    *error = "expected a file name";
    return false;
  }
  path = value;
  return true;
}

bool applyLog(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.logPath, error);
}

bool applyCandump(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.candumpPath, error);
}

bool applyRecord(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.recordPath, error);
}

constexpr Option kOptions[] = {
    {"--candump", "FILE",
     "also write every frame of the frame log to FILE in candump -l format (wall-clock time, "
     "true length), which canplayer, python-can and Wireshark read",
     applyCandump},
    {"--crop", nullptr,
     "flash only the data of a HEX, S-record or ELF image that lies in the application area, "
     "and list what is left out (default: such an image is refused)",
     applyCrop},
    {"--fast", nullptr,
     "send the packets each clear to send grants back to back, as fast as the adapter takes "
     "them, for devices that honour their own clear to send (default: one every 5 ms)",
     applyFast},
    {"--fill-gaps", nullptr,
     "write a HEX, S-record or ELF image as one run from the application area's start, its "
     "gaps as 0xFF, for bootloaders that take Writes only in order (default: only the ranges "
     "that hold data)",
     applyFillGaps},
    {"--format", "FORMAT",
     "read the image as raw, hex (Intel HEX), srec (S-records) or elf, whatever it holds "
     "(default: from its content)",
     applyFormat},
    {"--help", nullptr, "this text", nullptr, OptionEffect::Help},
    {"--interface", "NAME",
#if defined(_WIN32)
     "the PCAN-USB channel, usb1 to usb16 (default usb1), an RP1210 adapter, "
     "rp1210:IMPLEMENTATION[:DEVICEID], or sim for the simulated device (instead of "
     "TAVRIN_CAN_INTERFACE)",
#else
     "the CAN interface: a SocketCAN name such as can0, or sim for the simulated device "
     "(instead of TAVRIN_CAN_INTERFACE)",
#endif
     applyInterface},
    {"--list-interfaces", nullptr,
     "list the CAN interfaces this machine offers, the names --interface takes, and exit", nullptr,
     OptionEffect::ListInterfaces},
    {"--log", "FILE",
     "write the frame log to FILE instead of boot_log.txt; implies the log argument", applyLog},
    {"--record", "FILE",
     "append one JSON line per run to FILE: time, image SHA-256, target NAME, outcome, counts",
     applyRecord},
    {"--verify", nullptr,
     "after the last Write, read the image back from the device and compare it byte for byte; "
     "a difference fails the run and the application is not started",
     applyVerify},
    {"--verify-only", nullptr,
     "enter the bootloader and compare the device's flash with the image, without erasing or "
     "writing; then start the application as after a flash (not with --verify or --fill-gaps)",
     applyVerifyOnly},
    {"--version", nullptr, "print the version and exit", nullptr, OptionEffect::Version},
    {"--wait-limit", "SECONDS",
     "end the run with a communication timeout when the device stays silent this long "
     "while the tool waits for it (default 60; 0 waits without end)",
     applyWaitLimit},
};

}  // namespace

OptionEffect applyOption(const char* argument, JobSettings& settings, std::string* error) {
  const char* equals = std::strchr(argument, '=');
  const size_t nameLength =
      equals != nullptr ? static_cast<size_t>(equals - argument) : std::strlen(argument);
  for (const Option& option : kOptions) {
    if (std::strlen(option.name) != nameLength ||
        std::strncmp(option.name, argument, nameLength) != 0) {
      continue;
    }
    std::string why;
    bool applied = false;
    if (option.value == nullptr) {
      applied =
          equals == nullptr && (option.apply == nullptr || option.apply(nullptr, settings, &why));
      if (equals != nullptr) {
        why = "takes no value";
      }
    } else if (equals == nullptr) {
      why = std::string("expected ") + option.name + "=" + option.value;
    } else {
      applied = option.apply(equals + 1, settings, &why);
    }
    if (!applied) {
      *error = std::string("Invalid option ") + argument + ": " + why + ".\n";
      return OptionEffect::Refused;
    }
    return option.effect;
  }
  *error = std::string("Unknown option ") + argument + ".\n";
  return OptionEffect::Refused;
}

std::string optionLines() {
  std::string lines;
  for (const Option& option : kOptions) {
    std::string usage = std::string("  ") + option.name;
    if (option.value != nullptr) {
      usage += std::string("=") + option.value;
    }
    usage.resize(std::max<size_t>(usage.size() + 2, 24), ' ');
    lines += usage + option.help + "\n";
  }
  return lines;
}

std::string helpText() { return optionLines() + "Exit status:\n" + exitStatusLines(); }
