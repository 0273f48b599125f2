// The scan's table: cells per node, then columns padded to their widest cell.
#include "report/scan_table.h"

#include <algorithm>
#include <cstddef>

#include "can/j1939_name.h"
#include "report/console.h"

namespace {

// Lays out scanned nodes as a text table in two passes. First each node becomes a row of finished
// cell texts, with the headings as the first row; then the widest cell of each column is measured
// and every row is padded to those widths. kColumns holds heading and alignment, and the rows are
// matched to it by position only.
struct Column {
  const char* heading;
  bool leftAligned;  // text; numbers stand right-aligned under their heading
};

// The order must match the cells returned by cellsOf, and both must change together: lineOf and
// the width loop index each row up to kColumnCount.
constexpr Column kColumns[] = {
    {"Addr", false},   {"Hex", true},     {"NAME", true},    {"Identity", true},
    {"Mfr", false},    {"ECU", false},    {"Func", false},   {"FnInst", false},
    {"VehSys", false}, {"VSInst", false}, {"IndGrp", false}, {"AAC", true},
    {"Make", true},    {"Model", true},   {"Serial", true},  {"Software", true},
};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

using Row = std::vector<std::string>;

// A group the node did not give: how the asking ended, in parentheses.
std::string notGiven(IdentAnswer answer) {
  return std::string("(") + identAnswerWord(answer) + ")";
}

// Device text is quoted, so a field that really holds a dash shows as "-" in quotes, apart from
// the bare dash for a field not sent.
std::string fieldCell(IdentAnswer answer, const IdentificationField& field) {
  if (answer != IdentAnswer::Given) {
    return notGiven(answer);
  }
  return field.present ? quotedField(field.text) : "-";
}

// Several identifications share one cell, as in "APP-1.0", "BOOT-2". A group that was given but
// lists nothing shows a bare dash.
std::string softwareCell(IdentAnswer answer, const SoftwareIdentification& software) {
  if (answer != IdentAnswer::Given) {
    return notGiven(answer);
  }
  std::string cell;
  for (const std::string& identification : software.identifications) {
    cell += (cell.empty() ? "" : ", ") + quotedField(identification);
  }
  return cell.empty() ? "-" : cell;
}

// Decodes the NAME once and formats each part in the order of kColumns. The software comes from
// the identity's "before" group.
Row cellsOf(const ScanNode& node) {
  const J1939Name name = decodeName(node.name);
  const auto number = [](unsigned value) { return formatText("%u", value); };
  const DeviceIdentity& id = node.identity;
  return Row{
      number(node.address),
      formatText("0x%02X", static_cast<unsigned>(node.address)),
      formatText("%016llX", static_cast<unsigned long long>(node.name)),
      formatText("0x%06X", static_cast<unsigned>(name.identityNumber)),
      number(name.manufacturerCode),
      number(name.ecuInstance),
      number(name.function),
      number(name.functionInstance),
      number(name.vehicleSystem),
      number(name.vehicleSystemInstance),
      number(name.industryGroup),
      name.arbitraryAddressCapable ? "yes" : "no",
      fieldCell(id.component, id.componentFields.make),
      fieldCell(id.component, id.componentFields.model),
      fieldCell(id.component, id.componentFields.serialNumber),
      softwareCell(id.softwareBefore, id.softwareBeforeFields),
  };
}

// The row's cells, each padded to its column's width, two blanks between columns and none
// after the last.
std::string lineOf(const Row& row, const size_t* widths) {
  std::string line;
  for (size_t column = 0; column < kColumnCount; ++column) {
    const std::string& cell = row[column];
    // The width must be at least the cell's size, or the unsigned subtraction wraps to a huge
    // count. formatScanTable ensures this by measuring the same rows it prints.
    const std::string padding(widths[column] - cell.size(), ' ');
    const bool last = column + 1 == kColumnCount;
    // With a width of 4, "25" becomes "  25" in a number column and "25  " in a text column; the
    // last column gets no trailing blanks.
    line += kColumns[column].leftAligned ? cell + (last ? "" : padding) : padding + cell;
    line += last ? "\n" : "  ";
  }
  return line;
}

}  // namespace

std::string formatScanTable(const std::vector<ScanNode>& nodes) {
  std::vector<Row> rows;
  Row headings;
  for (const Column& column : kColumns) {
    headings.emplace_back(column.heading);
  }
  // The headings go through the measuring loop too, so a column is never narrower than its
  // heading, and with no nodes the table still shows them.
  rows.push_back(headings);
  for (const ScanNode& node : nodes) {
    rows.push_back(cellsOf(node));
  }
  size_t widths[kColumnCount] = {};
  for (const Row& row : rows) {
    for (size_t column = 0; column < kColumnCount; ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  std::string table = formatText("Nodes on the bus: %u\n", static_cast<unsigned>(nodes.size()));
  for (const Row& row : rows) {
    table += lineOf(row, widths);
  }
  return table;
}
