// Child programs on Linux: posix_spawn (no shell, no PATH search), a non-blocking pipe for
// standard output, waitpid without waiting, SIGKILL to end one that overran.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_program.h"

// A child is started with its output on a pipe, polled without blocking, and stopped. The two
// fields of ChildProgram carry the state between these calls: process becomes -1 once the child is
// reaped, output becomes -1 once the pipe is closed. Stopping after a finished poll therefore
// signals nothing and closes nothing twice.
extern char** environ;

namespace {

bool startChild(void*, const std::vector<std::string>& argv, ChildProgram& child,
                std::string& error) {
  if (argv.empty()) {
    error = "no program named";
    return false;
  }
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of the child; the copy dup2 makes as its standard output
  // lacks the flag and survives.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end stayed open, read would never report the end of the output.
  close(pipeEnds[1]);
  if (result != 0) {
    close(pipeEnds[0]);
    // posix_spawn returns the error number instead of setting errno.
    error = std::strerror(result);
    return false;
  }
  // Only the tool's end is non-blocking; the child's writes still wait when the pipe is full.
  fcntl(pipeEnds[0], F_SETFL, fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK);
  child.process = pid;
  child.output = pipeEnds[0];
  return true;
}

void readAvailable(ChildProgram& child, std::string& output) {
  char buffer[512];
  while (child.output >= 0) {
    const ssize_t got = read(static_cast<int>(child.output), buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {  // every writer is gone
      close(static_cast<int>(child.output));
      child.output = -1;
    }
    return;
  }
}

ProgramState pollChild(void*, ChildProgram& child, std::string& output, int& exitStatus) {
  readAvailable(child, output);
  if (child.process < 0) {
    return ProgramState::Failed;
  }
  int status = 0;
  const pid_t done = waitpid(static_cast<pid_t>(child.process), &status, WNOHANG);
  if (done == 0) {
    return ProgramState::Running;
  }
  // Forgotten at once, since a reaped pid may be given to another process that stopChild would
  // then kill.
  child.process = -1;
  if (done < 0) {
    return ProgramState::Failed;
  }
  readAvailable(child, output);  // what it printed just before it ended
  // A child ended by SIGKILL, signal 9, reports 137.
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ProgramState::Ended;
}

void stopChild(void*, ChildProgram& child) {
  if (child.process >= 0) {
    kill(static_cast<pid_t>(child.process), SIGKILL);
    int status = 0;
    // An interrupted wait is repeated, or the child would stay a zombie.
    while (waitpid(static_cast<pid_t>(child.process), &status, 0) < 0 && errno == EINTR) {
    }
    child.process = -1;
  }
  if (child.output >= 0) {
    close(static_cast<int>(child.output));
    child.output = -1;
  }
}

}  // namespace

ProgramHost hostPrograms() { return ProgramHost{nullptr, startChild, pollChild, stopChild}; }
