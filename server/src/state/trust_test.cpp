#include "server/src/state/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::trust {
namespace {

namespace stdfs = std::filesystem;

TEST(StateDirTrust, OnlyAPrivateRealDirectoryOfTheUserPasses) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
    std::vector<std::string> said;  // empty: it passes
    // What follows the directory's name on the command line: shell completion
    // ends a directory, and a link to one, with a slash.
    std::string written = "";
  };
  auto folder = [](unsigned mode) {
    return [mode](const stdfs::path& p) {
      stdfs::create_directory(p);
      ::chmod(p.c_str(), mode);
    };
  };
  std::vector<Case> cases = {
      {"missing", [](const stdfs::path&) {}, {}},
      {"private", folder(0700), {}},
      {"private, no write", folder(0500), {}},
      {"as a clone makes it", folder(0755), {"has mode 0755", "chmod 700", "--state-dir"}},
      {"group may enter", folder(0710), {"has mode 0710", "chmod 700"}},
      {"others may write", folder(0702), {"has mode 0702"}},
      {"a file",
       [](const stdfs::path& p) { ASSERT_TRUE(fs::write_file(p, "x")); },
       {"is not a directory", "--state-dir"}},
      {"a link to a private directory",
       [&](const stdfs::path& p) {
         folder(0700)(p.string() + "-target");
         stdfs::create_directory_symlink(p.string() + "-target", p);
       },
       {"is a symbolic link", "--state-dir"}},
      {"a private directory, completed with a slash", folder(0700), {}, "/"},
      {"a link to a private directory, completed with a slash",
       [&](const stdfs::path& p) {
         folder(0700)(p.string() + "-target");
         stdfs::create_directory_symlink(p.string() + "-target", p);
       },
       {"is a symbolic link", "--state-dir"},
       "/"},
      {"a link to a private directory, written as its \".\"",
       [&](const stdfs::path& p) {
         folder(0700)(p.string() + "-target");
         stdfs::create_directory_symlink(p.string() + "-target", p);
       },
       {"is a symbolic link", "--state-dir"},
       "/./"},
  };
  // Another user's directory can be made only with the rights to give it away.
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [&](const stdfs::path& p) {
                       folder(0700)(p);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     {"belongs to user", "not to you", "--state-dir"}});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / ("state" + std::to_string(n++));
    c.make(path);
    auto checked = check_state_dir(path.string() + c.written);
    if (c.said.empty()) {
      EXPECT_TRUE(checked) << checked.error().joined();
      continue;
    }
    ASSERT_FALSE(checked);
    auto text = checked.error().joined();
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

// The messages are text: a state directory whose name is not UTF-8 is named
// with a replacement character where a byte is not, as every name in a
// message is.
TEST(StateDirTrust, ANameThatIsNotUtf8IsShownAsText) {
  testing::TempDir dir;
  auto named = dir / "caf\xe9";
  const std::string shown = dir.path().string() + "/caf\ufffd";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a file", [&] { ASSERT_TRUE(fs::write_file(named, "x")); }},
      {"a link", [&] { stdfs::create_directory_symlink(dir.path(), named); }},
      {"a shared directory", [&] { stdfs::create_directory(named); ::chmod(named.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(named);
    c.make();
    auto checked = check_state_dir(named);
    ASSERT_FALSE(checked);
    auto text = checked.error().joined();
    EXPECT_TRUE(text::is_utf8(text));
    EXPECT_NE(text.find("the state directory " + shown + " "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vemor::trust
