// Child programs on Windows: CreateProcess with the program's path as the application name
// (no search, no shell), a command line quoted by the C runtime's rules so that each argument
// arrives as it was given, an anonymous pipe read with PeekNamedPipe, TerminateProcess to end
// one that overran.
#include <windows.h>

#include "platform/child_program.h"

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again: quotes around it,
// backslashes doubled where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Two backslashes before a quote become five: four that stand for the two, and one that
      // escapes the quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows these, so they are doubled too; a single one at the end would
  // otherwise escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted, and empty text returns early because the system call rejects a length of
// 0.
std::wstring wide(const std::string& text) {
  if (text.empty()) {
    return std::wstring();
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string lastErrorText() {
  char text[256] = {};
  // Inserts are ignored because no arguments are passed for placeholders such as %1.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 GetLastError(), 0, text, sizeof text, nullptr);
  std::string out(text);
  // System messages end in a line break, which would split the caller's text.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

bool startChild(void*, const std::vector<std::string>& argv, ChildProgram& child,
                std::string& error) {
  if (argv.empty()) {
    error = "no program named";
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    error = lastErrorText();
    return false;
  }
  // Both ends were created inheritable; the child needs only the write end, and a read end it held
  // would keep the pipe alive after the tool closes its own.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += L' ';
    }
    // The program's path is repeated as the first argument because the child takes its argv[0]
    // from this line; which file runs is decided by the application name.
    appendQuoted(line, wide(argv[i]));
  }
  const std::wstring program = wide(argv[0]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Handle inheritance must be on for the pipe to reach the child, and the command line must be a
  // writable buffer, hence line.data().
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  // Closed whether or not the start succeeded: with this copy open, the pipe would never count as
  // broken after the child ends.
  CloseHandle(writeEnd);
  if (!started) {
    error = lastErrorText();
    CloseHandle(readEnd);
    return false;
  }
  // The process handle is kept for waiting, the exit code and termination; the thread handle
  // serves none of these.
  CloseHandle(info.hThread);
  child.process = reinterpret_cast<intptr_t>(info.hProcess);
  child.output = reinterpret_cast<intptr_t>(readEnd);
  return true;
}

void readAvailable(ChildProgram& child, std::string& output) {
  while (child.output >= 0) {
    HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<intptr_t>(child.output));
    DWORD waiting = 0;
    // An anonymous pipe's ReadFile blocks when it is empty, so the count is asked first and a read
    // made only when bytes are waiting.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
      CloseHandle(pipe);  // broken: every writer is gone
      child.output = -1;
      return;
    }
    if (waiting == 0) {
      return;
    }
    char buffer[512];
    DWORD got = 0;
    // With 1300 bytes waiting, the loop reads 512, 512 and then 276.
    if (!ReadFile(pipe, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got, nullptr)) {
      return;
    }
    output.append(buffer, got);
  }
}

ProgramState pollChild(void*, ChildProgram& child, std::string& output, int& exitStatus) {
  readAvailable(child, output);
  if (child.process < 0) {
    return ProgramState::Failed;
  }
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(child.process));
  // A timeout of 0 only asks whether the process has ended.
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    return ProgramState::Running;
  }
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  child.process = -1;
  // Picks up what was printed between the first read and the end of the process.
  readAvailable(child, output);
  exitStatus = static_cast<int>(code);
  return known ? ProgramState::Ended : ProgramState::Failed;
}

void stopChild(void*, ChildProgram& child) {
  if (child.process >= 0) {
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(child.process));
    TerminateProcess(process, 1);
    // TerminateProcess returns before the process is gone; the wait is bounded to one second so
    // that stopping cannot hang the tool.
    WaitForSingleObject(process, 1000);
    CloseHandle(process);
    child.process = -1;
  }
  if (child.output >= 0) {
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(child.output)));
    child.output = -1;
  }
}

}  // namespace

ProgramHost hostPrograms() { return ProgramHost{nullptr, startChild, pollChild, stopChild}; }
