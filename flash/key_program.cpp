// Running a profile's key program: its arguments, its start, its polling against the time
// limit, and the strict reading of its one line.
#include "flash/key_program.h"

#include <cstdio>

namespace {

// Gets a key for a seed from an outside program without blocking the caller. startKeyProgram
// launches it and notes the start time, then repeated pollKeyProgram calls gather its output in
// the same KeyProgramRun until the verdict is Key or Failed. By then the child has been stopped,
// so polling ends there. stopKeyProgram serves a caller that gives up earlier.
constexpr size_t kKeptOutputBytes = 4096;

// A drive letter counts only with a separator behind it: C:\keys\a.exe is absolute, C:a.exe is
// not.
bool absolutePath(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output quoted for the operator: its first bytes, control characters escaped.
std::string quoted(const std::string& output) {
  std::string text = "\"";
  const size_t shown =
      output.size() < kKeyProgramQuoteBytes ? output.size() : kKeyProgramQuoteBytes;
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, so that a byte from 0x80 up is not negative and taken for a control character;
    // such bytes pass through unescaped.
    const unsigned char c = static_cast<unsigned char>(output[i]);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '"';
  if (output.size() > shown) {
    text += " (" + std::to_string(output.size()) + " bytes, the first " +
            std::to_string(kKeyProgramQuoteBytes) + " shown)";
  }
  return text;
}

KeyAnswer failed(const KeyProgramRun& run, const std::string& what) {
  KeyAnswer answer;
  answer.verdict = KeyVerdict::Failed;
  answer.reason = what + " and printed " + quoted(run.output);
  return answer;
}

}  // namespace

std::vector<std::string> keyProgramArguments(const DeviceProfile& profile, uint16_t seed) {
  std::vector<std::string> argv = profile.keyCommand;
  // A bare name is also taken from the profile's folder: keygen with folder profiles becomes
  // profiles/keygen, and ./keygen when the folder is empty.
  if (!argv.empty() && !absolutePath(argv[0])) {
    argv[0] = (profile.folder.empty() ? std::string(".") : profile.folder) + "/" + argv[0];
  }
  char seedText[5];
  std::snprintf(seedText, sizeof seedText, "%04X", static_cast<unsigned>(seed));
  argv.push_back(seedText);
  return argv;
}

bool parseKeyOutput(const std::string& output, uint16_t& key) {
  std::string line = output;
  // At most one line end is removed, and a carriage return only before a line feed: 1A2B with two
  // line feeds still has 5 characters and is refused.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
  }
  if (line.size() != 4) {
    return false;
  }
  unsigned value = 0;
  for (char c : line) {
    const int digit = hexDigit(c);
    if (digit < 0) {
      return false;
    }
    value = value << 4 | static_cast<unsigned>(digit);
  }
  key = static_cast<uint16_t>(value);
  return true;
}

bool startKeyProgram(const ProgramHost& host, const DeviceProfile& profile, uint16_t seed,
                     uint64_t now, KeyProgramRun& run, std::string& reason) {
  run = KeyProgramRun{};
  const std::vector<std::string> argv = keyProgramArguments(profile, seed);
  std::string error;
  if (!host.start(host.context, argv, run.child, error)) {
    reason = "the key program " + argv[0] + " could not be started: " + error;
    return false;
  }
  run.startMicros = now;
  run.running = true;
  return true;
}

KeyAnswer pollKeyProgram(const ProgramHost& host, KeyProgramRun& run, uint64_t now) {
  std::string fresh;
  int status = 0;
  const ProgramState state = host.poll(host.context, run.child, fresh, status);
  // Output past the cap is dropped: with 4000 bytes kept, 96 more are taken. A cut text is still
  // far longer than 4 digits, so cutting never makes a key.
  run.output += fresh.substr(
      0, run.output.size() < kKeptOutputBytes ? kKeptOutputBytes - run.output.size() : 0);
  if (state == ProgramState::Running) {
    // The limit applies only to a program still running; one found ended is judged by its result,
    // however late the poll.
    if (now - run.startMicros < kKeyProgramLimitMicros) {
      return KeyAnswer{};
    }
    stopKeyProgram(host, run);
    return failed(run, "the key program was still running after 5 s (ended)");
  }
  // Cleared so that a later stopKeyProgram does not stop the same child twice.
  run.running = false;
  host.stop(host.context, run.child);
  if (state == ProgramState::Failed) {
    return failed(run, "the key program's end could not be told");
  }
  // Status goes before output: 4 hex digits printed with a non-zero status are no key.
  if (status != 0) {
    return failed(run, "the key program exited with status " + std::to_string(status));
  }
  KeyAnswer answer;
  if (!parseKeyOutput(run.output, answer.key)) {
    return failed(run,
                  "the key program exited with status 0 but gave no key (one line of 4 "
                  "hex digits)");
  }
  answer.verdict = KeyVerdict::Key;
  return answer;
}

void stopKeyProgram(const ProgramHost& host, KeyProgramRun& run) {
  if (run.running) {
    host.stop(host.context, run.child);
    run.running = false;
  }
}
