// A disk of a test's own that fills up: a small tmpfs mounted in a user and
// mount namespace made for the test, for what the Server does when a write
// finds no room (ENOSPC).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vemor::testing {

// Runs `body` in a child process where `at` (an empty folder) is a tmpfs of
// `bytes`. The child's findings come back as text: empty when all held,
// none when the namespaces could not be made here (the test then skips).
std::optional<std::string> on_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                         const std::function<std::string()>& body);

// Fills the disk that `file` is on with a ballast file at `file` until no
// byte more fits; removing the file frees the room again.
void fill_disk(const std::filesystem::path& file);

// A small tmpfs at `at` (an empty folder) that outlives the programs run on
// it: a holder process keeps the user and mount namespace it was mounted in,
// the built Server is started in that namespace through `server_program()`,
// and the test reaches the disk's files through `outside()`. A Server
// stopped and started again finds what the one before it left.
class HeldSmallDisk {
 public:
  // `scratch` gets the script that enters the namespace.
  HeldSmallDisk(const std::filesystem::path& at, std::size_t bytes, const std::filesystem::path& scratch);
  HeldSmallDisk(const HeldSmallDisk&) = delete;
  HeldSmallDisk& operator=(const HeldSmallDisk&) = delete;
  ~HeldSmallDisk();

  // False when the namespaces could not be made here (the test then skips).
  bool ready() const { return holder_ > 0; }
  // The path a program in the namespace names `inside` by, seen from here.
  std::filesystem::path outside(const std::filesystem::path& inside) const;
  // A program (for RunOptions::program) that runs the built Server on the disk.
  std::filesystem::path server_program() const { return program_; }

 private:
  pid_t holder_ = -1;
  int hold_ = -1;
  std::filesystem::path program_;
};

}  // namespace vemor::testing
