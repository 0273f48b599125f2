// Programs the tool starts and watches without waiting on them: a seed-to-key program a device
// profile names. No shell: the first argument is the program's path, taken as it stands (no
// search of PATH), the others are handed over unchanged. Reached through a table so that tests
// can answer in virtual time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A started program: what the host needs to read its output and reap it.
struct ChildProgram {
  int64_t process = -1;  // the pid, or the process handle on Windows; -1: none
  int64_t output = -1;   // the read end of its standard output
};

enum class ProgramState : uint8_t {
  Running,
  Ended,   // exited: the status is its exit code (128 + N after signal N)
  Failed,  // the host could not tell what became of it
};

struct ProgramHost {
  void* context;
  // Starts argv[0] with argv[1..] as its arguments, its standard output to a pipe, standard
  // input empty, standard error the tool's own. False, with the host's reason, when it
  // could not be started.
  bool (*start)(void* context, const std::vector<std::string>& argv, ChildProgram& child,
                std::string& error);
  // Appends what the program has printed since the last call, never blocking, and says
  // whether it has ended (then with its exit status and all it printed).
  ProgramState (*poll)(void* context, ChildProgram& child, std::string& output, int& exitStatus);
  // Ends the program if it still runs, reaps it and closes its pipe; safe on a reaped one.
  void (*stop)(void* context, ChildProgram& child);
};

// The machine's own processes.
ProgramHost hostPrograms();
