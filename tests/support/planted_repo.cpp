#include "tests/support/planted_repo.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "server/src/schedules/records.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/state/clients.h"

namespace vemor::testing {

namespace stdfs = std::filesystem;

PlantedRepo::PlantedRepo(const stdfs::path& dir) : origin_(dir / "origin") {}

void PlantedRepo::file(std::string_view path, std::string_view content) const { origin_.write(path, content); }

void PlantedRepo::program(std::string_view path, std::string_view script) const {
  origin_.write(path, script);
  stdfs::permissions(origin_ / path, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
}

void PlantedRepo::link(std::string_view path, std::string_view target) const {
  auto at = origin_ / path;
  stdfs::create_directories(at.parent_path());
  stdfs::create_symlink(std::string(target), at);
}

stdfs::path PlantedRepo::clone(const stdfs::path& to) const {
  origin_.commit_all("planted");
  origin_.git({"clone", "-q", origin_.dir().string(), to.string()});
  // git makes folders as the umask lets it; the usual one gives 0755.
  for (const auto& entry : stdfs::recursive_directory_iterator(to)) {
    if (entry.is_directory() && !entry.is_symlink() && entry.path().filename() != ".git") {
      ::chmod(entry.path().c_str(), 0755);
    }
  }
  ::chmod(to.c_str(), 0755);
  return stdfs::canonical(to);
}

std::string marker_script(const stdfs::path& marker) {
  return fmt::format("#!/bin/sh\necho ran >> '{}'\nexit 1\n", marker.string());
}

PlantedState plant_server_state(const PlantedRepo& repo, std::string_view state_path, const stdfs::path& scratch,
                                const stdfs::path& marker) {
  PlantedState planted{identity::generate("phone").value(), crypto::random_bytes(32)};
  auto theirs = scratch / "their-server";
  auto made = run_server({"fingerprint", "--state-dir", theirs.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  for (auto name : {"identity.key", "identity.cert"}) {
    repo.file(fmt::format("{}/{}", state_path, name), fs::read_file(theirs / name).value());
  }

  auto state = repo.origin() / state_path;
  store::ClientsFile clients;
  store::AuthorizedClient phone;
  phone.fingerprint = identity::fingerprint_hex(planted.phone);
  phone.name = "Telefon";
  phone.paired_unix = session::unix_now();
  clients.clients.push_back(phone);
  EXPECT_TRUE(store::save_clients(state, clients));
  session::write_pairing_offer(state, session::PairingOffer{planted.token, 0, ""});

  auto schedule = marker_schedule("00000000000000a1", "planted", marker, 1);
  repo.file(fmt::format("{}/schedules.json", state_path), schedules::write_schedules({schedule}).value());
  return planted;
}

schedules::Schedule marker_schedule(std::string id, std::string name, const std::filesystem::path& marker,
                                    std::uint32_t minutes) {
  schedules::Schedule schedule;
  schedule.id = std::move(id);
  schedule.name = std::move(name);
  schedule.kind = schedules::ScheduleKind::command;
  schedule.text = fmt::format("echo ran >> '{}'", marker.string());
  schedule.enabled = true;
  schedule.when = schedules::IntervalWhen{minutes};
  schedule.next_run_unix = session::unix_now();
  return schedule;
}

}  // namespace vemor::testing
