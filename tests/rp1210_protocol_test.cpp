// RP1210's raw CAN messages, connect string, interface names, INI files and time stamps, as
// the Windows backend uses them (the DLL calls themselves run under wine).
#include "can/rp1210_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame from literal values. The braces zero the frame first, so payload bytes past
// data.size() stay 0. The copy is not bounded here, so a case must pass no more bytes than
// frame.data holds.
CanFrame frameOf(uint32_t id, uint8_t type, Bytes data) {
  CanFrame frame{};
  frame.id = id;
  frame.msgType = type;
  frame.len = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.data);
  return frame;
}

// One frame and its wire form. The send test expects the encoder to produce `sent`; the read test
// puts a stamp in front of the same bytes and expects the decoder to give back `frame`, so a new
// row checks both directions.
struct MessageCase {
  const char* name;
  CanFrame frame;
  Bytes sent;  // what RP1210_SendMessage is given
};

// The first byte is the type, 1 for extended and 0 for standard, and it sets the identifier's
// width: 0x18EAFF20 goes out as four bytes, 18 EA FF 20, but 0x7DF as two, 07 DF. The data follows
// with no length byte, so its length comes from the message size alone.
const std::vector<MessageCase> kMessages = {
    {"request for address claimed to global",
     frameOf(0x18EAFF20, kMsgTypeExtended, {0x00, 0xEE, 0x00}),
     {0x01, 0x18, 0xEA, 0xFF, 0x20, 0x00, 0xEE, 0x00}},
    {"TP.DT, eight bytes",
     frameOf(0x1CEB2080, kMsgTypeExtended, {1, 2, 3, 4, 5, 6, 7, 8}),
     {0x01, 0x1C, 0xEB, 0x20, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"no data", frameOf(0x0CFFFFFE, kMsgTypeExtended, {}), {0x01, 0x0C, 0xFF, 0xFF, 0xFE}},
    {"11-bit identifier", frameOf(0x7DF, kMsgTypeStandard, {0x02}), {0x00, 0x07, 0xDF, 0x02}},
};

TEST(Rp1210Messages, SendLayoutIsTypeIdentifierBigEndianThenData) {
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.name);
    uint8_t message[kRp1210MaxCanMessage] = {};
    const size_t size = rp1210EncodeCan(c.frame, message);
    // Only the returned number of bytes is compared, so a wrong size fails as well as a wrong
    // byte.
    EXPECT_EQ(Bytes(message, message + size), c.sent);
  }
}

// A read message is the sent one behind a 4-byte big-endian time stamp (echo off).
TEST(Rp1210Messages, ReadLayoutIsStampThenTheSendLayout) {
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.name);
    // Four different stamp bytes, so that reading them in the wrong order cannot give 0x12345678.
    Bytes read = {0x12, 0x34, 0x56, 0x78};
    read.insert(read.end(), c.sent.begin(), c.sent.end());
    CanFrame frame{};
    uint32_t stamp = 0;
    ASSERT_TRUE(rp1210DecodeCan(read.data(), read.size(), &frame, &stamp));
    EXPECT_EQ(stamp, 0x12345678u);
    EXPECT_EQ(frame.id, c.frame.id);
    EXPECT_EQ(frame.msgType, c.frame.msgType);
    // Fatal on a mismatch, because the next check uses frame.len as the count of bytes to read
    // from frame.data.
    ASSERT_EQ(frame.len, c.frame.len);
    EXPECT_EQ(Bytes(frame.data, frame.data + frame.len),
              Bytes(c.frame.data, c.frame.data + c.frame.len));
  }
}

// The shortest valid message depends on the type byte: 4 + 1 + 4 = 9 bytes for extended, 4 + 1 + 2
// = 7 for standard. The cut extended case has 7 bytes, enough for a standard frame, so one common
// minimum would let it through. The last case has a complete header and fails only for its ninth
// data byte.
TEST(Rp1210Messages, ReadRefusesWhatIsNoCanFrame) {
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"stamp only", {0, 0, 0, 1}},
      {"extended, identifier cut", {0, 0, 0, 1, 0x01, 0x18, 0xEA}},
      {"standard, identifier cut", {0, 0, 0, 1, 0x00, 0x07}},
      {"unknown type", {0, 0, 0, 1, 0x02, 0x18, 0xEA, 0xFF, 0x20}},
      {"nine data bytes", {0, 0, 0, 1, 0x01, 0x18, 0xEA, 0xFF, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    CanFrame frame{};
    uint32_t stamp = 0;
    EXPECT_FALSE(rp1210DecodeCan(bytes.data(), bytes.size(), &frame, &stamp));
  }
}

// Channel 0 stands for no channel given and leaves the Channel part out of the string.
TEST(Rp1210Connect, RawCanAtTheRateWithTheChannelWhereOneIsGiven) {
  EXPECT_EQ(rp1210ConnectString(250, 0), "CAN:Baud=250");
  EXPECT_EQ(rp1210ConnectString(1000, 0), "CAN:Baud=1000");
  EXPECT_EQ(rp1210ConnectString(500, 2), "CAN:Baud=500,Channel=2");
}

TEST(Rp1210Names, ImplementationAndOptionalDeviceId) {
  // `implementation` and `deviceId` are compared only where `ok` is true; in refused rows they are
  // placeholders.
  struct Case {
    const char* name;
    bool ok;
    const char* implementation;
    int deviceId;
  };
  // A name without a device id parses to -1, which keeps it apart from an explicit id of 0. The
  // prefix matches in either case. A colon with nothing after it is refused, not taken as a
  // missing id.
  const Case cases[] = {
      {"rp1210:STANDIN", true, "STANDIN", -1},
      {"RP1210:NULN2R32:2", true, "NULN2R32", 2},
      {"rp1210:DG_DPA5-MD:0", true, "DG_DPA5-MD", 0},
      {"rp1210:", false, "", 0},
      {"rp1210::1", false, "", 0},
      {"rp1210:STANDIN:", false, "", 0},
      {"rp1210:STANDIN:x", false, "", 0},
      {"rp1210:STANDIN:-1", false, "", 0},
      {"rp1210:STANDIN:40000", false, "", 0},
      {"rp1210:STANDIN:1:2", false, "", 0},
      {"rp1210:..\\EVIL", false, "", 0},
      {"rp1210:C:/x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True for the malformed rows too: this call recognises the prefix only, and rp1210ParseName
    // judges the rest.
    EXPECT_TRUE(rp1210IsName(c.name));
    Rp1210Name parsed;
    std::string why;
    ASSERT_EQ(rp1210ParseName(c.name, &parsed, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(parsed.implementation, c.implementation);
      EXPECT_EQ(parsed.deviceId, c.deviceId);
    } else {
      // Every refusal has to show the user the expected form, whatever was wrong with the name.
      EXPECT_NE(why.find("rp1210:IMPLEMENTATION[:DEVICEID]"), std::string::npos);
    }
  }
  EXPECT_FALSE(rp1210IsName("usb1"));
  EXPECT_FALSE(rp1210IsName("rp121"));
}

// INI files as sections of keys, in order, as the profile API reads them.
using Section = std::map<std::string, std::string>;
using IniFile = std::vector<std::pair<std::string, Section>>;
using IniFiles = std::map<std::string, IniFile>;

// The reader's value callback, with `context` pointing to the test's IniFiles. A missing file,
// section or key returns false and leaves *text as it was.
bool mapValue(void* context, const std::string& file, const char* section, const char* key,
              std::string* text) {
  const auto& files = *static_cast<const IniFiles*>(context);
  const auto found = files.find(file);
  if (found == files.end()) return false;
  for (const auto& [name, keys] : found->second) {
    // A section of the right name without the key does not end the search, so a later section of
    // the same name can still supply it.
    if (name == section && keys.count(key) != 0) {
      *text = keys.at(key);
      return true;
    }
  }
  return false;
}

// The reader's section callback: names in file order, repeats included, and an empty list for a
// file that is not there.
std::vector<std::string> mapSections(void* context, const std::string& file) {
  const auto& files = *static_cast<const IniFiles*>(context);
  std::vector<std::string> names;
  if (const auto found = files.find(file); found != files.end()) {
    for (const auto& section : found->second) names.push_back(section.first);
  }
  return names;
}

TEST(Rp1210Ini, ImplementationsInTheMainFilesOrder) {
  IniFiles files = {
      {"main", {{"RP1210Support", {{"APIImplementations", " DGDPA5MA, STANDIN,,NULN2R32 "}}}}}};
  const Rp1210IniReader reader{&files, mapValue, mapSections};
  // Spaces around names are trimmed and the empty entry between the two commas is dropped.
  EXPECT_EQ(rp1210ImplementationNames(reader, "main"),
            (std::vector<std::string>{"DGDPA5MA", "STANDIN", "NULN2R32"}));
  EXPECT_TRUE(rp1210ImplementationNames(reader, "missing").empty());
}

// The test driver's INI, as the wine checks write it: no lists in [VendorInformation].
TEST(Rp1210Ini, TheSmallestStandardShape) {
  IniFiles files = {{"STANDIN.INI",
                     {{"VendorInformation", {{"Name", "Tavrin stand-in"}}},
                      {"DeviceInformation1", {{"DeviceID", "1"}}},
                      {"ProtocolInformation1", {{"ProtocolString", "CAN"}, {"Devices", "1"}}}}}};
  const Rp1210IniReader reader{&files, mapValue, mapSections};
  const Rp1210Implementation read = rp1210ReadImplementation(reader, "STANDIN", "STANDIN.INI");
  EXPECT_EQ(read.vendor, "Tavrin stand-in");
  // The INI gives no TimeStampWeight, so the weight falls back to 1.
  EXPECT_EQ(read.timeStampWeight, 1u);
  ASSERT_EQ(read.devices.size(), 1u);
  EXPECT_EQ(read.devices[0].id, 1);
  EXPECT_TRUE(read.devices[0].listsCan);
  // -1 asks for no particular device. The result is compared by address: it points into
  // read.devices, so `read` must outlive it.
  EXPECT_EQ(rp1210ChooseDevice(read, -1), &read.devices[0]);
  EXPECT_EQ(rp1210ChooseDevice(read, 1), &read.devices[0]);
  EXPECT_EQ(rp1210ChooseDevice(read, 2), nullptr);
}

// A vendor's INI with several devices, of which only some speak CAN, in any section order.
TEST(Rp1210Ini, DevicesAndTheProtocolsThatNameThem) {
  IniFiles files = {
      {"V.INI",
       {{"VendorInformation",
         {{"Name", "Vendor"}, {"TimeStampWeight", "1000"}, {"Devices", "1,2,3"}}},
        {"ProtocolInformation1", {{"ProtocolString", "J1708"}, {"Devices", "1,2,3"}}},
        {"DeviceInformation1", {{"DeviceID", "1"}, {"DeviceDescription", "USB J1708 only"}}},
        {"DeviceInformation2",
         {{"DeviceID", "2"}, {"DeviceName", "Dual CAN"}, {"MultiCANChannels", "2"}}},
        {"DeviceInformation3", {{"DeviceID", "3"}, {"DeviceDescription", "Bluetooth"}}},
        {"DeviceInformation4", {{"DeviceID", "not a number"}}},
        {"ProtocolInformation2", {{"ProtocolString", "can"}, {"Devices", " 2 , 3"}}},
        {"ProtocolInformation3", {{"ProtocolString", "J1939"}, {"Devices", "1"}}}}}};
  const Rp1210IniReader reader{&files, mapValue, mapSections};
  const Rp1210Implementation read = rp1210ReadImplementation(reader, "V", "V.INI");
  EXPECT_EQ(read.timeStampWeight, 1000u);
  // The fourth device section yields nothing, as its DeviceID is not a number.
  ASSERT_EQ(read.devices.size(), 3u);
  // Device 1 is named under J1708 and J1939 only, and neither counts as listing CAN.
  EXPECT_FALSE(read.devices[0].listsCan);
  EXPECT_EQ(read.devices[0].description, "USB J1708 only");
  // Found through the protocol section that spells "can" in lower case and has spaces around the
  // ids in its list.
  EXPECT_TRUE(read.devices[1].listsCan);
  // With no DeviceDescription, the DeviceName is used instead.
  EXPECT_EQ(read.devices[1].description, "Dual CAN");
  EXPECT_EQ(read.devices[1].canChannels, 2u);
  EXPECT_TRUE(read.devices[2].listsCan);
  EXPECT_EQ(rp1210ChooseDevice(read, -1), &read.devices[1]);  // the first that lists CAN
  EXPECT_EQ(rp1210ChooseDevice(read, 1), &read.devices[0]);   // named: the driver decides
  EXPECT_EQ(rp1210ChooseDevice(read, 3), &read.devices[2]);
}

// Both callbacks come back empty-handed here; the result is an implementation without devices,
// from which none can be chosen.
TEST(Rp1210Ini, AMissingFileHasNoDevices) {
  IniFiles files;
  const Rp1210IniReader reader{&files, mapValue, mapSections};
  const Rp1210Implementation read = rp1210ReadImplementation(reader, "GONE", "GONE.INI");
  EXPECT_TRUE(read.devices.empty());
  EXPECT_EQ(rp1210ChooseDevice(read, -1), nullptr);
}

// The calls share one clock and build on each other, so their order matters. The first ties stamp
// 5 to its read time: 1,000,000 - 5 × 1000 gives an offset of 995,000, and stamp 15 then lands on
// 1,010,000.
TEST(Rp1210Clock, StampsOnTheRunsClockNeverAfterTheirRead) {
  Rp1210Clock clock;
  clock.weight = 1000;  // milliseconds
  EXPECT_EQ(rp1210ReceiveMicros(clock, 5, 1'000'000), 1'000'000u);
  // Read late: the stamp, not the read, says when it arrived.
  EXPECT_EQ(rp1210ReceiveMicros(clock, 15, 1'500'000), 1'010'000u);
  // A read that shows the first was late moves the clock back for this frame and later ones.
  EXPECT_EQ(rp1210ReceiveMicros(clock, 20, 1'012'000), 1'012'000u);
  // Stamp 20 would have given 1,015,000, later than its read at 1,012,000, so the offset dropped
  // to 992,000. Stamp 21 uses it: 21,000 + 992,000 = 1,013,000.
  EXPECT_EQ(rp1210ReceiveMicros(clock, 21, 1'020'000), 1'013'000u);
  // Slightly out of order: earlier, not four billion ticks later.
  EXPECT_EQ(rp1210ReceiveMicros(clock, 19, 1'020'000), 1'011'000u);
  // The out-of-order stamp left the offset alone: 22,000 + 992,000 = 1,014,000.
  EXPECT_EQ(rp1210ReceiveMicros(clock, 22, 1'020'000), 1'014'000u);
}

// The default weight makes a tick one microsecond. From 0xFFFFFFF0 to 0x10 is 16 ticks up to the
// wrap and 16 after it, hence 32 microseconds; the read 40 microseconds on is later, so it does
// not limit the result.
TEST(Rp1210Clock, TheStampWrapsAround) {
  Rp1210Clock clock;
  EXPECT_EQ(rp1210ReceiveMicros(clock, 0xFFFFFFF0u, 10'000'000), 10'000'000u);
  EXPECT_EQ(rp1210ReceiveMicros(clock, 0x00000010u, 10'000'040), 10'000'032u);
}

}  // namespace
