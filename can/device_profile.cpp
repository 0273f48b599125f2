// The built-in profile and the profile file's reader: toml++ parses, this file checks every
// key against the one table below and every value against its range, and names the file,
// line and key of the first thing it refuses.
#include "can/device_profile.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "build_config.h"
#include "can/j1939_name.h"
#include "can/toml_include.h"
#include "platform/sha256.h"

namespace {

// The tool's NAME in the built-in profile: identity 0x145678, function 145, the build's
// manufacturer code.
constexpr uint32_t kBuiltInIdentityNumber = 0x145678;
constexpr uint8_t kBuiltInFunction = 145;

using Reader = TomlReader;

// value_exact takes TOML integers only, so 5.0, true and "5" are refused, not converted. value is
// written only on success.
bool readUnsigned(Reader& reader, const toml::node& node, const std::string& key, uint64_t low,
                  uint64_t high, uint64_t& value) {
  const std::optional<int64_t> number = node.value_exact<int64_t>();
  if (!number) {
    return reader.refuse(node.source(), key, "must be a whole number");
  }
  // The sign is tested before the casts, so a negative number is never compared as the huge
  // unsigned value it would turn into.
  if (*number < 0 || static_cast<uint64_t>(*number) < low ||
      static_cast<uint64_t>(*number) > high) {
    // The widest row, 0 to 4294967295, with the lowest int64_t as the offending number takes 62
    // characters, so the text fits uncut.
    char range[96];
    std::snprintf(range, sizeof range, "must be %llu to %llu (0x%llX), not %lld",
                  static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(high), static_cast<long long>(*number));
    return reader.refuse(node.source(), key, range);
  }
  value = static_cast<uint64_t>(*number);
  return true;
}

// T comes from the field, and the cast drops no bits only while high fits it: rows for uint16_t
// fields pass 0xFFFF, rows for uint32_t fields at most 0xFFFFFFFF. Nothing here checks that for a
// new row.
template <typename T>
bool readField(Reader& reader, const toml::node& node, const std::string& key, uint64_t low,
               uint64_t high, T& field) {
  uint64_t value = 0;
  if (!readUnsigned(reader, node, key, low, high, value)) {
    return false;
  }
  field = static_cast<T>(value);
  return true;
}

// An empty string passes; a key that must not be empty adds its own test, as the top-level name
// does.
bool readText(Reader& reader, const toml::node& node, const std::string& key, std::string& text) {
  const toml::value<std::string>* value = node.as_string();
  if (value == nullptr) {
    return reader.refuse(node.source(), key, "must be a string");
  }
  text = value->get();
  return true;
}

// Matches exactly, case included, against the words of keyMethodWord. A new method is accepted
// only once it is in the candidate list too.
bool readKeyMethod(Reader& reader, const toml::node& node, const std::string& key,
                   KeyMethod& method) {
  std::string word;
  if (!readText(reader, node, key, word)) {
    return false;
  }
  for (KeyMethod candidate : {KeyMethod::Crc16, KeyMethod::None, KeyMethod::Command}) {
    if (word == keyMethodWord(candidate)) {
      method = candidate;
      return true;
    }
  }
  // The words stand here a second time, so this text has to follow the candidate list.
  return reader.refuse(node.source(), key, "must be \"crc16\", \"none\" or \"command\"");
}

// A refusal halfway leaves the items read so far in command. That does no harm because
// parseDeviceProfile reads into a local record and drops it on failure.
bool readCommand(Reader& reader, const toml::node& node, const std::string& key,
                 std::vector<std::string>& command) {
  const toml::array* array = node.as_array();
  if (array == nullptr || array->empty()) {
    return reader.refuse(node.source(), key, "must be a list of strings, the program first");
  }
  command.clear();
  for (const toml::node& item : *array) {
    const toml::value<std::string>* text = item.as_string();
    // A TOML string can hold a NUL through an escape; as a C string, such an argument would end
    // early.
    if (text == nullptr || text->get().empty() || text->get().find('\0') != std::string::npos) {
      return reader.refuse(item.source(), key, "every item must be a non-empty string");
    }
    command.push_back(text->get());
  }
  return true;
}

// The NAME is text because a TOML integer is a signed 64-bit number: a NAME with its top bit set
// would not fit as a positive one.
bool readToolName(Reader& reader, const toml::node& node, const std::string& key, uint64_t& name) {
  std::string text;
  if (!readText(reader, node, key, text)) {
    return false;
  }
  bool hex = text.size() == 16;
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    hex = hex && digit >= 0;
    // Each digit pushes the earlier ones up four bits: "1F" gives 1, then 0x1F. In a text that is
    // too long or has a bad digit the value is meaningless, but hex is already false and it is
    // never stored.
    value = value << 4 | static_cast<uint64_t>(digit < 0 ? 0 : digit);
  }
  if (!hex) {
    return reader.refuse(node.source(), key, "must be 16 hexadecimal digits");
  }
  name = value;
  return true;
}

constexpr uint64_t kPointerMax = 0xFFFFFFFF;  // the DM14's 24-bit pointer and its extension

// One key of one table: reads its node into the profile.
using KeyReader = bool (*)(Reader&, const toml::node&, const std::string&, DeviceProfile&);
// read is a plain function pointer, so the lambdas in the rows convert to it only as long as they
// capture nothing.
struct KeyRow {
  const char* table;  // "" for the top level
  const char* key;
  KeyReader read;
};

// The rows are the whole vocabulary: findKey and isTableName both search them, so one new row
// makes a key, and its table if new, known. A key the file leaves out is never visited and keeps
// its built-in value.
const KeyRow kKeys[] = {
    {"", "name",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       // The name is stored first and tested after, and && skips the second refusal when the node
       // was no string.
       return readText(r, n, k, p.name) &&
              (!p.name.empty() || r.refuse(n.source(), k, "must not be empty"));
     }},
    {"memory", "bootloader",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, kPointerMax, p.bootloader);
     }},
    {"memory", "application_start",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, kPointerMax, p.applicationStart);
     }},
    {"memory", "application_end",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, kPointerMax, p.applicationEnd);
     }},
    {"memory", "max_write",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       // At most 1784, which with the DM16's count byte makes 1785 bytes: 255 packets of 7.
       return readField(r, n, k, kMinWriteLimit, kMaxWriteLimit, p.maxWrite);
     }},
    {"memory", "raw_min_size",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       // Only the fixed bound is tested here; the profile's own area may not have been read yet,
       // so checkTogether compares the two.
       return readField(r, n, k, 1, kMaxApplicationAreaLength, p.rawMinSize);
     }},
    {"security", "user_level",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, 0xFFFF, p.userLevel);
     }},
    {"security", "key",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readKeyMethod(r, n, k, p.key);
     }},
    {"security", "key_initial_value",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, 0xFFFF, p.keyInitialValue);
     }},
    {"security", "key_polynomial",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 0, 0xFFFF, p.keyPolynomial);
     }},
    {"security", "key_command",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readCommand(r, n, k, p.keyCommand);
     }},
    {"tool", "name",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readToolName(r, n, k, p.toolName);
     }},
    {"timing", "packet_gap_ms",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 1, 1000, p.packetGapMillis);
     }},
    {"timing", "response_timeout_s",
     [](Reader& r, const toml::node& n, const std::string& k, DeviceProfile& p) {
       return readField(r, n, k, 1, 3600, p.responseTimeoutSeconds);
     }},
};

// Table and key must both match: "name" is known at the top level and in [tool], but not in
// [memory]. Null means an unknown key.
const KeyRow* findKey(std::string_view table, std::string_view key) {
  for (const KeyRow& row : kKeys) {
    if (table == row.table && key == row.key) {
      return &row;
    }
  }
  return nullptr;
}

// The top-level rows carry "" as their table. Without the empty test, a quoted empty key in the
// file would count as a table and be read as a second top level.
bool isTableName(std::string_view name) {
  for (const KeyRow& row : kKeys) {
    if (name == row.table && !name.empty()) {
      return true;
    }
  }
  return false;
}

// Calls itself only from the top level, so it goes two levels deep at most; a table nested further
// is looked up as an ordinary key. toml++ walks a table in key order, so the first refusal is the
// first by name, not by line.
bool readTable(Reader& reader, const toml::table& table, std::string_view tableName,
               DeviceProfile& profile) {
  for (const auto& [key, node] : table) {
    const std::string full = tableName.empty() ? std::string(key.str())
                                               : std::string(tableName) + "." + key.str().data();
    if (tableName.empty() && isTableName(key.str())) {
      const toml::table* inner = node.as_table();
      if (inner == nullptr) {
        return reader.refuse(node.source(), full, "must be a table");
      }
      if (!readTable(reader, *inner, key.str(), profile)) {
        return false;
      }
      continue;
    }
    const KeyRow* row = findKey(tableName, key.str());
    // Points at the key, since the name is what is wrong; the other refusals point at the value.
    if (row == nullptr) {
      return reader.refuse(key.source(), full, "unknown key");
    }
    if (!row->read(reader, node, full, profile)) {
      return false;
    }
  }
  return true;
}

// What no single key can tell: the keys that must agree with each other.
bool checkTogether(Reader& reader, const toml::table& root, DeviceProfile& profile) {
  // A bound left at its default has no line in the file. If only application_start is set, and
  // lies beyond the built-in end, the refusal falls back to the root's position.
  const toml::source_region top = root.source();
  const toml::node* end = root.at_path("memory.application_end").node();
  const toml::source_region endAt = end != nullptr ? end->source() : top;
  // Presence is tested in the TOML tree because the record already holds the name "default" and
  // would hide the omission.
  if (!root.contains("name")) {
    return reader.refuse(top, "name", "missing: every profile names itself");
  }
  // Must come before any use of applicationLength(): with the end more than one byte below the
  // start, its unsigned subtraction wraps to a huge length.
  if (profile.applicationEnd < profile.applicationStart) {
    return reader.refuse(endAt, "memory.application_end", "lies before memory.application_start");
  }
  // From 0x08010000, an end of 0x0808FFFF makes exactly 0x80000 bytes and passes; 0x08090000 is
  // one byte too many.
  if (profile.applicationLength() > kMaxApplicationAreaLength) {
    return reader.refuse(endAt, "memory.application_end",
                         "makes an application area longer than 0x80000 bytes");
  }
  // Also applies when the file sets only the area: one shorter than the default 1024 bytes needs
  // its own raw_min_size. As that is at least 1, a length of 0, which the range 0 to 0xFFFFFFFF
  // wraps to, is refused here as well.
  if (profile.rawMinSize > profile.applicationLength()) {
    const toml::node* min = root.at_path("memory.raw_min_size").node();
    return reader.refuse(min != nullptr ? min->source() : top, "memory.raw_min_size",
                         "is larger than the application area");
  }
  // The reverse is allowed: a key_command beside another method is read and kept.
  if (profile.key == KeyMethod::Command && profile.keyCommand.empty()) {
    const toml::node* key = root.at_path("security.key").node();
    return reader.refuse(key != nullptr ? key->source() : top, "security.key",
                         "\"command\" needs security.key_command");
  }
  return true;
}

// "a/b.toml" gives "a", "b.toml" gives ".", and "/b.toml" keeps its slash, since an empty folder
// would no longer mean the root.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// The return after the switch covers a value outside the enumeration.
const char* keyMethodWord(KeyMethod method) {
  switch (method) {
    case KeyMethod::Crc16: return "crc16";
    case KeyMethod::None: return "none";
    case KeyMethod::Command: return "command";
  }
  return "crc16";
}

// Also the starting point of every parsed profile, so a change here alters what files that omit
// these keys mean.
DeviceProfile builtInProfile() {
  DeviceProfile profile;
  profile.userLevel = kBuildToolUserLevel;
  profile.keyInitialValue = kBuildKeyInitialValue;
  profile.keyPolynomial = kBuildKeyPolynomial;
  J1939Name name{};
  name.identityNumber = kBuiltInIdentityNumber;
  name.manufacturerCode = kBuildManufacturerCode;
  name.function = kBuiltInFunction;
  profile.toolName = encodeName(name);
  return profile;
}

// 16 digits and the terminating NUL fill the 17 bytes. Leading zeros are kept, so readToolName
// accepts the result and gives back the same value.
std::string nameHex(uint64_t name) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(name));
  return text;
}

bool parseDeviceProfile(std::string_view text, const std::string& source, DeviceProfile& profile,
                        std::string& reason) {
  Reader reader{source, reason};
  // Testing the result and asking it for error() works only with toml++ built without exceptions.
  toml::parse_result parsed = toml::parse(text, source);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return reader.refuse(error.source(), "not TOML", std::string(error.description()));
  }
  // Keys are laid over a local copy of the defaults, so the caller's profile changes only after
  // both checks pass. checkTogether needs the finished record and therefore runs second.
  DeviceProfile read = builtInProfile();
  if (!readTable(reader, parsed.table(), "", read) ||
      !checkTogether(reader, parsed.table(), read)) {
    return false;
  }
  profile = read;
  return true;
}

bool readDeviceProfile(const std::string& path, DeviceProfile& profile, std::string& reason) {
  // Binary mode keeps line endings as they are on disk; translated ones would change the SHA-256.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    reason = path + ": cannot be read";
    return false;
  }
  // The file is read once, so the digest describes the very bytes that were parsed. The extra
  // parentheses keep this from being taken for a function declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    reason = path + ": cannot be read";
    return false;
  }
  DeviceProfile read;
  if (!parseDeviceProfile(text, path, read, reason)) {
    return false;
  }
  Sha256Digest digest{};
  if (!sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest)) {
    reason = path + ": its SHA-256 could not be computed";
    return false;
  }
  // Set only here: a profile parsed from memory keeps an empty path, folder and digest.
  read.path = path;
  read.folder = folderOf(path);
  read.sha256 = sha256Hex(digest);
  profile = read;
  return true;
}
