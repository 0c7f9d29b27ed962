// A repository somebody else wrote, made with git by the test, and the
// user's clone of it: whatever the repository carries (a Server state of its
// own, links, programs named like the ones the Server runs) is tracked and
// arrives with the clone, as it would from any host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kernel/src/identity.h"
#include "platform/bytes.h"
#include "server/src/schedules/records.h"
#include "tests/support/git_repo.h"

namespace vemor::testing {

class PlantedRepo {
 public:
  // The repository is made in `dir` / "origin".
  explicit PlantedRepo(const std::filesystem::path& dir);

  const GitRepo& origin() const { return origin_; }

  // Plants a file (folders made as needed), a program that runs, or a link.
  void file(std::string_view path, std::string_view content) const;
  void program(std::string_view path, std::string_view script) const;
  void link(std::string_view path, std::string_view target) const;

  // Commits what is planted and clones it to `to`, folders with the mode an
  // ordinary umask (022) gives them. The clone's path, made canonical.
  std::filesystem::path clone(const std::filesystem::path& to) const;

 private:
  GitRepo origin_;
};

// What plant_server_state put into the repository's state/.
struct PlantedState {
  // The stranger's phone, listed in the planted clients.json.
  identity::ServerIdentity phone;
  // The token of the planted open pairing offer.
  Bytes token;
};

// A Server state of the stranger's under `state_path` in the repository:
// identity files of a Server of theirs (made by the built Server in
// `scratch`), clients.json with their phone, an open pairing.json, and
// schedules.json with a command schedule due at once that creates `marker`.
PlantedState plant_server_state(const PlantedRepo& repo, std::string_view state_path,
                                const std::filesystem::path& scratch, const std::filesystem::path& marker);

// An enabled command schedule, due now and every `minutes` after, that
// appends a line to `marker` when it runs.
schedules::Schedule marker_schedule(std::string id, std::string name, const std::filesystem::path& marker,
                                    std::uint32_t minutes);

// A shell script that creates `marker` when it runs, and fails.
std::string marker_script(const std::filesystem::path& marker);

}  // namespace vemor::testing
