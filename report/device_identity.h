// Which unit a run flashed, as the device said it: its Component and ECU Identification and
// its Software Identification before and after the flash, with how each asking ended. The
// plain record the job fills (flash/identify_run.cpp) and the record and standard error read;
// this file also gives the lines standard error shows and the record's text of a field.
#pragma once
#include <cstdint>
#include <string>

#include "can/identification_codec.h"

// How the asking for one identification group ended.
enum class IdentAnswer : uint8_t {
  NotAsked,  // the run did not ask (or never got so far)
  Awaited,   // asked, nothing yet
  Given,     // the device answered
  NotGiven,  // the device refused it (a negative acknowledgement)
  None,      // no answer in time
};
// "not asked", "awaited", "given", "not given", "no answer": the record's words.
const char* identAnswerWord(IdentAnswer answer);

struct DeviceIdentity {
  bool asked = false;  // the run asked the device who it is
  IdentAnswer component = IdentAnswer::NotAsked;
  IdentAnswer ecu = IdentAnswer::NotAsked;
  IdentAnswer softwareBefore = IdentAnswer::NotAsked;
  IdentAnswer softwareAfter = IdentAnswer::NotAsked;
  ComponentIdentification componentFields;
  EcuIdentification ecuFields;
  SoftwareIdentification softwareBeforeFields;
  SoftwareIdentification softwareAfterFields;
};

// "Device: make "...", model "...", ...; ECU part number "...", ...\n": the fields the device
// gave, each quoted (bytes outside printable ASCII as \xNN), or how the asking ended.
std::string deviceLine(const DeviceIdentity& identity);
// "Software before: "APP-1.0"\n" (or after), likewise.
std::string softwareLine(const char* label, IdentAnswer answer,
                         const SoftwareIdentification& software);
// A field as the operator reads it: quoted, with `"`, `\` and the bytes outside printable
// ASCII escaped (\xNN), so a device's text cannot move the terminal's cursor or break a line.
std::string quotedField(const std::string& text);
// A field's bytes (ISO 8859-1 on the wire) as UTF-8, for the record.
std::string latin1ToUtf8(const std::string& text);
