// The run record's JSON (nlohmann-json) and its appending to the record file.
#include "report/run_record.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "can/j1939_name.h"
#include "report/console.h"

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

using json = nlohmann::ordered_json;

// Builds the JSON record of one run and appends it to a file. The helpers each turn one part of
// the input into a JSON value, and formatRunRecord gathers them into one object and writes it out
// as a single line. Its top-level keys are set on every run, with null where a part is absent, so
// a reader can count on finding them. On the file side, the descriptor from openRecordFile goes to
// appendRecord and then closeRecordFile; opening and appending report failure through the return
// value and a text in *error.
json nameJson(uint64_t value) {
  const J1939Name name = decodeName(value);
  return json{{"hex", formatText("%016llX", static_cast<unsigned long long>(value))},
              {"identity_number", name.identityNumber},
              {"manufacturer_code", name.manufacturerCode},
              {"ecu_instance", name.ecuInstance},
              {"function_instance", name.functionInstance},
              {"function", name.function},
              {"vehicle_system", name.vehicleSystem},
              {"vehicle_system_instance", name.vehicleSystemInstance},
              {"industry_group", name.industryGroup},
              {"arbitrary_address_capable", name.arbitraryAddressCapable}};
}

// Empty text stands for "no value" in the inputs; null keeps a reader from taking it for a real,
// empty one.
json optionalText(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json imageJson(const RunRecordInput& in) {
  json image{{"path", in.imagePath},
             {"absolute_path", optionalText(in.imageAbsolutePath)},
             {"format", optionalText(in.imageFormat)}};
  // Null for a file that was not read, so that a size of 0 can only mean an empty file.
  image["file_size"] = in.fileRead ? json(in.fileSize) : json(nullptr);
  image["file_sha256"] = optionalText(in.fileSha256);
  image["pinned_sha256"] = optionalText(in.pinnedSha256);
  image["loaded_size"] = in.loadedSize;
  image["padded_size"] = in.paddedSize;
  image["sent_sha256"] = optionalText(in.sentSha256);
  // Says what sent_sha256 was computed over, so it is null whenever that hash is.
  image["sent_hashed"] =
      in.sentSha256.empty()
          ? json(nullptr)
          : json{{"ranges", in.ranges.size()},
                 {"word_bytes", in.sentWordBytes},
                 {"pad_byte", formatText("0x%02X", static_cast<unsigned>(in.sentPadByte))}};
  json ranges = json::array();
  for (const RecordRange& range : in.ranges) {
    // The address is hex text, eight digits with leading zeros: 4096 becomes "0x00001000". The
    // length stays a number.
    ranges.push_back({{"address", formatText("0x%08X", static_cast<unsigned>(range.address))},
                      {"length", range.length}});
  }
  image["ranges"] = ranges;
  return image;
}

// The file name decides whether there was a read at all; without one the whole part is null.
// Addresses are plain numbers here, unlike the hex text in the image's ranges, so a script has to
// treat the two lists differently.
json readJson(const RunRecordInput& in) {
  if (in.readFile.empty()) {
    return json(nullptr);
  }
  json ranges = json::array();
  for (const RecordRange& range : in.readRanges) {
    ranges.push_back(json{{"address", range.address}, {"length", range.length}});
  }
  return json{{"file", in.readFile},
              {"format", in.readFormat},
              {"ranges", ranges},
              {"bytes", in.readBytes},
              {"sha256", optionalText(in.readSha256)}};
}

json optionsJson(const RecordOptions& options) {
  return json{{"format", optionalText(options.format)},
              {"crop", options.crop},
              {"fill_gaps", options.fillGaps},
              {"verify", options.verify},
              {"verify_only", options.verifyOnly},
              {"fast", options.fast},
              {"wait_limit_s", options.waitLimitSeconds},
              {"dry_run", options.dryRun},
              {"read", optionalText(options.read)},
              {"scan", options.scan}};
}

// The present flag decides, not the text: a field the device sent empty becomes "", one it did not
// send becomes null.
json fieldJson(const IdentificationField& field) {
  return field.present ? json(latin1ToUtf8(field.text)) : json(nullptr);
}

// Null means the device did not give the group, while an empty list means it answered without
// naming any software. The bytes are converted to UTF-8 because JSON text must be UTF-8.
json softwareJson(IdentAnswer answer, const SoftwareIdentification& software) {
  if (answer != IdentAnswer::Given) {
    return json(nullptr);
  }
  json list = json::array();
  for (const std::string& identification : software.identifications) {
    list.push_back(latin1ToUtf8(identification));
  }
  return list;
}

// The device's own word on which unit it is: each group's fields as sent (null for a field
// its message did not reach), null for a group not given, and how each asking ended.
json deviceJson(const DeviceIdentity& identity) {
  if (!identity.asked) {
    return json(nullptr);
  }
  const ComponentIdentification& c = identity.componentFields;
  const EcuIdentification& e = identity.ecuFields;
  json device;
  device["component"] = identity.component != IdentAnswer::Given
                            ? json(nullptr)
                            : json{{"make", fieldJson(c.make)},
                                   {"model", fieldJson(c.model)},
                                   {"serial_number", fieldJson(c.serialNumber)},
                                   {"unit_number", fieldJson(c.unitNumber)}};
  device["ecu"] = identity.ecu != IdentAnswer::Given
                      ? json(nullptr)
                      : json{{"part_number", fieldJson(e.partNumber)},
                             {"serial_number", fieldJson(e.serialNumber)},
                             {"location", fieldJson(e.location)},
                             {"type", fieldJson(e.type)},
                             {"manufacturer", fieldJson(e.manufacturer)},
                             {"hardware_id", fieldJson(e.hardwareId)}};
  // Written even when both groups above are null, since this is what tells a refusal from silence
  // or from a group that was not asked for.
  device["answers"] = json{{"component", identAnswerWord(identity.component)},
                           {"ecu", identAnswerWord(identity.ecu)},
                           {"software_before", identAnswerWord(identity.softwareBefore)},
                           {"software_after", identAnswerWord(identity.softwareAfter)}};
  return device;
}

// The present flag is needed because a code of 0 would otherwise look the same as no error
// indicator at all.
json deviceErrorJson(const RecordDeviceError& error) {
  if (!error.present) {
    return json(nullptr);
  }
  return json{{"code", formatText("0x%06X", static_cast<unsigned>(error.code))},
              {"extension", formatText("0x%02X", static_cast<unsigned>(error.extension))},
              {"group", error.group},
              {"meaning", error.meaning}};
}

}  // namespace

std::string formatUtcTime(int64_t unixMicros) {
  // Rounds towards the earlier second, also before 1970, so that the microseconds stay within 0 to
  // 999999. For -1 plain division would give second 0 and a remainder of -1; here it gives second
  // -1 and 999999, which prints as 1969-12-31T23:59:59.999999Z.
  const int64_t seconds = unixMicros >= 0 ? unixMicros / 1000000 : (unixMicros - 999999) / 1000000;
  const auto micros = static_cast<long>(unixMicros - seconds * 1000000);
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &whole);
#else
  gmtime_r(&whole, &utc);
#endif
  return formatText("%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

// The object is an ordered_json, so the keys come out in the order they are first assigned here;
// moving a line moves its key in the record.
std::string formatRunRecord(const RunRecordInput& in) {
  json record;
  record["tool"] = "tavrin";
  record["version"] = in.version;
  record["mode"] = in.mode;
  // An empty path marks the built-in profile, which has no file and therefore a null hash.
  record["profile"] =
      in.profilePath.empty()
          ? json{{"name", in.profileName}, {"path", "built-in"}, {"sha256", nullptr}}
          : json{{"name", in.profileName}, {"path", in.profilePath}, {"sha256", in.profileSha256}};
  record["start"] = formatUtcTime(in.startWallMicros);
  // The whole-number division comes first and cuts to milliseconds: 12345678 becomes 12345, then
  // 12.345.
  record["duration_s"] = static_cast<double>(in.durationMicros / 1000) / 1000.0;
  record["interface"] = in.interfaceName;
  record["bit_rate_kbit"] = in.bitRateKbit;
  record["tool_address"] = in.toolAddress;
  record["target_address"] = in.targetAddressKnown ? json(in.targetAddress) : json(nullptr);
  // A NAME of 0 is a possible value, so the flag, not the number, decides on null.
  record["target_name"] = in.targetNameSeen ? nameJson(in.targetName) : json(nullptr);
  record["device"] = deviceJson(in.identity);
  record["software_before"] =
      softwareJson(in.identity.softwareBefore, in.identity.softwareBeforeFields);
  record["software_after"] =
      softwareJson(in.identity.softwareAfter, in.identity.softwareAfterFields);
  record["image"] = imageJson(in);
  record["options"] = optionsJson(in.options);
  // Starts as an object so that a run without tags gives {} and not null.
  json tags = json::object();
  for (const auto& tag : in.tags) {
    // A tag name given twice keeps its first place but takes the last value.
    tags[tag.first] = tag.second;
  }
  record["tags"] = tags;
  record["verification"] = optionalText(in.verification);
  record["read"] = readJson(in);
  record["outcome"] = in.outcome;
  record["exit_status"] = in.exitStatus;
  record["reason"] = in.reason;
  record["device_error"] = deviceErrorJson(in.deviceError);
  record["bytes_acknowledged"] = in.bytesAcknowledged;
  record["blocks"] = in.blocks;
  record["busy_answers"] = in.busyAnswers;
  record["keyed_repeats"] = in.keyedRepeats;
  record["transmit_queue_full"] = in.queueFullWaits;
  // Kept where the first records had them, for the scripts that read them there.
  record["fast"] = in.options.fast;
  record["wait_limit_s"] = in.options.waitLimitSeconds;
  record["frame_log"] = optionalText(in.frameLog);
  record["candump_log"] = optionalText(in.candumpLog);
  // Indent -1 keeps the whole object on one line, and line breaks inside texts are escaped, so the
  // added "\n" is the only one. The replace handler matters because the default one throws on text
  // that is not valid UTF-8.
  return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int openRecordFile(const char* path, std::string* error) {
#if defined(_WIN32)
  // Binary mode keeps "\n" from being written as "\r\n", so the count _write returns can be
  // compared with the line's size.
  const int descriptor =
      _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // O_APPEND moves each write to the file's current end, even when another run has added a record
  // since the open. O_CLOEXEC keeps the descriptor from passing to a program this process
  // executes.
  const int descriptor = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
  if (descriptor < 0) {
    *error = std::strerror(errno);
  }
  return descriptor;
}

bool appendRecord(int descriptor, const std::string& line, std::string* error) {
#if defined(_WIN32)
  const int written = _write(descriptor, line.data(), static_cast<unsigned>(line.size()));
  const bool whole = written == static_cast<int>(line.size());
#else
  ssize_t written = -1;
  // A signal can interrupt the call before anything is written; the same line is then tried again
  // from its start.
  do {
    written = write(descriptor, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // A short write counts as failure and is not continued, since the rest could land behind another
  // run's record. The part already written stays in the file.
  const bool whole = written == static_cast<ssize_t>(line.size());
#endif
  if (!whole) {
    *error = written < 0 ? std::strerror(errno) : "the record was written only in part";
  }
  return whole;
}

void closeRecordFile(int descriptor) {
  // Accepts the -1 of a failed open, so a caller can close without checking first.
  if (descriptor >= 0) {
#if defined(_WIN32)
    _close(descriptor);
#else
    close(descriptor);
#endif
  }
}
