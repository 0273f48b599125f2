// The plan file's reader: toml++ parses, this file checks every key of every [[device]]
// table against the one table below, and names the file, line and key of the first thing it
// refuses; and the laying of a device's keys over the command line's settings.
#include "app/flash_plan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/profile_lookup.h"
#include "can/j1939.h"
#include "can/toml_include.h"
#include "flash/run_job.h"

namespace {

// The longest path the run takes for an image (LaunchOptions::imagePath, its NUL aside).
constexpr size_t kMaxImagePathBytes = sizeof(LaunchOptions::imagePath) - 1;

using Reader = TomlReader;

// Decides whether fromPlanFolder leaves a path alone. On Windows a drive letter with its colon is
// enough, so C:fw.bin counts as well as C:\fw.bin, and so does a leading slash or backslash
// without a drive; an empty path is never absolute.
bool isAbsolutePath(const std::string& path) {
#if defined(_WIN32)
  const bool drive =
      path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
  return drive || (!path.empty() && (path[0] == '/' || path[0] == '\\'));
#else
  return !path.empty() && path[0] == '/';
#endif
}

// The plan file's folder with its separator, "" when the name has none.
std::string folderOf(const std::string& path) {
#if defined(_WIN32)
  const size_t separator = path.find_last_of("/\\");
#else
  const size_t separator = path.find_last_of('/');
#endif
  // The separator stays on the end because fromPlanFolder joins by plain concatenation:
  // plans/line.toml gives plans/, and fw.bin then becomes plans/fw.bin. A bare line.toml gives an
  // empty folder, which leaves relative paths relative to the working directory.
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string fromPlanFolder(const FlashPlan& plan, const std::string& path) {
  return isAbsolutePath(path) ? path : plan.folder + path;
}

// A string that is a file name, a profile's name or a label: not empty (unless `mayBeEmpty`)
// and without a NUL, which no file name or command line can hold.
bool readText(Reader& reader, const toml::node& node, const std::string& key, bool mayBeEmpty,
              std::string& text) {
  const toml::value<std::string>* value = node.as_string();
  if (value == nullptr) {
    return reader.refuse(node.source(), key, "must be a string");
  }
  if (value->get().find('\0') != std::string::npos) {
    return reader.refuse(node.source(), key, "must not hold a NUL character");
  }
  if (value->get().empty() && !mayBeEmpty) {
    return reader.refuse(node.source(), key, "must not be empty");
  }
  // Assigned only after every check, so a refused value leaves the caller's text as it was.
  text = value->get();
  return true;
}

// What a device's table holds so far and what the plan's earlier devices took.
struct DeviceReading {
  // Both references must outlive the reading. The device is still outside plan.devices while its
  // keys are read, so the duplicate check in readAddress cannot meet the device itself.
  const FlashPlan& plan;
  uint8_t toolAddress;
  PlanDevice& device;
  bool hasAddress = false;
  bool hasImage = false;
};

bool readAddress(Reader& reader, const toml::node& node, const std::string& key,
                 DeviceReading& reading) {
  // value_exact takes a TOML integer only; 3.0 or "3" gives no value instead of being converted.
  const std::optional<int64_t> number = node.value_exact<int64_t>();
  if (!number) {
    return reader.refuse(node.source(), key, "must be a whole number");
  }
  // The range is checked on the 64-bit number before the cast below, as 257 narrowed to eight bits
  // would pass for address 1.
  if (*number < 1 || *number >= kNullAddress) {
    return reader.refuse(node.source(), key,
                         "must be a node's address, 1 to 253, not " + std::to_string(*number));
  }
  const auto address = static_cast<uint8_t>(*number);
  if (address == reading.toolAddress) {
    return reader.refuse(node.source(), key,
                         std::to_string(address) + " is the tool's own address");
  }
  for (const PlanDevice& earlier : reading.plan.devices) {
    if (earlier.address == address) {
      return reader.refuse(node.source(), key,
                           std::to_string(address) + " is already the device's of line " +
                               std::to_string(earlier.line));
    }
  }
  reading.device.address = address;
  reading.hasAddress = true;
  return true;
}

bool readImage(Reader& reader, const toml::node& node, const std::string& key,
               DeviceReading& reading) {
  PlanDevice& device = reading.device;
  if (!readText(reader, node, key, false, device.image)) {
    return false;
  }
  // The device keeps both forms: image as the plan writes it and imagePath as it is opened from
  // the plan's folder. The limit applies to the joined path, so a 10-byte folder and a 990-byte
  // name are refused although the name alone would fit.
  device.imagePath = fromPlanFolder(reading.plan, device.image);
  if (device.imagePath.size() > kMaxImagePathBytes) {
    return reader.refuse(node.source(), key,
                         "the path from the plan's folder is 1000 bytes or more");
  }
  reading.hasImage = true;
  return true;
}

bool readProfile(Reader& reader, const toml::node& node, const std::string& key,
                 DeviceReading& reading) {
  reading.device.hasProfile = readText(reader, node, key, false, reading.device.profile);
  return reading.device.hasProfile;
}

bool readVerify(Reader& reader, const toml::node& node, const std::string& key,
                DeviceReading& reading) {
  const toml::value<bool>* value = node.as_boolean();
  if (value == nullptr) {
    return reader.refuse(node.source(), key, "must be true or false");
  }
  // Kept apart from the value so that verify = false, which overrides the command line, differs
  // from a plan that does not give the key.
  reading.device.hasVerify = true;
  reading.device.verify = value->get();
  return true;
}

// The empty key needs its own test, since TOML allows a quoted empty key and all_of is true for no
// characters. The cast keeps bytes above 127 from reaching isalnum as negative values, which is
// undefined.
bool isTagKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  });
}

// An inline table of labels, as --tag gives them: keys of letters, digits, '_', '.' and '-',
// string values.
bool readTags(Reader& reader, const toml::node& node, const std::string& key,
              DeviceReading& reading) {
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return reader.refuse(node.source(), key,
                         "must be a table of strings, such as { line = \"3\" }");
  }
  // toml++ keeps a table's keys sorted; the record keeps them as the file gives them.
  std::vector<std::pair<toml::source_position, std::pair<std::string, std::string>>> tags;
  // A key with a dot must be quoted in the plan: "a.b" = "x" is one tag, while a bare a.b makes a
  // nested table, which readText refuses as no string.
  for (const auto& [name, value] : *table) {
    const std::string full = key + "." + std::string(name.str());
    if (!isTagKey(name.str())) {
      return reader.refuse(name.source(), full, "a tag's key is letters, digits, '_', '.' and '-'");
    }
    std::string text;
    if (!readText(reader, value, full, true, text)) {
      return false;
    }
    // The key's position goes along as the sort key. For { line = "3", bay = "7" } the loop meets
    // bay first, and sorting by position puts line back in front.
    tags.push_back({name.source().begin, {std::string(name.str()), text}});
  }
  std::stable_sort(tags.begin(), tags.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& tag : tags) {
    reading.device.tags.push_back(tag.second);
  }
  return true;
}

bool readSha256(Reader& reader, const toml::node& node, const std::string& key,
                DeviceReading& reading) {
  std::string hex;
  if (!readText(reader, node, key, false, hex)) {
    return false;
  }
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return reader.refuse(node.source(), key, "must be the 64 hexadecimal digits of a SHA-256");
  }
  // Lower case makes the stored digest the same however the plan spells it. As an empty string was
  // refused above, an empty sha256 in a device means that the key was not given, which
  // planDeviceSettings relies on.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  reading.device.sha256 = hex;
  return true;
}

// The keys of a [[device]] table.
using KeyReader = bool (*)(Reader&, const toml::node&, const std::string&, DeviceReading&);
struct KeyRow {
  const char* key;
  KeyReader read;
};
// A new key needs a reader and a row here, and its name in the unknown-key message of readDevice,
// which is written out by hand.
constexpr KeyRow kDeviceKeys[] = {
    {"address", readAddress}, {"image", readImage}, {"profile", readProfile},
    {"verify", readVerify},   {"tags", readTags},   {"sha256", readSha256},
};

// Reads one table into a local device through the key readers and appends it only when all its
// keys passed and both required ones were seen. Keys come in toml++'s sorted order, not the
// file's, so of two bad keys the alphabetically first is reported: address before image, even if
// image stands higher up.
bool readDevice(Reader& reader, const toml::table& table, uint8_t toolAddress, FlashPlan& plan) {
  PlanDevice device;
  device.line = table.source().begin.line;
  DeviceReading reading{plan, toolAddress, device};
  for (const auto& [key, node] : table) {
    const std::string full = "device." + std::string(key.str());
    const KeyRow* row = nullptr;
    for (const KeyRow& candidate : kDeviceKeys) {
      row = key.str() == candidate.key ? &candidate : row;
    }
    if (row == nullptr) {
      return reader.refuse(key.source(), full,
                           "unknown key (a device takes address, image, profile, verify, tags "
                           "and sha256)");
    }
    if (!row->read(reader, node, full, reading)) {
      return false;
    }
  }
  if (!reading.hasAddress) {
    return reader.refuse(table.source(), "device.address", "missing: every device has one");
  }
  if (!reading.hasImage) {
    return reader.refuse(table.source(), "device.image", "missing: every device has one");
  }
  plan.devices.push_back(device);
  return true;
}

bool readDevices(Reader& reader, const toml::table& root, uint8_t toolAddress, FlashPlan& plan) {
  for (const auto& [key, node] : root) {
    if (key.str() != "device") {
      return reader.refuse(key.source(), std::string(key.str()),
                           "unknown key (a plan holds [[device]] tables)");
    }
    const toml::array* devices = node.as_array();
    // An empty array is let through here because is_array_of_tables is false for it; device = []
    // then gets the clearer message about naming at least one device.
    if (devices == nullptr || (!devices->empty() && !devices->is_array_of_tables())) {
      return reader.refuse(node.source(), "device", "must be [[device]] tables");
    }
    for (const toml::node& entry : *devices) {
      // Tested before the next entry is read, so a plan of exactly kMaxPlanDevices passes and the
      // one after it is refused at its own position. The array check above guarantees that
      // as_table is not null below.
      if (plan.devices.size() == kMaxPlanDevices) {
        return reader.refuse(entry.source(), "device",
                             "more than " + std::to_string(kMaxPlanDevices) + " devices");
      }
      if (!readDevice(reader, *entry.as_table(), toolAddress, plan)) {
        return false;
      }
    }
  }
  if (plan.devices.empty()) {
    return reader.refuse(root.source(), "device", "none: a plan names at least one [[device]]");
  }
  return true;
}

}  // namespace

// Parses and checks into a local plan, then copies it out, so on failure the caller's plan is
// untouched and reason says why. Testing the parse result and asking it for an error relies on
// toml++ being built without exceptions.
bool parseFlashPlan(std::string_view text, const std::string& path, uint8_t toolAddress,
                    FlashPlan& plan, std::string& reason) {
  Reader reader{path, reason};
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return reader.refuse(error.source(), "not TOML", std::string(error.description()));
  }
  FlashPlan read;
  read.path = path;
  read.folder = folderOf(path);
  if (!readDevices(reader, parsed.table(), toolAddress, read)) {
    return false;
  }
  plan = read;
  return true;
}

bool readFlashPlan(const std::string& path, uint8_t toolAddress, FlashPlan& plan,
                   std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  // One byte more than the limit is asked for, so an overlong file shows itself without its size
  // being known: a file at the limit leaves that byte unread, a longer one fills the buffer.
  std::string text(kMaxPlanFileBytes + 1, '\0');
  const size_t length = std::fread(text.data(), 1, text.size(), file);
  // errno is saved before fclose, which may overwrite it.
  const int readError = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  if (readError != 0) {
    reason = path + ": cannot be read: " + std::strerror(readError);
    return false;
  }
  if (length > kMaxPlanFileBytes) {
    reason = path + ": longer than 1 MiB, which no plan is";
    return false;
  }
  // Drops the unused NUL padding, which the parser would otherwise take as part of the plan.
  text.resize(length);
  return parseFlashPlan(text, path, toolAddress, plan, reason);
}

// A value that names a file is taken from the plan's folder, like an image; any other value passes
// unchanged as a profile's name. Without a profile key the result is empty.
std::string planProfileArgument(const FlashPlan& plan, const PlanDevice& device) {
  if (!device.hasProfile) {
    return "";
  }
  // A name is looked up as --profile=NAME looks it up.
  return profileValueNamesAFile(device.profile) ? fromPlanFolder(plan, device.profile)
                                                : device.profile;
}

// Works on a copy of the command line's settings, so one device's keys do not leak into the next
// device's. What the device leaves out keeps the line's value.
JobSettings planDeviceSettings(const JobSettings& line, const FlashPlan& plan,
                               const PlanDevice& device) {
  JobSettings settings = line;
  if (device.hasProfile) {
    settings.profileArgument = planProfileArgument(plan, device);
    // The line's loaded profile and any refusal of it belong to the argument just replaced. Only
    // the new argument is set here; the profile it names is not loaded by this function.
    settings.profile = builtInProfile();
    settings.profileRefusal.clear();
  }
  // A verify-only run stays one whatever the plan says, as either value of the key would otherwise
  // turn it into a writing run.
  if (device.hasVerify && settings.verify != VerifyMode::Only) {
    settings.verify = device.verify ? VerifyMode::AfterWrite : VerifyMode::None;
  }
  if (!device.sha256.empty()) {
    settings.expectSha256 = device.sha256;
  }
  for (const auto& tag : device.tags) {
    // A device's tag replaces the line's value in place, and new keys go to the end: line=1,
    // shift=2 with the device's line=3, bay=7 gives line=3, shift=2, bay=7.
    auto same = std::find_if(settings.tags.begin(), settings.tags.end(),
                             [&tag](const auto& given) { return given.first == tag.first; });
    if (same != settings.tags.end()) {
      same->second = tag.second;
    } else {
      settings.tags.push_back(tag);
    }
  }
  return settings;
}
