// The option table and the reading of one option.
#include "app/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/backend.h"
#include "image/image_copy.h"
#include "image/image_file.h"

namespace {

// Turns one "--name" or "--name=value" argument into a change of the run's JobSettings, using a
// table whose rows pair a name with its help text and a function that checks and stores the value.
// applyOption finds the row, runs that function and builds the refusal message, so the functions
// themselves supply just the reason. Some contradictions are refused while an option is applied,
// because the settings already hold the earlier one. The rest need the complete set, so
// optionConflict has to be called after the last option. The help text is printed from the same
// table.
constexpr unsigned long kMaxWaitLimitSeconds = 86400;
// Limits the sum of all --range lengths together, not each one; applyRange's message spells the
// figure out as 16 MiB and has to change with it.
constexpr uint64_t kMaxReadBytes = 16u << 20;
// A raw copy holds the gaps between ranges too.
constexpr uint64_t kMaxRawCopyBytes = 64u << 20;
// The refusal in applyWaitForDevice and the help text of --wait-for-device both repeat this number
// as text, so the three change together.
constexpr unsigned long kMaxWaitForDeviceSeconds = 3600;

// One row of the option table. A row with a value name must also have an apply function, because
// applyOption calls it there without a null check; a row without a value may leave it null.
struct Option {
  const char* name;   // with its "--"
  // Doubles as the switch between the two forms: null makes applyOption refuse an "=", and
  // non-null makes it demand one. The text itself is printed in the help and in the "expected"
  // message.
  const char* value;  // what follows "=", or null for an option without a value
  const char* help;
  // Applies the value (null for an option without one); false with *error on a bad one.
  // Null for an option that asks for something other than a run.
  bool (*apply)(const char* value, JobSettings& settings, std::string* error);
  // Returned by applyOption when the argument was accepted; a refused argument yields Refused
  // whatever stands here.
  OptionEffect effect = OptionEffect::Set;
};

bool applyFast(const char*, JobSettings& settings, std::string*) {
  settings.fast = true;
  return true;
}

// Nothing to contradict at this point; optionConflict later refuses the flag beside --scan or
// --read.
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

// Matching the format's name is left to parseImageFormat.
bool applyFormat(const char* value, JobSettings& settings, std::string* error) {
  if (!parseImageFormat(value, settings.image.format)) {
    *error = "expected raw, hex, srec or elf";
    return false;
  }
  // Records that the option was given at all, which the format value alone could not tell;
  // scanClash and optionConflict test this flag.
  settings.image.formatForced = true;
  return true;
}

// Checks for an earlier --verify-only, while applyVerifyOnly checks for an earlier --verify, so
// the pair is refused in either order. Repeating --verify itself is harmless.
bool applyVerify(const char*, JobSettings& settings, std::string* error) {
  if (settings.verify == VerifyMode::Only) {
    *error = "not with --verify-only, which writes nothing";
    return false;
  }
  settings.verify = VerifyMode::AfterWrite;
  return true;
}

bool applyVerifyOnly(const char*, JobSettings& settings, std::string* error) {
  // Looks back at options already applied: --fill-gaps or --verify before this one is caught here,
  // and the opposite order in their own functions. When both came earlier, the message names
  // --fill-gaps.
  if (settings.verify == VerifyMode::AfterWrite || settings.image.fillGaps) {
    *error = settings.image.fillGaps ? "writes nothing, so not with --fill-gaps"
                                     : "writes nothing, so not with --verify";
    return false;
  }
  settings.verify = VerifyMode::Only;
  return true;
}

bool applyInterface(const char* value, JobSettings& settings, std::string* error) {
  // Catches "--interface=" with nothing after it, so that the message can say what is expected.
  if (*value == '\0') {
    *error = "expected the name of a CAN interface, or sim";
    return false;
  }
  // The backend table knows which names this platform's backends take.
  const std::string refused = interfaceNameRefused(value);
  // The result is the reason for refusing, so an empty string means the name is accepted.
  if (!refused.empty()) {
    *error = refused;
    return false;
  }
  settings.interfaceName = value;
  return true;
}

bool applyWaitLimit(const char* value, JobSettings& settings, std::string* error) {
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const unsigned long seconds = std::strtoul(value, &end, 10);
  // strtoul by itself would skip leading blanks and take a sign, turning "-1" into a huge number,
  // so the first character must be a digit; this also refuses an empty value. The test of *end
  // refuses trailing text such as "60s", and errno catches overflow. The message repeats the limit
  // as text.
  if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 ||
      seconds > kMaxWaitLimitSeconds) {
    *error = "expected whole seconds from 0 to 86400";
    return false;
  }
  // The limit checked above keeps the number well inside 32 bits.
  settings.waitLimitSeconds = static_cast<uint32_t>(seconds);
  return true;
}

// A file the user names: any path but an empty one.
bool takePath(const char* value, std::string& path, std::string* error) {
  // The pointer is not null here, since applyOption passes null just to options without a value;
  // "--log=" arrives as an empty string. Refusing that matters because an empty readPath or
  // planPath means elsewhere that the option was not given.
  if (*value == '\0') {
    *error = "expected a file name";
    return false;
  }
  path = value;
  return true;
}

// Stores the path without opening the file; a repeated --log replaces the earlier path.
bool applyLog(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.logPath, error);
}

bool applyCandump(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.candumpPath, error);
}

bool applyRecord(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.recordPath, error);
}

// Keeps the argument as written; whether it is a file or a name is not decided here, and nothing
// is read yet.
bool applyProfile(const char* value, JobSettings& settings, std::string* error) {
  if (*value == '\0') {
    *error = "expected a profile file or a profile's name";
    return false;
  }
  settings.profileArgument = value;
  return true;
}

// --range's numbers: 0x and hex digits, or decimal digits; false for anything else or a value
// past 32 bits.
bool readNumber(const char* text, const char* end, uint64_t* value) {
  int base = 10;
  // Requires at least one character after the prefix. A bare "0x" therefore stays decimal and
  // fails at the 'x'. A leading zero does not mean octal: "010" is ten.
  if (end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // An empty side of the colon, as in ":16" or "4096:", ends here instead of being read as zero.
  if (text == end) {
    return false;
  }
  uint64_t result = 0;
  for (; text < end; ++text) {
    const char c = *text;
    // Stays -1 for a character that is no digit of the base, which the check below refuses; a
    // letter in a decimal number ends that way too.
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0 || digit >= base) {
      return false;
    }
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so the 64-bit result cannot wrap however long the text is: it is
    // at most 0xFFFFFFFF before the next multiplication by 10 or 16. "4294967296" passes nine
    // digits as 429496729 and is refused at the tenth.
    if (result > 0xFFFFFFFFu) {
      return false;
    }
  }
  *value = result;
  return true;
}

// START:LENGTH, inside the 32-bit address space, apart from the ranges given before; kept in
// address order.
bool applyRange(const char* value, JobSettings& settings, std::string* error) {
  const char* colon = std::strchr(value, ':');
  uint64_t start = 0;
  uint64_t length = 0;
  // The order of the tests matters: without a colon the first one stops the evaluation before the
  // null pointer is used. A second colon lands in the length's text and is refused there as no
  // digit.
  if (colon == nullptr || !readNumber(value, colon, &start) ||
      !readNumber(colon + 1, colon + std::strlen(colon), &length)) {
    *error = "expected START:LENGTH, each 0x hex or decimal";
    return false;
  }
  // The sum is taken in 64 bits, where it cannot wrap. 0xFFFFFFF0:16 ends exactly at 0x100000000
  // and is accepted; 0xFFFFFFF0:17 is refused.
  if (length == 0 || start + length > 0x100000000u) {
    *error = "expected a length of at least 1 that ends within the 32-bit address space";
    return false;
  }
  // Starts with the new range and adds the stored ones, so the limit holds for the whole set: 8
  // MiB after 8 MiB is accepted, and one byte more is not.
  uint64_t total = length;
  for (const ImageRange& range : settings.readRanges) {
    total += range.length;
    // Both ranges are taken without their end address, so neighbours may touch. With 0x1000:0x100
    // stored, a start of 0x1100 is not below the end 0x1100 and passes, while 0x10FF is refused.
    // The end is widened to 64 bits because it can be 0x100000000.
    if (start < uint64_t{range.address} + range.length && range.address < start + length) {
      *error = "overlaps an earlier --range";
      return false;
    }
  }
  if (total > kMaxReadBytes) {
    *error = "the ranges would read more than 16 MiB";
    return false;
  }
  // Neither cast loses anything, as readNumber refuses values past 32 bits.
  const ImageRange range{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
  auto& ranges = settings.readRanges;
  // Inserting at the sorted place, 0x2000 followed by 0x1000 is kept as 0x1000, 0x2000.
  // optionConflict relies on this: with ranges sorted and apart, the first holds the lowest
  // address and the last holds the highest end. Nothing is stored before all checks have passed.
  ranges.insert(std::upper_bound(
                    ranges.begin(), ranges.end(), range,
                    [](const ImageRange& a, const ImageRange& b) { return a.address < b.address; }),
                range);
  return true;
}

// The stored path is also what marks the run as a read for optionConflict.
bool applyRead(const char* value, JobSettings& settings, std::string* error) {
  return takePath(value, settings.readPath, error);
}

// One plan per run: a second one would silently replace the first.
bool applyPlan(const char* value, JobSettings& settings, std::string* error) {
  // Refuses a second --plan even when it names the same file.
  if (!settings.planPath.empty()) {
    *error = "one plan per run, and --plan=" + settings.planPath + " came first";
    return false;
  }
  return takePath(value, settings.planPath, error);
}

// Does not look at other options here, since clashing ones may still follow; optionConflict asks
// scanClash once all are applied.
bool applyScan(const char*, JobSettings& settings, std::string*) {
  settings.scan = true;
  return true;
}

// What --scan is not given with: the options about a device's image or memory, as given. Null
// when none is.
const char* scanClash(const JobSettings& settings) {
  const ImageLoadSettings& image = settings.image;
  // Pairs each test with the name to report. The first row that holds wins, so --read given
  // together with --range is reported as --read.
  const struct {
    bool given;
    const char* name;
  } clashes[] = {
      {!settings.planPath.empty(), "--plan"},
      {!settings.readPath.empty(), "--read"},
      {!settings.readRanges.empty(), "--range"},
      {settings.verify == VerifyMode::AfterWrite, "--verify"},
      {settings.verify == VerifyMode::Only, "--verify-only"},
      {settings.dryRun, "--dry-run"},
      {image.crop, "--crop"},
      {image.fillGaps, "--fill-gaps"},
      {image.formatForced, "--format"},
      {!settings.expectSha256.empty(), "--expect-sha256"},
  };
  for (const auto& clash : clashes) {
    if (clash.given) {
      return clash.name;
    }
  }
  return nullptr;
}

bool applyIdentify(const char*, JobSettings& settings, std::string*) {
  settings.identify = true;
  return true;
}

// A dry run concerns an image to flash, so optionConflict refuses it with --scan and with --read.
bool applyDryRun(const char*, JobSettings& settings, std::string*) {
  settings.dryRun = true;
  return true;
}

// KEY=VALUE with a key of letters, digits, '_', '.' and '-' that no earlier --tag gave; the
// value is any text, kept as it stands.
bool applyTag(const char* value, JobSettings& settings, std::string* error) {
  const char* equals = std::strchr(value, '=');
  // Without an "=" the key is built with length zero, which keeps the pointer subtraction away
  // from null; the check below refuses that case along with an empty key.
  const std::string key(value, equals != nullptr ? static_cast<size_t>(equals - value) : 0);
  // The cast to unsigned char is needed because isalnum is undefined for negative values, which a
  // plain char can hold for bytes past 0x7F. The test for an empty key is separate because all_of
  // is true for an empty string.
  const bool keyOk = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  });
  if (equals == nullptr || !keyOk) {
    *error = "expected KEY=VALUE, the key of letters, digits, '_', '.' and '-'";
    return false;
  }
  // Keys are compared with case, so "Station" and "station" are two tags.
  for (const auto& tag : settings.tags) {
    if (tag.first == key) {
      *error = "the key " + key + " is given twice";
      return false;
    }
  }
  // The key ends at the first "=", so later ones belong to the value: "A=1=2" gives key "A" and
  // value "1=2". "A=" gives an empty value, which is accepted.
  settings.tags.emplace_back(key, equals + 1);
  return true;
}

bool applyExpectSha256(const char* value, JobSettings& settings, std::string* error) {
  std::string hex(value);
  // The length is checked first; a "0x" prefix or a blank makes the value fail.
  const bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                  });
  if (!ok) {
    *error = "expected the 64 hexadecimal digits of a SHA-256";
    return false;
  }
  // Brings the digits to one case because checkPlan compares the hash as a string, where "AB" and
  // "ab" would differ.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  settings.expectSha256 = hex;
  return true;
}

bool applyWaitForDevice(const char* value, JobSettings& settings, std::string* error) {
  char* end = nullptr;
  // Cleared for the same reason as in applyWaitLimit: the check below reads errno to detect
  // overflow.
  errno = 0;
  const unsigned long seconds = std::strtoul(value, &end, 10);
  // Applies applyWaitLimit's rules with a different limit: digits alone, no sign, no blanks, no
  // unit. 0 and 3600 are both accepted.
  if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 ||
      seconds > kMaxWaitForDeviceSeconds) {
    *error = "expected whole seconds from 0 to 3600";
    return false;
  }
  settings.waitForDeviceSeconds = static_cast<uint32_t>(seconds);
  return true;
}

// Rows stand in alphabetical order, which is the order the help prints them in; the lookup
// compares whole names and does not depend on it. Limits and defaults mentioned in the help texts
// are plain text and do not follow the constants.
constexpr Option kOptions[] = {
    {"--candump", "FILE",
     "also write every frame of the frame log to FILE in candump -l format (wall-clock time, "
     "true length), which canplayer, python-can and Wireshark read",
     applyCandump},
    {"--crop", nullptr,
     "flash only the data of a HEX, S-record or ELF image that lies in the application area, "
     "and list what is left out (default: such an image is refused)",
     applyCrop},
    {"--dry-run", nullptr,
     "read the image and show its memory map and SHA-256 as a flash would, then stop: no "
     "adapter opened, nothing sent (positional arguments as for a flash)",
     applyDryRun},
    {"--expect-sha256", "HEX",
     "refuse an image file whose SHA-256 is not HEX (64 hexadecimal digits) before the adapter "
     "is opened, with status 4; the record says the image was pinned",
     applyExpectSha256},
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
    {"--identify", nullptr,
     "ask the target which unit it is (Component, ECU and Software Identification) before the "
     "first Boot Load, and its Software Identification again after a flash; one line each on "
     "standard error (--record always asks, and keeps them)",
     applyIdentify},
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
    {"--plan", "FILE",
     "flash each device that FILE names (TOML: a [[device]] table each, with address, image, "
     "and optionally profile, verify, tags and sha256, which override --profile, --verify, "
     "--tag and --expect-sha256 for it); every image is read and checked before the adapter "
     "opens (positional arguments: <CAN baudrate> <PCAN master source address> [log])",
     applyPlan},
    {"--profile", "FILE|NAME",
     "the device profile: memory map, user level and seed-to-key of the bootloader family, "
     "from a TOML file, or by NAME from the installed profiles (default: the built-in one)",
     applyProfile},
    {"--range", "START:LENGTH",
     "with --read: read LENGTH bytes from START (each 0x hex or decimal); repeatable, in any "
     "order, not overlapping (default: the application area 0x08010000 to 0x0808A11F)",
     applyRange},
    {"--read", "FILE",
     "copy the device's flash into FILE instead of flashing: enter the bootloader, read, then "
     "the final Boot Load; FILE is Intel HEX for .hex/.ihx, S-records for "
     ".srec/.s19/.s28/.s37/.mot, else raw from the first range's start with gaps as 0xFF, "
     "written whole or not at all (positional arguments: <CAN baudrate> <target unit address> "
     "<PCAN master source address>)",
     applyRead},
    {"--record", "FILE",
     "append one JSON line per run to FILE: time, image SHA-256, target NAME, the unit and its "
     "software before and after (asked as --identify asks), outcome, counts",
     applyRecord},
    {"--scan", nullptr,
     "list the nodes on the bus instead of flashing: claim the tool's address, ask every node "
     "for its Address Claimed (listening as --wait-for-device says), then each node which unit "
     "it is, and print a table of address, NAME, make, model, serial number and software; "
     "sends no DM14; exit 0 when a node answered, 3 when none did (positional arguments: <CAN "
     "baudrate> <PCAN master source address>)",
     applyScan},
    {"--tag", "KEY=VALUE",
     "write KEY and VALUE into the record's tags (station, operator, work order; repeatable, "
     "each key once, keys of letters, digits, '_', '.' and '-')",
     applyTag},
    {"--verify", nullptr,
     "after the last Write, read back every byte written (the 0xFF of gaps and padding "
     "included) and compare it; a difference fails the run and the application is not started",
     applyVerify},
    {"--verify-only", nullptr,
     "enter the bootloader and compare the device's flash with the image's data bytes (not its "
     "gaps or padding), without erasing or writing; then, whatever it found, start the "
     "application as after a flash (a difference or a failed read still fails the run; not "
     "with --verify or --fill-gaps)",
     applyVerifyOnly},
    {"--version", nullptr, "print the version and exit", nullptr, OptionEffect::Version},
    {"--wait-for-device", "SECONDS",
     "a target that has not claimed its address 100 ms after the Request for Address Claimed is "
     "asked again once a second, for up to SECONDS in all (0 to 3600; default: not detected)",
     applyWaitForDevice},
    {"--wait-limit", "SECONDS",
     "end the run with a communication timeout when the device stays silent this long "
     "while the tool waits for it (default 60; 0 waits without end)",
     applyWaitLimit},
};

}  // namespace

// Writes *error just when it returns Refused.
OptionEffect applyOption(const char* argument, JobSettings& settings, std::string* error) {
  // Splits at the first "=", so a value may contain more of them: "--tag=A=1" is the option --tag
  // with the value "A=1".
  const char* equals = std::strchr(argument, '=');
  const size_t nameLength =
      equals != nullptr ? static_cast<size_t>(equals - argument) : std::strlen(argument);
  for (const Option& option : kOptions) {
    // Comparing the lengths first makes the match exact; otherwise "--verify" could match the row
    // of --verify-only. Abbreviations are therefore unknown options, and case counts.
    if (std::strlen(option.name) != nameLength ||
        std::strncmp(option.name, argument, nameLength) != 0) {
      continue;
    }
    std::string why;
    bool applied = false;
    if (option.value == nullptr) {
      // A row without an apply function, such as --help, succeeds simply by being named without
      // "=". The test of equals comes first so that "--crop=1" is refused without changing the
      // settings.
      applied =
          equals == nullptr && (option.apply == nullptr || option.apply(nullptr, settings, &why));
      if (equals != nullptr) {
        why = "takes no value";
      }
    } else if (equals == nullptr) {
      why = std::string("expected ") + option.name + "=" + option.value;
    } else {
      // An empty value, as in "--log=", is passed on as an empty string; the apply function
      // decides whether that is allowed.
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

std::string optionConflict(const JobSettings& settings) {
  // Returns in either case, so the checks below deal just with runs that are no scan. scanClash
  // covers --plan, --read and --range itself.
  if (settings.scan) {
    const char* clash = scanClash(settings);
    return clash == nullptr ? std::string()
                            : std::string("Invalid option --scan: not with ") + clash +
                                  "; a scan lists the nodes on the bus and touches no device's "
                                  "image or memory.\n";
  }
  if (!settings.planPath.empty() && !settings.readPath.empty()) {
    return "Invalid option --plan=" + settings.planPath +
           ": not with --read, which copies one device's flash.\n";
  }
  // Ranges alone do not make a run a read; without this check they would be accepted and have no
  // --read to apply to.
  if (!settings.readRanges.empty() && settings.readPath.empty()) {
    return "Invalid option --range: only with --read.\n";
  }
  // What follows concerns --read alone.
  if (settings.readPath.empty()) {
    return "";
  }
  const ImageLoadSettings& image = settings.image;
  // These options are tested here and not while being applied, because --read may stand before or
  // after them.
  if (settings.verify != VerifyMode::None || settings.dryRun || image.crop || image.fillGaps ||
      image.formatForced) {
    return "Invalid option --read=" + settings.readPath +
           ": not with --verify, --verify-only, --dry-run, --crop, --fill-gaps or --format, "
           "which are about an image to flash.\n";
  }
  // No ranges means the default area, which needs no size check here. For a raw copy the span
  // counts, not the bytes read: 0x0:16 with 0x08010000:16 reads 32 bytes but spans over 128 MiB
  // and is refused. Sorted order makes back and front the two ends, and the 64-bit sum is needed
  // because the last range may end at 0x100000000.
  const std::vector<ImageRange>& ranges = settings.readRanges;
  if (!ranges.empty() && copyFormatForPath(settings.readPath) == CopyFormat::Raw &&
      uint64_t{ranges.back().address} + ranges.back().length - ranges.front().address >
          kMaxRawCopyBytes) {
    return "Invalid option --read=" + settings.readPath +
           ": a raw copy of these ranges, gaps included, would exceed 64 MiB; name a .hex or "
           ".srec file.\n";
  }
  return "";
}

std::string optionLines() {
  std::string lines;
  for (const Option& option : kOptions) {
    std::string usage = std::string("  ") + option.name;
    if (option.value != nullptr) {
      usage += std::string("=") + option.value;
    }
    // Help texts start at column 24, or two blanks after a longer usage: "--crop" is padded to 24,
    // while "--wait-for-device=SECONDS" takes 27 characters with its indent and is padded to 29.
    // The max also keeps resize from cutting a long usage short.
    usage.resize(std::max<size_t>(usage.size() + 2, 24), ' ');
    lines += usage + option.help + "\n";
  }
  return lines;
}

// Each option line ends with a newline, so the heading starts on a line of its own.
std::string helpText() { return optionLines() + "Exit status:\n" + exitStatusLines(); }
