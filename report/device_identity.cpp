// The words and lines of a device's identification.
#include "report/device_identity.h"

#include <vector>

#include "report/console.h"

namespace {

// Only points at a field, so the identification it came from must outlive the list.
struct NamedField {
  const char* name;
  const IdentificationField* field;
};

// The fields present, "name "text"" each, joined with ", ".
std::string fieldsText(const std::vector<NamedField>& fields) {
  std::string text;
  for (const NamedField& named : fields) {
    // A field that is present but empty is still listed, as a name followed by "".
    if (!named.field->present) {
      continue;
    }
    text += text.empty() ? "" : ", ";
    text += std::string(named.name) + " " + quotedField(named.field->text);
  }
  return text;
}

// What became of one group: its fields, or how the asking ended.
std::string groupText(const char* group, IdentAnswer answer, const std::string& fields) {
  // An answer that came without a single field gets its own wording, so it cannot be mistaken for
  // silence.
  if (answer == IdentAnswer::Given) {
    return fields.empty() ? std::string(group) + " identification without fields" : fields;
  }
  return std::string(group) + " identification " + identAnswerWord(answer);
}

}  // namespace

// Without a default case, compilers can warn when a new enumerator has no word; a value outside
// the list ends at "?".
const char* identAnswerWord(IdentAnswer answer) {
  switch (answer) {
    case IdentAnswer::NotAsked: return "not asked";
    case IdentAnswer::Awaited: return "awaited";
    case IdentAnswer::Given: return "given";
    case IdentAnswer::NotGiven: return "not given";
    case IdentAnswer::None: return "no answer";
  }
  return "?";
}

// With only make "AB" given for the component and the ECU not asked, the line is: Device: make
// "AB"; ECU identification not asked.
std::string deviceLine(const DeviceIdentity& identity) {
  const ComponentIdentification& c = identity.componentFields;
  const EcuIdentification& e = identity.ecuFields;
  const std::string component = fieldsText({{"make", &c.make},
                                            {"model", &c.model},
                                            {"serial number", &c.serialNumber},
                                            {"unit number", &c.unitNumber}});
  const std::string ecu = fieldsText({{"part number", &e.partNumber},
                                      {"serial number", &e.serialNumber},
                                      {"location", &e.location},
                                      {"type", &e.type},
                                      {"manufacturer", &e.manufacturer},
                                      {"hardware ID", &e.hardwareId}});
  // The prefix tells the ECU's serial number from the component's. It is left off an empty list
  // because groupText tests for emptiness to report a group without fields.
  return "Device: " + groupText("component", identity.component, component) + "; " +
         groupText("ECU", identity.ecu, ecu.empty() ? ecu : "ECU " + ecu) + "\n";
}

std::string softwareLine(const char* label, IdentAnswer answer,
                         const SoftwareIdentification& software) {
  std::string text;
  if (answer != IdentAnswer::Given) {
    text = identAnswerWord(answer);
  } else if (software.identifications.empty()) {
    text = "no identification listed";
  } else {
    for (const std::string& identification : software.identifications) {
      // quotedField returns at least the two quotes, so text is empty only before the first entry,
      // even if an identification is itself empty.
      text += text.empty() ? "" : ", ";
      text += quotedField(identification);
    }
  }
  return std::string(label) + ": " + text + "\n";
}

// The result is printable ASCII on one line whatever the device sent: a"b becomes "a\"b", and byte
// 0x0A becomes \x0A.
std::string quotedField(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as FFFFFFE9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      out += formatText("\\x%02X", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Each Latin-1 byte is its own code point, at most 0xFF, so two UTF-8 bytes are enough: 0xE9
// becomes 0xC3 0xA9.
std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}
