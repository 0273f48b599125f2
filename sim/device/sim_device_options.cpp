// The simulated device's options: one table that reads "name" or "name=value" words (as given
// in TAVRIN_SIM_OPTIONS or on tavrin-sim's command line), checks their ranges and prints help.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <vector>

#include "build_config.h"
#include "can/device_profile.h"
#include "can/identification_codec.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_device_set.h"

namespace {

// The ULL suffixes make the product 64-bit: 3600 * 1000000 = 3600000000 does not fit a 32-bit
// signed int. kMicros spells the same number out for the user, so the two change together.
constexpr uint64_t kMaxMicros = 3600ULL * 1000000ULL;  // an hour is plenty for any delay
constexpr uint64_t kLateClaimMicros = 300000;          // well after the tool's 100 ms collection
// Byte 0 gives 8 bits and byte 1 gives 3 more, so the largest length is 2^11 - 1 = 2047. kLength
// and the allowed-exact help repeat the number as text.
constexpr uint64_t kMaxAllowedLength = 2047;           // 11 bits of a DM15
constexpr uint64_t kMaxPacketCount = 255;              // one TP.CM byte
constexpr size_t kHelpColumn = 21;                     // where the meanings start, after "  "

// Pairs the word a user types with the event it stands for; parsePoint is what searches the pairs.
struct EventName {
  const char* name;
  SimEvent event;
};
// No entry may map to SimEvent::None, because parsePoint takes None after its search to mean that
// no name matched. The POINT paragraph at the end of simDeviceOptionsHelp lists these words by
// hand, so a new event needs a place there too.
constexpr EventName kEventNames[] = {
    {"request", SimEvent::Request},   {"boot", SimEvent::Boot},   {"erase", SimEvent::Erase},
    {"write", SimEvent::Write},       {"rts", SimEvent::Rts},     {"data", SimEvent::Data},
    {"complete", SimEvent::Complete}, {"start", SimEvent::Start}, {"read", SimEvent::Read},
};

// EVENT or EVENT:K.
bool parsePoint(const std::string& text, SimPoint* point) {
  // "write:3" splits into "write" and "3". Without a colon, find gives npos and substr(0, npos) is
  // the whole text, so "write" alone needs no separate path.
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  // The result is built in a local and copied out only at the end, so a refused text leaves the
  // caller's point as it was. When no count follows the event, the count keeps SimPoint's own
  // default.
  SimPoint parsed;
  for (const EventName& entry : kEventNames) {
    if (name == entry.name) {
      parsed.event = entry.event;
    }
  }
  if (parsed.event == SimEvent::None) {
    return false;
  }
  // A colon promises a count, so "write:" is refused: the empty rest is no number. "write:0" is
  // refused too, because arrive() adds 1 to the arrival counter before it compares, which makes
  // the first arrival number 1.
  if (colon != std::string::npos) {
    uint64_t count = 0;
    if (!simParseNumber(text.substr(colon + 1), UINT32_MAX, &count) || count == 0) {
      return false;
    }
    // Lossless, since simParseNumber was given UINT32_MAX as its limit.
    parsed.count = static_cast<uint32_t>(count);
  }
  *point = parsed;
  return true;
}

// Comma-separated subset of boot, erase, write, start; `write` only where allowed.
bool parseOperations(const std::string& text, bool allowWrite, bool* boot, bool* erase, bool* write,
                     bool* start) {
  // Collected in locals so that a bad word late in the list changes none of the outputs. On
  // success every requested output is written, also with false: "busy-before=boot
  // busy-before=erase" ends with erase alone, not with both.
  bool b = false, e = false, w = false, s = false;
  std::stringstream list(text);
  std::string item;
  bool any = false;
  while (std::getline(list, item, ',')) {
    any = true;
    if (item == "boot") {
      b = true;
    } else if (item == "erase") {
      e = true;
    } else if (item == "start") {
      s = true;
    } else if (item == "write" && allowWrite) {
      w = true;
    } else {
      // An unknown word, an empty item as in "boot,,erase", and `write` where it is not allowed
      // all end here and refuse the whole list.
      return false;
    }
  }
  // getline yields no item at all for an empty text, so the loop alone would accept it as a list
  // that names nothing.
  if (!any) {
    return false;
  }
  *boot = b;
  *erase = e;
  *start = s;
  // setSeedOn passes null here together with allowWrite false, so w cannot be true when there is
  // nowhere to put it.
  if (write != nullptr) {
    *write = w;
  }
  return true;
}

// Turns the STATUS word of early-dm15 into its enum value. The match is exact and case-sensitive,
// and the response is left alone when no name fits.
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

// What an option does with its value: `text` is null when none was given, `number` is the
// value read and range-checked for a numeric option. False: the value is not one it takes.
using Apply = bool (*)(SimDeviceOptions& options, const std::string* text, uint64_t number);

// The member pointer is a template argument, so each option gets a plain function of the Apply
// type. That is what lets the constexpr table hold it as a function pointer, with no captured
// state.
template <auto Member>
bool setOn(SimDeviceOptions& options, const std::string*, uint64_t) {
  options.*Member = true;
  return true;
}

// For options whose word switches off something that is on by default, such as no-claim, which
// clears `claim`.
template <auto Member>
bool setOff(SimDeviceOptions& options, const std::string*, uint64_t) {
  options.*Member = false;
  return true;
}

// Relies on applyOption having parsed the value and checked it against the entry's min and max.
// The cast below would silently cut a number too large for the field, so an entry's max has to fit
// the type of the member it names.
template <auto Member>
bool setNumber(SimDeviceOptions& options, const std::string*, uint64_t number) {
  using Value = std::remove_reference_t<decltype(options.*Member)>;
  options.*Member = static_cast<Value>(number);
  return true;
}

// The text may be dereferenced without a check because entries using this setter take
// Takes::Value, and applyOption refuses those when no value is given.
template <auto Member>
bool setPoint(SimDeviceOptions& options, const std::string* text, uint64_t) {
  return parsePoint(*text, &(options.*Member));
}

// Follows a device profile: its memory map, the key its constants give (whatever method the
// tool uses to find it) and its user level.
bool setProfile(SimDeviceOptions& options, const std::string* text, uint64_t) {
  // The profile is read into a local first, so a file that does not read leaves the options
  // unchanged. The reader's reason is dropped here; the table's message sends the user to tavrin
  // --profile for it.
  DeviceProfile profile;
  std::string reason;
  if (text->empty() || !readDeviceProfile(*text, profile, reason)) {
    return false;
  }
  // These are the same fields that key-init, key-poly and packet-gap set, and options are applied
  // in the order given. With "profile=F key-init=1" the 1 stays, while "key-init=1 profile=F" ends
  // with the profile's value.
  options.bootLoaderPointer = profile.bootloader;
  options.flashBase = profile.applicationStart;
  options.keyInitialValue = profile.keyInitialValue;
  options.keyPolynomial = profile.keyPolynomial;
  options.checkUserLevel = true;
  options.userLevel = profile.userLevel;
  // The profile counts in milliseconds and the simulator in microseconds, so 5 becomes 5000. The
  // cast comes before the multiplication to do it in 64 bits.
  options.minPacketGapMicros = static_cast<uint64_t>(profile.packetGapMillis) * 1000;
  options.profileName = profile.name;
  return true;
}

// Checks only that a name was given ("flash-in=" is refused). The file is not opened here, so a
// missing one does not show up at this point.
template <auto Member>
bool setPath(SimDeviceOptions& options, const std::string* text, uint64_t) {
  if (text->empty()) {
    return false;
  }
  options.*Member = *text;
  return true;
}

// The flag is needed besides the address because 0 is an address the option accepts, so no address
// value could mean that the option was not given.
bool setOtherNode(SimDeviceOptions& options, const std::string*, uint64_t number) {
  options.otherNode = true;
  options.otherNodeAddress = static_cast<uint8_t>(number);
  return true;
}

// A file the device writes: its name may hold %a, the device's address, and %% for a %.
bool setFlashOut(SimDeviceOptions& options, const std::string* text, uint64_t) {
  // The expansion is made only to see whether the pattern is valid, and its result is thrown away.
  std::string expanded;
  if (text->empty() || !simExpandDevicePath(*text, options.address, &expanded, nullptr)) {
    return false;
  }
  // The pattern is kept as typed, not as expanded. An address= word further on can still change
  // options.address, and a stored expansion would then hold the old number.
  options.flashOutPath = *text;
  return true;
}

// A fixed-value form of claim-delay: both write claimDelayMicros, so whichever comes last on the
// line counts.
bool setLateClaim(SimDeviceOptions& options, const std::string*, uint64_t) {
  options.claimDelayMicros = kLateClaimMicros;
  return true;
}

// Without a value: the first RTS.
bool setAbortRts(SimDeviceOptions& options, const std::string* text, uint64_t number) {
  // `number` is 0 when no value was given, so the test must be on `text`. The table's minimum of 1
  // has already refused "abort-rts=0".
  options.abortRts = text == nullptr ? 1 : static_cast<uint32_t>(number);
  return true;
}

// Without a value: a seed.
bool setEarly(SimDeviceOptions& options, const std::string* text, uint64_t) {
  if (text == nullptr) {
    options.earlyResponse = SimEarlyResponse::Seed;
    return true;
  }
  return parseEarly(*text, &options.earlyResponse);
}

bool setSeedOn(SimDeviceOptions& options, const std::string* text, uint64_t) {
  // A list holding read is handled in two steps: read is cut out and noted in seedOnRead, and the
  // rest goes through parseOperations, which does not know that word. The commas added at both
  // ends let one search for ",read," find it at the start, in the middle or at the end, and keep
  // it from matching part of a longer word.
  const std::string& value = *text;
  // "read" is this device's own: a Read's Proceed carries a seed too.
  std::string list = "," + value + ",";
  const size_t read = list.find(",read,");
  options.seedOnRead = read != std::string::npos;
  if (options.seedOnRead) {
    // Removes five characters, the leading comma and the word, and leaves the trailing comma as
    // the separator: ",boot,read,erase," becomes ",boot,erase,". Only the first read is cut, so
    // "read,read" still holds one and parseOperations refuses it.
    list.erase(read, 5);
  }
  // Takes the two outer commas off again, so ",boot,erase," becomes "boot,erase". When read was
  // the only word a single "," is left, and the size test keeps the subtraction from wrapping
  // below zero.
  list = list.size() > 2 ? list.substr(1, list.size() - 2) : std::string();
  // parseOperations refuses an empty list, so "read" alone has to be accepted here. It still
  // clears the other three, because the list given replaces any earlier one. An empty value also
  // comes this way and is refused by the return.
  if (value.empty() || value == "read") {
    options.seedOnBoot = options.seedOnErase = options.seedOnStart = false;
    return !value.empty();
  }
  return parseOperations(list, false, &options.seedOnBoot, &options.seedOnErase, nullptr,
                         &options.seedOnStart);
}

// A comma-separated list of packet numbers from 1.
bool setReadDrop(SimDeviceOptions& options, const std::string* text, uint64_t) {
  // Gathered in a local and stored only once the whole list has passed, so a later read-drop
  // replaces an earlier one and a bad one changes nothing.
  std::vector<uint32_t> packets;
  std::stringstream list(*text);
  std::string item;
  while (std::getline(list, item, ',')) {
    uint64_t packet = 0;
    // Packet numbers start at 1, as the sequence numbers on the bus do. An empty item, as in
    // "3,,5", fails here because an empty text is no number.
    if (!simParseNumber(item, UINT32_MAX, &packet) || packet < 1) {
      return false;
    }
    packets.push_back(static_cast<uint32_t>(packet));
  }
  // getline returns no empty item after a final comma, so "3," would pass as "3" without the
  // second test. The order matters: for an empty text the first test is already true, and back()
  // on an empty string is undefined.
  if (packets.empty() || text->back() == ',') {
    return false;
  }
  options.readDrop = packets;
  return true;
}

// An identification text: any word, as long as one field of the standard's.
template <auto Member>
bool setText(SimDeviceOptions& options, const std::string* text, uint64_t) {
  // The limit counts bytes, not characters. The messages shown to the user name it as 200, so they
  // have to follow any change of kMaxIdentificationText.
  if (text->empty() || text->size() > kMaxIdentificationText) {
    return false;
  }
  options.*Member = *text;
  return true;
}

// The serial number is one field: no '*' in it.
bool setSerial(SimDeviceOptions& options, const std::string* text, uint64_t number) {
  // The field-end character would end the serial number early and shift the fields behind it. Only
  // the serial is held to this: the software text goes straight to setText, since there the same
  // character separates several identifications.
  return text->find(kFieldEnd) == std::string::npos &&
         setText<&SimDeviceOptions::serial>(options, text, number);
}

// Maps the MODE word to its enum value by exact match; any other word leaves the earlier choice in
// place and is refused.
bool setIdentAnswer(SimDeviceOptions& options, const std::string* text, uint64_t) {
  static constexpr struct {
    const char* name;
    SimIdentAnswer value;
  } kNames[] = {{"direct", SimIdentAnswer::Direct},
                {"bam", SimIdentAnswer::Broadcast},
                {"nack", SimIdentAnswer::Refuse},
                {"silent", SimIdentAnswer::Silent}};
  for (const auto& entry : kNames) {
    if (*text == entry.name) {
      options.identAnswer = entry.value;
      return true;
    }
  }
  return false;
}

// Unlike seed-on, this list may name write, so all four flags are passed, and each is overwritten
// by the new list.
bool setBusyBefore(SimDeviceOptions& options, const std::string* text, uint64_t) {
  return parseOperations(*text, true, &options.busyOnBoot, &options.busyOnErase,
                         &options.busyOnWrite, &options.busyOnStart);
}

// This decides whether a setter can meet a null `text`. Under Value it cannot, so those setters
// dereference at once; under Either it can, and setAbortRts and setEarly test for it. An entry
// moved from Value to Either needs a setter that does the same.
enum class Takes { Nothing, Value, Either };  // Either: a value is optional

// One row of the table drives the parsing, the range check, the error message and the help, so an
// option is added by adding a row and, if no existing template fits, a setter. min and max are
// read only when `numeric` is true; other rows fill them with 0. `expected` may be null only where
// `apply` cannot fail.
struct SimOption {
  const char* name;
  const char* shown;  // the help's left column; null: described on the line before
  const char* help;
  Takes takes;
  bool numeric;  // the value is a number from min to max
  uint64_t min;
  uint64_t max;
  const char* expected;  // what a bad value is told
  Apply apply;
};

// The texts for refused values, shared between rows. The limits in them are typed by hand and do
// not follow the constants or the min and max of the rows.
constexpr const char* kMicros = "expected microseconds up to 3600000000";
constexpr const char* kCount = "expected a count from 1";
constexpr const char* kPoint =
    "expected request, boot, erase, write, rts, data, complete or start, optionally followed by :K";
constexpr const char* kFile = "expected a file name";
constexpr const char* kKeyValue = "expected a 16-bit value";
constexpr const char* kLength = "expected a length from 0 to 2047";
constexpr const char* kWindow = "expected a packet count from 1 to 255";
constexpr const char* kPackets = "expected a packet count from 0 to 255";
constexpr const char* kText = "expected a text of 1 to 200 bytes";

using O = SimDeviceOptions;
// Short names for the two common cases, to keep the table's rows compact.
constexpr Takes kFlag = Takes::Nothing;
constexpr Takes kValue = Takes::Value;

// In the order of the help.
constexpr SimOption kOptions[] = {
    {"address", "address=N", "J1939 address of the device (default 0x20)", kValue, true, 0, 0xFD,
     "expected an address from 0 to 253", setNumber<&O::address>},
    {"name", "name=N", "64-bit NAME it claims with (default its own)", kValue, true, 0, UINT64_MAX,
     "expected a 64-bit NAME", setNumber<&O::name>},
    {"claim-delay", "claim-delay=US",
     "delay from the Request for Address Claimed to its claim (default 3000)", kValue, true, 0,
     kMaxMicros, kMicros, setNumber<&O::claimDelayMicros>},
    {"late-claim", "late-claim",
     "claim only 300 ms after the Request (after the tool's collection)", kFlag, false, 0, 0,
     nullptr, setLateClaim},
    {"no-claim", "no-claim", "never claim", kFlag, false, 0, 0, nullptr, setOff<&O::claim>},
    {"claim-at-start", "claim-at-start", "also claim unprompted at power-up", kFlag, false, 0, 0,
     nullptr, setOn<&O::claimAtStart>},
    {"response-delay", "response-delay=US",
     "delay of every DM15, CTS and end-of-message ack (default 1000)", kValue, true, 0, kMaxMicros,
     kMicros, setNumber<&O::responseDelayMicros>},
    {"busy-time", "busy-time=US", "from a Busy to the Proceed that follows it (default 20000)",
     kValue, true, 0, kMaxMicros, kMicros, setNumber<&O::busyMicros>},
    {"erase-time", "erase-time=US",
     "from the erase Proceed to its Operation Completed (default 50000)", kValue, true, 0,
     kMaxMicros, kMicros, setNumber<&O::eraseMicros>},
    {"program-time", "program-time=US",
     "from a block's end-of-message ack to its Operation Completed (default 2000)", kValue, true, 0,
     kMaxMicros, kMicros, setNumber<&O::programMicros>},
    {"packet-gap", "packet-gap=US",
     "report TP.DT packets of a block closer than this (default 5000; 0: no check)", kValue, true,
     0, kMaxMicros, kMicros, setNumber<&O::minPacketGapMicros>},
    {"no-tp-timeouts", "no-tp-timeouts",
     "never abort a stalled transfer (J1939-21 T1 750 ms, T2 1250 ms)", kFlag, false, 0, 0, nullptr,
     setOff<&O::transportTimeouts>},
    {"seed-on", "seed-on=LIST",
     "seed challenge on the Proceed of boot, erase, start, read (comma-separated); a wrong key "
     "gets Operation Failed",
     kValue, false, 0, 0, "expected a comma-separated list of boot, erase, start, read", setSeedOn},
    {"seed", "seed=N", "first seed sent (default 0x1234; each challenge takes the next)", kValue,
     true, 0, 0xFFFE, "expected a seed from 0 to 0xFFFE", setNumber<&O::seed>},
    {"busy-before", "busy-before=LIST",
     "Busy (status 1) before the Proceed of boot, erase, write, start", kValue, false, 0, 0,
     "expected a comma-separated list of boot, erase, write, start", setBusyBefore},
    {"allowed-length", "allowed-length=N",
     "allow at most N bytes per Write (the length asked when smaller)", kValue, true, 0,
     kMaxAllowedLength, kLength, setNumber<&O::allowedMax>},
    {"allowed-exact", "allowed-exact=N",
     "allow exactly N bytes per Write, whatever was asked (0..2047)", kValue, true, 0,
     kMaxAllowedLength, kLength, setNumber<&O::allowedExact>},
    {"write-asked", "write-asked",
     "write no more than each Write asked, whatever was allowed (J1939-73's device); else what "
     "the DM16 carries, up to the allowance",
     kFlag, false, 0, 0, nullptr, setOn<&O::writeAsked>},
    {"fail-write", "fail-write=K", "answer the K-th Write with Operation Failed", kValue, true, 1,
     UINT32_MAX, kCount, setNumber<&O::failWrite>},
    {"in-order-writes", "in-order-writes",
     "answer a Write that does not start where the data so far ends (0x08010000 after the erase) "
     "with Operation Failed",
     kFlag, false, 0, 0, nullptr, setOn<&O::inOrderWrites>},
    {"fail-block", "fail-block=K",
     "end the K-th block with Operation Failed instead of Operation Completed", kValue, true, 1,
     UINT32_MAX, kCount, setNumber<&O::failBlock>},
    {"fail-code", "fail-code=CODE",
     "every Operation Failed carries this J1939-73 error indicator (extension 0x06), such as "
     "0x001003 for an invalid key",
     kValue, true, 0, 0xFFFFFE, "expected a 24-bit error indicator from 0 to 0xFFFFFE",
     setNumber<&O::failCode>},
    {"fail-erase", "fail-erase", "end the erase with Operation Failed", kFlag, false, 0, 0, nullptr,
     setOn<&O::failErase>},
    {"silent-after", "silent-after=POINT",
     "send nothing at all from POINT on (not even its answer)", kValue, false, 0, 0, kPoint,
     setPoint<&O::silentAfter>},
    {"abort-rts", "abort-rts[=K]",
     "answer the K-th RTS (default the first) with a connection abort", Takes::Either, true, 1,
     UINT32_MAX, kCount, setAbortRts},
    {"cts-count", "cts-count=N", "every CTS grants N packets, whatever was announced", kValue, true,
     0, kMaxPacketCount, kPackets, setNumber<&O::ctsCount>},
    {"first-cts-count", "first-cts-count=N",
     "the first CTS of each block announces N packets; the proper one follows", kValue, true, 0,
     kMaxPacketCount, kPackets, setNumber<&O::firstCtsCount>},
    {"fail-after-start", "fail-after-start",
     "an Operation Failed right behind the final Operation Completed", kFlag, false, 0, 0, nullptr,
     setOn<&O::failAfterStart>},
    {"key-init", "key-init=N key-poly=N",
     "the bootloader's key constants (default: the tool's build's);\n"
     "                       other values make the tool's keys wrong",
     kValue, true, 0, 0xFFFF, kKeyValue, setNumber<&O::keyInitialValue>},
    {"key-poly", nullptr, nullptr, kValue, true, 0, 0xFFFF, kKeyValue,
     setNumber<&O::keyPolynomial>},
    {"stray-cts", "stray-cts=POINT", "send a CTS that is not due right after answering POINT",
     kValue, false, 0, 0, kPoint, setPoint<&O::strayCts>},
    {"stray-eom", "stray-eom=POINT",
     "send an end-of-message ack that is not due right after answering POINT", kValue, false, 0, 0,
     kPoint, setPoint<&O::strayEom>},
    {"early-dm15", "early-dm15[=STATUS]",
     "send a DM15 to the first node that claims, during its claim phase: proceed, seed (default), "
     "busy, completed, failed",
     Takes::Either, false, 0, 0, "expected proceed, seed, busy, completed or failed", setEarly},
    {"other-nodes", "other-nodes",
     "another node (0x37) answers the Request and sends frames to the tool every 20 ms", kFlag,
     false, 0, 0, nullptr, setOn<&O::otherNodes>},
    {"other-node", "other-node=ADDR",
     "one more node claims ADDR with its own NAME: it answers the Request and defends ADDR once",
     kValue, true, 0, 0xFD, "expected an address from 0 to 253", setOtherNode},
    {"target-to-others", "target-to-others",
     "every DM15 and TP.CM also goes to global and to another node", kFlag, false, 0, 0, nullptr,
     setOn<&O::targetToOthers>},
    {"strict", "strict",
     "a J1939-21 receiver to the letter: a message under 9 bytes is aborted (reason 5), a second "
     "RTS aborts the session (reason 1)",
     kFlag, false, 0, 0, nullptr, setOn<&O::strict>},
    {"cts-window", "cts-window=N", "each CTS grants at most N packets; the next follows the window",
     kValue, true, 1, kMaxPacketCount, kWindow, setNumber<&O::ctsWindow>},
    {"cts-hold", "cts-hold=US",
     "each transfer starts with a hold: CTS of 0 packets (again every 500 ms), the real CTS after "
     "US",
     kValue, true, 0, kMaxMicros, kMicros, setNumber<&O::ctsHoldMicros>},
    {"resend-from", "resend-from=K",
     "once per transfer, after the window holding packet K, ask again from packet K", kValue, true,
     1, kMaxPacketCount, kWindow, setNumber<&O::resendFrom>},
    {"busy-forever", "busy-forever", "answer a Write with Busy and never proceed", kFlag, false, 0,
     0, nullptr, setOn<&O::busyForever>},
    {"erase-never-completes", "erase-never-completes", "grant the erase and never complete it",
     kFlag, false, 0, 0, nullptr, setOn<&O::eraseNeverCompletes>},
    {"ignore-key", "ignore-key", "never answer the request repeated with the key", kFlag, false, 0,
     0, nullptr, setOn<&O::ignoreKey>},
    {"no-complete-block", "no-complete-block=K",
     "acknowledge the K-th block's data, never complete it", kValue, true, 1, UINT32_MAX, kCount,
     setNumber<&O::noCompleteBlock>},
    {"ack-every", "ack-every=US",
     "send the tool an Acknowledgement this often once it asks for something, until the "
     "application starts",
     kValue, true, 0, kMaxMicros, kMicros, setNumber<&O::ackEveryMicros>},
    {"profile", "profile=FILE",
     "follow a device profile (TOML, as tavrin --profile reads it): its memory map, user level "
     "and the key its CRC constants give",
     kValue, false, 0, 0, "expected a device profile that reads (tavrin --profile says why not)",
     setProfile},
    {"flash-out", "flash-out=FILE",
     "(sim backend) on exit, write the application bytes received to FILE; %a in FILE is the "
     "device's address in decimal, %% a %",
     kValue, false, 0, 0, "expected a file name, a % in it only as %a or %%", setFlashOut},
    {"flash-in", "flash-in=FILE",
     "start with FILE (raw bytes) in the application area, the rest erased: a device flashed "
     "before, for --verify-only",
     kValue, false, 0, 0, kFile, setPath<&O::flashInPath>},
    {"read-refused", "read-refused", "answer every Read with Operation Failed", kFlag, false, 0, 0,
     nullptr, setOn<&O::readRefused>},
    {"read-change", "read-change=ADDR", "the flash byte at ADDR reads back changed (a bit error)",
     kValue, true, 1, UINT32_MAX, kCount, setNumber<&O::readChangeAddress>},
    {"read-drop", "read-drop=LIST",
     "in each Read's data, these packets (comma-separated) are lost the first time each is sent",
     kValue, false, 0, 0, "expected a comma-separated list of packet numbers from 1", setReadDrop},
    {"read-skip", "read-skip=K",
     "in the first Read with packet K, the sequence numbers jump over K (each later packet "
     "numbered one too high)",
     kValue, true, 1, UINT32_MAX, kCount, setNumber<&O::readSkip>},
    {"read-stop", "read-stop=K", "the first Read with more than K packets stops after packet K",
     kValue, true, 1, UINT32_MAX, kCount, setNumber<&O::readStop>},
    {"read-other-rts", "read-other-rts",
     "the first Read's data comes after a request to send for another group (PGN 0x00EF00), "
     "once the tool has aborted that one",
     kFlag, false, 0, 0, nullptr, setOn<&O::readOtherRts>},
    {"read-abort", "read-abort",
     "the first Read's data is given up with a connection abort (reason 2) before its RTS", kFlag,
     false, 0, 0, nullptr, setOn<&O::readAbort>},
    {"serial", "serial=TEXT",
     "the serial number its Component and ECU Identification give (default SIM- and its address "
     "in four hex digits)",
     kValue, false, 0, 0, "expected a serial number of 1 to 200 bytes without '*'", setSerial},
    {"software", "software=TEXT",
     "its Software Identification, several separated by * (default SIM-APP-1.0)", kValue, false, 0,
     0, kText, setText<&O::software>},
    {"software-after", "software-after=TEXT",
     "its Software Identification once a Write's data was written (default: as before)", kValue,
     false, 0, 0, kText, setText<&O::softwareAfter>},
    {"ident-answer", "ident-answer=MODE",
     "an identification that does not fit in one frame goes: direct (RTS/CTS to the asker, "
     "default), bam (broadcast to everyone); or every one is refused: nack (a negative "
     "acknowledgement), silent (no answer)",
     kValue, false, 0, 0, "expected direct, bam, nack or silent", setIdentAnswer},
    {"reclaim-after-start", "reclaim-after-start",
     "claim its address again when the application starts, as a device that resets into it", kFlag,
     false, 0, 0, nullptr, setOn<&O::reclaimAfterStart>},
};

// An exact, case-sensitive search. The pointer refers to the static table, so it stays valid for
// the life of the program.
const SimOption* findOption(const std::string& name) {
  for (const SimOption& option : kOptions) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

// Why the value of `option` is refused, or null when it is applied.
const char* applyOption(const SimOption& option, const std::string* value,
                        SimDeviceOptions& options) {
  // An empty value still counts as a value: "strict=" arrives as a pointer to an empty string and
  // is refused, while "strict" arrives as null and is applied.
  if (value != nullptr && option.takes == Takes::Nothing) {
    return "takes no value";
  }
  if (value == nullptr && option.takes == Takes::Value) {
    return "unknown option or missing value";
  }
  // Stays 0 for options that are not numeric and for an optional value left out; setters for those
  // must not read a meaning into it.
  uint64_t number = 0;
  // simParseNumber enforces the upper limit while it reads, so only the lower one is left to
  // compare. "cts-window=0" parses but is below the minimum of 1, and "cts-window=256" already
  // fails in the parser.
  if (value != nullptr && option.numeric &&
      (!simParseNumber(*value, option.max, &number) || number < option.min)) {
    return option.expected;
  }
  // Null means success to the caller, so a setter that returned false on a row whose `expected` is
  // null would look as if it had worked. The rows without a text use setOn, setOff or
  // setLateClaim, which return true in every case.
  return option.apply(options, value, number) ? nullptr : option.expected;
}

}  // namespace

// Strict on purpose of range and form: no sign, space, suffix or octal, so "010" is ten and "+5"
// is refused. `value` is written only on success.
bool simParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // Needs at least one character behind the prefix. A bare "0x" is therefore treated as decimal
  // and fails at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const uint64_t base = hex ? 16 : 10;
  const size_t first = hex ? 2 : 0;
  // Catches the empty text, for which the loop below would never run and 0 would be reported as
  // read.
  if (text.size() <= first) {
    return false;
  }
  uint64_t parsed = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests parsed * base + digit <= max without computing it, since the product could wrap. With
    // max 253, "254" reaches parsed 25 and digit 4: (253 - 4) / 10 = 24 is less than 25, so it is
    // refused, while "253" gives (253 - 3) / 10 = 25 and passes. The digit is compared first so
    // that max - digit cannot go below zero.
    if (digit > max || parsed > (max - digit) / base) {
      return false;  // beyond max (and so never beyond 64 bits)
    }
    parsed = parsed * base + digit;
  }
  *value = parsed;
  return true;
}

// Applies one word of the form "name" or "name=value". Nothing is split at spaces here, so a file
// name containing them can be given through this call, though not through simDeviceParseOptions.
bool simDeviceSetOption(SimDeviceOptions& options, const std::string& option, std::string* error) {
  // Only the first '=' separates, so a value may contain more of them: "software=A=B" sets the
  // text "A=B".
  const size_t equals = option.find('=');
  const std::string name = option.substr(0, equals);
  const bool hasValue = equals != std::string::npos;
  const std::string value = hasValue ? option.substr(equals + 1) : std::string();
  const SimOption* entry = findOption(name);
  // The value is passed as a pointer so that applyOption can tell "name" (null) from "name="
  // (empty). For a name not in the table, the message without a value also mentions a missing one.
  const char* why = entry != nullptr ? applyOption(*entry, hasValue ? &value : nullptr, options)
                    : hasValue       ? "unknown option"
                                     : "unknown option or missing value";
  if (why == nullptr) {
    return true;
  }
  // Callers that only need the yes or no may pass null.
  if (error != nullptr) {
    *error = "simulated device: bad option \"" + option + "\": " + why;
  }
  return false;
}

// Splits at any whitespace and has no quoting. Words are applied from left to right, so a later
// one overrides an earlier one on the same field. When a word is refused, those before it have
// already changed `options`.
bool simDeviceParseOptions(SimDeviceOptions& options, const char* text, std::string* error) {
  // A null text counts as no options, which is what getenv returns for a variable that is not set.
  if (text == nullptr) {
    return true;
  }
  std::stringstream words(text);
  std::string word;
  while (words >> word) {
    if (!simDeviceSetOption(options, word, error)) {
      return false;
    }
  }
  return true;
}

namespace {

// One line of the help: the syntax, then the meaning from kHelpColumn on.
void addHelpLine(std::string& help, const char* shown, const char* meaning) {
  // With the two leading spaces, meanings line up after 2 + 21 = 23 characters: "address=N" is 9
  // wide and gets 12 spaces. A syntax of 20 characters or more gets 2 spaces and its meaning
  // starts further right. The test adds to the width instead of subtracting, because kHelpColumn -
  // width would wrap for a longer one. The key-init row indents its second line by hand and has to
  // follow any change of the column.
  const size_t width = std::strlen(shown);
  help += "  ";
  help += shown;
  help.append(width + 2 > kHelpColumn ? 2 : kHelpColumn - width, ' ');
  help += meaning;
  help += '\n';
}

}  // namespace

std::string simDeviceOptionsHelp() {
  std::string help =
      "Simulated device options (space-separated; numbers in decimal or 0x hex; "
      "times in microseconds):\n";
  for (const SimOption& option : kOptions) {
    // key-poly has no line of its own: its syntax and meaning are part of the key-init row above
    // it, and its null `help` must not reach addHelpLine.
    if (option.shown != nullptr) {
      addHelpLine(help, option.shown, option.help);
    }
  }
  // The bus's own words (sim_device_set.cpp), not one device's.
  addHelpLine(help, "devices=LIST",
              "a device at each address of LIST (comma-separated, at most 32), each with the "
              "other options and a NAME of its own (the default one's identity number plus its "
              "place in LIST); not with address=");
  addHelpLine(help, "N:OPTION",
              "OPTION for the device at N alone (N in devices=), over the others");
  help +=
      "POINT is EVENT or EVENT:K, the K-th arrival (default 1) of: request (Request for "
      "Address Claimed), boot (Boot Load at 0x08000000), erase, write, rts, data (first "
      "TP.DT of a block, or its DM16 in one frame), complete (the tool's Operation Completed), "
      "start (Boot Load at "
      "0x08010000), read (a Read).\n";
  return help;
}

// The key constants start as the build's own, so they need no option to match the tool of the same
// build; key-init, key-poly and profile replace them afterwards.
SimDeviceOptions::SimDeviceOptions()
    : keyInitialValue(kBuildKeyInitialValue), keyPolynomial(kBuildKeyPolynomial) {}
