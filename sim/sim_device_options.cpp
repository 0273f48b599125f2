// Text form of the simulated device's options: "name" or "name=value" words, as given in
// TAVRIN_SIM_OPTIONS or on the standalone device's command line. Behaviour is sim_device.cpp's.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "build_config.h"
#include "sim/sim_device.h"

namespace {

// Turns option words into fields of a SimDeviceOptions. simDeviceParseOptions splits a text at
// white space and hands each word to simDeviceSetOption, which cuts it at the first '=' and tries
// the names in a fixed order: options without a value, then the tables of delays, counts and
// points, then a chain of names with rules of their own. The tables pair a name with a pointer to
// the member it sets, while small parsers check the values and write their result only on success.
// Nothing is kept between calls, so a repeated option takes its last value.
constexpr uint64_t kMaxMicros = 3600ULL * 1000000ULL;  // an hour is plenty for any delay
// The help text of late-claim states this as 300 ms; the two must change together.
constexpr uint64_t kLateClaimMicros = 300000;          // well after the tool's 100 ms collection
// 2^11 - 1 = 2047. The error message and the help spell the limit out, so they do not follow a
// change here.
constexpr int32_t kMaxAllowedLength = 2047;            // 11 bits of a DM15

// Whole number in decimal or 0x-hexadecimal, nothing else around it.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull would accept a sign or a leading space, and would turn "-1" into a huge unsigned
  // value, so these are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    return false;
  }
  // The base is chosen here rather than left to strtoull's base 0, which would read a leading zero
  // as octal: "010" is 10, "0x10" is 16. A bare "0x" is too short to count as hex; it is then read
  // in base 10, stops at the 'x' and is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // Four ways to fail: overflow of 64 bits, no digits at all, something left behind the digits
  // ("12ms" stops at 'm'), or a value above the caller's limit. *value is untouched in each case.
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

// A row of the table that maps the event words of a POINT to their enum values.
struct EventName {
  const char* name;
  SimEvent event;
};
// The error message for points in simDeviceSetOption and the POINT paragraph of the help list
// these words again; a new event has to be added in all three places.
constexpr EventName kEventNames[] = {
    {"request", SimEvent::Request},   {"boot", SimEvent::Boot},   {"erase", SimEvent::Erase},
    {"write", SimEvent::Write},       {"rts", SimEvent::Rts},     {"data", SimEvent::Data},
    {"complete", SimEvent::Complete}, {"start", SimEvent::Start}, {"read", SimEvent::Read},
};

// EVENT or EVENT:K.
bool parsePoint(const std::string& text, SimPoint* point) {
  // Without a colon, find gives npos, and substr(0, npos) is then the whole text, so "erase" and
  // "erase:2" both yield the name "erase".
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  SimPoint parsed;
  // The names are distinct, so at most one row matches and the loop needs no early exit. With no
  // match the event stays as SimPoint initialises it, which the next test relies on being None.
  for (const EventName& entry : kEventNames) {
    if (name == entry.name) {
      parsed.event = entry.event;
    }
  }
  if (parsed.event == SimEvent::None) {
    return false;
  }
  // "write:3" gives Write with count 3, while plain "write" keeps SimPoint's own default count.
  // Counting starts at 1, so "write:0" is refused, and so is "write:" because parseNumber takes no
  // empty text.
  if (colon != std::string::npos) {
    uint64_t count = 0;
    if (!parseNumber(text.substr(colon + 1), UINT32_MAX, &count) || count == 0) {
      return false;
    }
    // Cannot truncate: parseNumber was given UINT32_MAX as its limit.
    parsed.count = static_cast<uint32_t>(count);
  }
  *point = parsed;
  return true;
}

// Comma-separated subset of boot, erase, write, start; `write` only where allowed.
bool parseOperations(const std::string& text, bool allowWrite, bool* boot, bool* erase, bool* write,
                     bool* start) {
  // Collected in locals first, so a bad item later in the list leaves the caller's flags as they
  // were.
  bool b = false, e = false, w = false, s = false;
  std::stringstream list(text);
  std::string item;
  bool any = false;
  // An empty item, as in "boot,,erase", reaches the final else and is refused. getline yields no
  // item after a trailing comma, so "boot," is the same as "boot".
  while (std::getline(list, item, ',')) {
    any = true;
    if (item == "boot") {
      b = true;
    } else if (item == "erase") {
      e = true;
    } else if (item == "start") {
      s = true;
    } else if (item == "write" && allowWrite) {
      // Where `write` is not allowed, it falls through to the else and is refused like an unknown
      // word.
      w = true;
    } else {
      return false;
    }
  }
  // An empty text yields no items at all; it counts as an error, not as an empty set.
  if (!any) {
    return false;
  }
  *boot = b;
  *erase = e;
  *start = s;
  // All flags are assigned, not just those named, so a list replaces an earlier one:
  // busy-before=erase followed by busy-before=boot leaves only boot set. The pointer is null for
  // seed-on, which has no flag for writes.
  if (write != nullptr) {
    *write = w;
  }
  return true;
}

// Matches the whole word exactly and leaves *response alone when nothing fits.
bool parseEarly(const std::string& text, SimEarlyResponse* response) {
  static constexpr struct {
    const char* name;
    SimEarlyResponse value;
  } kNames[] = {{"proceed", SimEarlyResponse::Proceed},
                {"seed", SimEarlyResponse::Seed},
                {"busy", SimEarlyResponse::Busy},
                {"completed", SimEarlyResponse::Completed},
                {"failed", SimEarlyResponse::Failed}};
  for (const auto& entry : kNames) {
    if (text == entry.name) {
      *response = entry.value;
      return true;
    }
  }
  return false;
}

// Returns false in every case, so a caller can store the message and fail in one return statement.
// A null error means the caller does not want the text.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

}  // namespace

// Applies one word to options and returns true, or returns false with a message that quotes the
// word. The order of the sections matters: abort-rts and early-dm15 are accepted both bare and
// with a value, and their bare forms must be handled before the check that demands a value.
bool simDeviceSetOption(SimDeviceOptions& options, const std::string& option, std::string* error) {
  // Only the first '=' splits, so a value may contain more of them: "flash-out=a=b" names the file
  // "a=b".
  const size_t equals = option.find('=');
  const std::string name = option.substr(0, equals);
  // Kept apart from value, because "abort-rts" and "abort-rts=" both give an empty value but are
  // treated differently: the first takes the default, the second is an error.
  const bool hasValue = equals != std::string::npos;
  const std::string value = hasValue ? option.substr(equals + 1) : std::string();
  const std::string bad = "simulated device: bad option \"" + option + "\"";
  uint64_t number = 0;

  // Options that take no value.
  struct Flag {
    const char* name;
    bool SimDeviceOptions::*member;
    // The value stored when the word is present; the "no-" options store false because they switch
    // off something the member enables.
    bool set;
  };
  static constexpr Flag kFlags[] = {
      {"no-claim", &SimDeviceOptions::claim, false},
      {"claim-at-start", &SimDeviceOptions::claimAtStart, true},
      {"no-tp-timeouts", &SimDeviceOptions::transportTimeouts, false},
      {"fail-erase", &SimDeviceOptions::failErase, true},
      {"other-nodes", &SimDeviceOptions::otherNodes, true},
      {"fail-after-start", &SimDeviceOptions::failAfterStart, true},
      {"target-to-others", &SimDeviceOptions::targetToOthers, true},
      {"strict", &SimDeviceOptions::strict, true},
      {"busy-forever", &SimDeviceOptions::busyForever, true},
      {"erase-never-completes", &SimDeviceOptions::eraseNeverCompletes, true},
      {"ignore-key", &SimDeviceOptions::ignoreKey, true},
      {"in-order-writes", &SimDeviceOptions::inOrderWrites, true},
      {"read-refused", &SimDeviceOptions::readRefused, true},
  };
  for (const Flag& flag : kFlags) {
    if (name == flag.name) {
      if (hasValue) {
        return fail(error, bad + ": takes no value");
      }
      options.*flag.member = flag.set;
      return true;
    }
  }
  if (name == "late-claim") {
    if (hasValue) {
      return fail(error, bad + ": takes no value");
    }
    // Sets the same member as claim-delay, so whichever of the two comes last decides.
    options.claimDelayMicros = kLateClaimMicros;
    return true;
  }
  // With a value, the word goes on to the table of counts below.
  if (name == "abort-rts" && !hasValue) {
    options.abortRts = 1;
    return true;
  }
  // With a value, the word is handled at the end of the chain below.
  if (name == "early-dm15" && !hasValue) {
    options.earlyResponse = SimEarlyResponse::Seed;
    return true;
  }
  // From here on a value is present, though it may be empty. The message covers two cases because
  // the name has not yet been compared with the options that need a value.
  if (!hasValue) {
    return fail(error, bad + ": unknown option or missing value");
  }

  // Delays in microseconds.
  struct Delay {
    const char* name;
    uint64_t SimDeviceOptions::*member;
  };
  static constexpr Delay kDelays[] = {
      {"claim-delay", &SimDeviceOptions::claimDelayMicros},
      {"response-delay", &SimDeviceOptions::responseDelayMicros},
      {"busy-time", &SimDeviceOptions::busyMicros},
      {"erase-time", &SimDeviceOptions::eraseMicros},
      {"program-time", &SimDeviceOptions::programMicros},
      {"packet-gap", &SimDeviceOptions::minPacketGapMicros},
      {"cts-hold", &SimDeviceOptions::ctsHoldMicros},
      {"ack-every", &SimDeviceOptions::ackEveryMicros},
  };
  for (const Delay& delay : kDelays) {
    if (name == delay.name) {
      // 0 is accepted; for packet-gap the help gives it the meaning of no check.
      if (!parseNumber(value, kMaxMicros, &number)) {
        return fail(error, bad + ": expected microseconds up to 3600000000");
      }
      options.*delay.member = number;
      return true;
    }
  }
  // Counts: the K-th occurrence (1-based).
  struct Count {
    const char* name;
    uint32_t SimDeviceOptions::*member;
  };
  static constexpr Count kCounts[] = {
      {"fail-write", &SimDeviceOptions::failWrite},
      {"fail-block", &SimDeviceOptions::failBlock},
      {"abort-rts", &SimDeviceOptions::abortRts},
      {"no-complete-block", &SimDeviceOptions::noCompleteBlock},
      {"read-change", &SimDeviceOptions::readChangeAddress},
      {"read-drop", &SimDeviceOptions::readDrop},
      {"read-skip", &SimDeviceOptions::readSkip},
      {"read-stop", &SimDeviceOptions::readStop},
  };
  for (const Count& count : kCounts) {
    if (name == count.name) {
      // read-change shares this table although its value is a flash address, so it gets the same
      // check: 0 is refused, with the message about counts.
      if (!parseNumber(value, UINT32_MAX, &number) || number == 0) {
        return fail(error, bad + ": expected a count from 1");
      }
      options.*count.member = static_cast<uint32_t>(number);
      return true;
    }
  }
  struct Point {
    const char* name;
    SimPoint SimDeviceOptions::*member;
  };
  static constexpr Point kPoints[] = {
      {"silent-after", &SimDeviceOptions::silentAfter},
      {"stray-cts", &SimDeviceOptions::strayCts},
      {"stray-eom", &SimDeviceOptions::strayEom},
  };
  for (const Point& point : kPoints) {
    if (name == point.name) {
      // parsePoint stores only a complete point, so a bad value leaves the one set before.
      if (!parsePoint(value, &(options.*point.member))) {
        return fail(error, bad +
                               ": expected request, boot, erase, write, rts, data, complete or "
                               "start, optionally followed by :K");
      }
      return true;
    }
  }

  if (name == "address") {
    // 0xFD is 253. The two addresses above it are special in J1939: 254 is the null address and
    // 255 the global one, so no device can claim them.
    if (!parseNumber(value, 0xFD, &number)) {
      return fail(error, bad + ": expected an address from 0 to 253");
    }
    options.address = static_cast<uint8_t>(number);
  } else if (name == "flash-out") {
    if (value.empty()) {
      return fail(error, bad + ": expected a file name");
    }
    options.flashOutPath = value;
  } else if (name == "flash-in") {
    if (value.empty()) {
      return fail(error, bad + ": expected a file name");
    }
    options.flashInPath = value;
  } else if (name == "name") {
    // With this limit the comparison in parseNumber cannot fail; a number that is too long is
    // caught by strtoull's overflow error instead.
    if (!parseNumber(value, UINT64_MAX, &number)) {
      return fail(error, bad + ": expected a 64-bit NAME");
    }
    options.name = number;
  } else if (name == "seed") {
    if (!parseNumber(value, 0xFFFE, &number)) {
      return fail(error, bad + ": expected a seed from 0 to 0xFFFE");
    }
    options.seed = static_cast<uint16_t>(number);
  } else if (name == "seed-on") {
    // "read" is this device's own: a Read's Proceed carries a seed too.
    std::string list = "," + value + ",";
    // The commas added at both ends let "read" match as a whole item wherever it stands.
    const size_t read = list.find(",read,");
    options.seedOnRead = read != std::string::npos;
    if (options.seedOnRead) {
      // Removes ",read" and leaves the comma behind it, so the neighbours stay separated:
      // ",boot,read,erase," becomes ",boot,erase,". Only the first "read" is taken out; a second
      // one is refused by parseOperations.
      list.erase(read, 5);
    }
    // Takes the added outer commas off again. After a lone "read" only "," is left, which has
    // nothing inside to cut out.
    list = list.size() > 2 ? list.substr(1, list.size() - 2) : std::string();
    // parseOperations refuses an empty list, so "read" alone is handled here, where it clears the
    // other three flags just as a list without them would.
    if (value.empty() || value == "read") {
      options.seedOnBoot = options.seedOnErase = options.seedOnStart = false;
      if (value.empty()) {
        return fail(error, bad + ": expected a comma-separated list of boot, erase, start, read");
      }
    } else if (!parseOperations(list, false, &options.seedOnBoot, &options.seedOnErase, nullptr,
                                &options.seedOnStart)) {
      return fail(error, bad + ": expected a comma-separated list of boot, erase, start, read");
    }
  } else if (name == "busy-before") {
    // Unlike seed-on, this list may contain `write`, so it passes a flag for it.
    if (!parseOperations(value, true, &options.busyOnBoot, &options.busyOnErase,
                         &options.busyOnWrite, &options.busyOnStart)) {
      return fail(error, bad + ": expected a comma-separated list of boot, erase, write, start");
    }
  } else if (name == "allowed-length" || name == "allowed-exact") {
    // 0 is a valid length here. The two options set separate members, so giving one does not reset
    // the other.
    if (!parseNumber(value, kMaxAllowedLength, &number)) {
      return fail(error, bad + ": expected a length from 0 to 2047");
    }
    if (name == "allowed-length") {
      options.allowedMax = static_cast<int32_t>(number);
    } else {
      options.allowedExact = static_cast<int32_t>(number);
    }
  } else if (name == "cts-window" || name == "resend-from") {
    // The conditional below yields the member itself, not a copy, so it can be assigned to; this
    // needs both members to have the same type.
    if (!parseNumber(value, 255, &number) || number == 0) {
      return fail(error, bad + ": expected a packet count from 1 to 255");
    }
    (name == "cts-window" ? options.ctsWindow : options.resendFrom) = static_cast<uint32_t>(number);
  } else if (name == "cts-count" || name == "first-cts-count") {
    // Unlike cts-window, 0 is accepted here, since a CTS may grant no packets.
    if (!parseNumber(value, 255, &number)) {
      return fail(error, bad + ": expected a packet count from 0 to 255");
    }
    (name == "cts-count" ? options.ctsCount : options.firstCtsCount) = static_cast<int32_t>(number);
  } else if (name == "key-init" || name == "key-poly") {
    if (!parseNumber(value, 0xFFFF, &number)) {
      return fail(error, bad + ": expected a 16-bit value");
    }
    (name == "key-init" ? options.keyInitialValue : options.keyPolynomial) =
        static_cast<uint16_t>(number);
  } else if (name == "early-dm15") {
    if (!parseEarly(value, &options.earlyResponse)) {
      return fail(error, bad + ": expected proceed, seed, busy, completed or failed");
    }
  } else {
    return fail(error, bad + ": unknown option");
  }
  // Reached only when a branch of the chain has stored its value; the failing ones returned
  // already.
  return true;
}

// Applies the words from left to right and stops at the first bad one; the words before it stay
// applied. A null text, such as getenv returns for an unset variable, is no error and changes
// nothing.
bool simDeviceParseOptions(SimDeviceOptions& options, const char* text, std::string* error) {
  if (text == nullptr) {
    return true;
  }
  std::stringstream words(text);
  std::string word;
  // Extraction skips runs of white space, so an empty or blank text gives no words and succeeds.
  // There is no quoting: a file name with a space in it would be split into two words.
  while (words >> word) {
    if (!simDeviceSetOption(options, word, error)) {
      return false;
    }
  }
  return true;
}

// Written by hand, not built from the tables above, so a new option, limit or default has to be
// entered here as well.
std::string simDeviceOptionsHelp() {
  return "Simulated device options (space-separated; numbers in decimal or 0x hex; "
         "times in microseconds):\n"
         "  address=N            J1939 address of the device (default 0x20)\n"
         "  name=N               64-bit NAME it claims with (default its own)\n"
         "  claim-delay=US       delay from the Request for Address Claimed to its claim "
         "(default 3000)\n"
         "  late-claim           claim only 300 ms after the Request (after the tool's "
         "collection)\n"
         "  no-claim             never claim\n"
         "  claim-at-start       also claim unprompted at power-up\n"
         "  response-delay=US    delay of every DM15, CTS and end-of-message ack (default 1000)\n"
         "  busy-time=US         from a Busy to the Proceed that follows it (default 20000)\n"
         "  erase-time=US        from the erase Proceed to its Operation Completed "
         "(default 50000)\n"
         "  program-time=US      from a block's end-of-message ack to its Operation Completed "
         "(default 2000)\n"
         "  packet-gap=US        report TP.DT packets of a block closer than this (default "
         "5000; 0: no check)\n"
         "  no-tp-timeouts       never abort a stalled transfer (J1939-21 T1 750 ms, T2 1250 ms)\n"
         "  seed-on=LIST         seed challenge on the Proceed of boot, erase, start, read "
         "(comma-separated); a wrong key gets Operation Failed\n"
         "  seed=N               first seed sent (default 0x1234; each challenge takes the next)\n"
         "  busy-before=LIST     Busy (status 1) before the Proceed of boot, erase, write, start\n"
         "  allowed-length=N     allow at most N bytes per Write (the length asked when smaller)\n"
         "  allowed-exact=N      allow exactly N bytes per Write, whatever was asked (0..2047)\n"
         "  fail-write=K         answer the K-th Write with Operation Failed\n"
         "  in-order-writes      answer a Write that does not start where the data so far ends "
         "(0x08010000 after the erase) with Operation Failed\n"
         "  fail-block=K         end the K-th block with Operation Failed instead of "
         "Operation Completed\n"
         "  fail-erase           end the erase with Operation Failed\n"
         "  silent-after=POINT   send nothing at all from POINT on (not even its answer)\n"
         "  abort-rts[=K]        answer the K-th RTS (default the first) with a connection "
         "abort\n"
         "  cts-count=N          every CTS grants N packets, whatever was announced\n"
         "  first-cts-count=N    the first CTS of each block announces N packets; the proper one "
         "follows\n"
         "  fail-after-start     an Operation Failed right behind the final Operation Completed\n"
         "  key-init=N key-poly=N  the bootloader's key constants (default: the tool's build's);\n"
         "                       other values make the tool's keys wrong\n"
         "  stray-cts=POINT      send a CTS that is not due right after answering POINT\n"
         "  stray-eom=POINT      send an end-of-message ack that is not due right after "
         "answering POINT\n"
         "  early-dm15[=STATUS]  send a DM15 to the first node that claims, during its claim "
         "phase: proceed, seed (default), busy, completed, failed\n"
         "  other-nodes          another node (0x37) answers the Request and sends frames to "
         "the tool every 20 ms\n"
         "  target-to-others     every DM15 and TP.CM also goes to global and to another node\n"
         "  strict               a J1939-21 receiver to the letter: a message under 9 bytes is "
         "aborted (reason 5), a second RTS aborts the session (reason 1)\n"
         "  cts-window=N         each CTS grants at most N packets; the next follows the window\n"
         "  cts-hold=US          each transfer starts with a hold: CTS of 0 packets (again "
         "every 500 ms), the real CTS after US\n"
         "  resend-from=K        once per transfer, after the window holding packet K, ask again "
         "from packet K\n"
         "  busy-forever         answer a Write with Busy and never proceed\n"
         "  erase-never-completes  grant the erase and never complete it\n"
         "  ignore-key           never answer the request repeated with the key\n"
         "  no-complete-block=K  acknowledge the K-th block's data, never complete it\n"
         "  ack-every=US         send the tool an Acknowledgement this often once it asks "
         "for something, until the application starts\n"
         "  flash-out=FILE       (sim backend) on exit, write the application bytes received to "
         "FILE\n"
         "  flash-in=FILE        start with FILE (raw bytes) in the application area, the rest "
         "erased: a device flashed before, for --verify-only\n"
         "  read-refused         answer every Read with Operation Failed\n"
         "  read-change=ADDR     the flash byte at ADDR reads back changed (a bit error)\n"
         "  read-drop=K          in each Read's data, packet K is lost the first time it is sent\n"
         "  read-skip=K          in the first Read with packet K, the sequence numbers jump over K "
         "(each later packet numbered one too high)\n"
         "  read-stop=K          the first Read with more than K packets stops after packet K\n"
         "POINT is EVENT or EVENT:K, the K-th arrival (default 1) of: request (Request for "
         "Address Claimed), boot (Boot Load at 0x08000000), erase, write, rts, data (first "
         "TP.DT of a block), complete (the tool's Operation Completed), start (Boot Load at "
         "0x08010000), read (a Read).\n";
}

// Starts with the key constants of this build, so keys computed with the same constants match
// unless key-init or key-poly replaces one.
SimDeviceOptions::SimDeviceOptions()
    : keyInitialValue(kBuildKeyInitialValue), keyPolynomial(kBuildKeyPolynomial) {}
