// Starting a child so that it cannot outlive the Server, however the Server
// ends (a signal it catches, SIGKILL, the out-of-memory killer):
//
// - the child gets the parent-death signal SIGKILL before it runs anything
//   of its own, and ends at once when the Server was already gone by then;
// - it starts in a process group (or a session) of its own, so what it starts
//   in turn stays together; what leaves it for a session of its own is still
//   found below it (kill_tree);
// - a watcher process, forked from the Server on the first start, learns of
//   every such group and session and sends SIGKILL to all of them once the
//   Server is gone (it sees the end of a pipe only the Server holds).
//
// process::Child and pty::Pty both start their programs here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vemor::child_start {

// What one of the child's standard streams becomes.
struct Stream {
  enum class Kind {
    inherit,      // the Server's own
    null,         // /dev/null
    fd,           // a duplicate of `fd`
    same_as_out,  // the error output only: wherever the output goes
  };
  Kind kind = Kind::inherit;
  int fd = -1;
};

struct Plan {
  // The program's path; it is not looked up.
  std::string program;
  // argv, argv[0] first.
  std::vector<std::string> argv;
  // NAME=value entries: the whole environment.
  std::vector<std::string> environment;
  // Empty: the Server's own working directory.
  std::filesystem::path cwd;
  Stream streams[3];
  // A session of its own (with `controlling_terminal` as its terminal when
  // one is given) instead of a process group of its own.
  bool new_session = false;
  int controlling_terminal = -1;
  // False: the child stays in the Server's own process group (a program that
  // reads the console must, or the terminal stops it; Ctrl-C reaches both).
  bool own_group = true;
};

// Starts a child (in the Server's memory until its exec, the calling thread
// waiting meanwhile), sets it up (its group or session, the parent-death signal,
// default signal dispositions and an empty mask, its streams and working
// directory, no other descriptor of the Server's, the open-file limit the
// Server started with) and runs the program. The error is the system's
// reason, a failed exec included (nothing of the child is left then). The
// new group or session is handed to the watcher before this returns.
Result<pid_t> start(const Plan& plan);

// The watcher forgets a group or session: called before its leader is
// reaped, never after (once reaped, the id may be given to someone else).
void forget(pid_t leader);

// Raises the soft limit on open files to the hard one, for the Server only:
// children started afterwards get the soft limit the Server started with.
void raise_open_file_limit();

// Runs `start_program` with the soft limit on open files put back to the one
// the Server started with, and raises it again afterwards. For a program
// started otherwise than by `start` that must outlive the Server (the new
// version after an update): it inherits the limit as it finds it, and would
// find nothing left to raise and hand the hard limit on to its own children.
void with_started_open_file_limit(const std::function<void()>& start_program);

// What kill_tree starts from: a process group, a session, or one process.
enum class Root { group, session, process };

// SIGKILL to every live process of the group or session `id` (or to the
// process `id`) and to every process below one of them, also one that moved
// to a group or session of its own (setsid, a daemon): the whole tree is
// stopped first, then killed. The caller must hold the leader (or the
// process) unreaped, else the id may belong to someone else by now.
// Safe in a forked child: system calls only, no allocation.
void kill_tree(Root root, pid_t id);

// Of the process groups named by their leaders, those in which a live
// process other than the leader is (a job its leader left behind): one pass
// over all processes. Nothing when the processes could not all be looked at
// (no descriptor to spare): who is left is unknown then.
std::optional<std::vector<pid_t>> groups_with_others(const std::vector<pid_t>& leaders);

}  // namespace vemor::child_start
