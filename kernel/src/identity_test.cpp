#include "kernel/src/identity.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::identity {
namespace {

TEST(Identity, CreatedOnceThenLoaded) {
  testing::TempDir dir;
  auto state = dir / "a" / "b";
  auto first = load_or_create(state, "server");
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_TRUE(first->created);
  auto second = load_or_create(state, "server");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(second->cert, first->cert);
  auto fp = fingerprint_hex(*first);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto cert = *fs::read_file(state / "identity.cert");
  EXPECT_EQ(fp, text::hex(crypto::sha256(as_bytes(cert))));
}

// `start` and `fingerprint` (or two of either) run at once on a state
// directory that holds no identity yet: every one of them must end up with
// the one identity that stays on disk, its key and its certificate together.
TEST(Identity, SimultaneousFirstUsesAgreeOnOneIdentity) {
  constexpr int kCallers = 6;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    std::vector<Result<ServerIdentity>> results(kCallers, fail("not run"));
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Some come while the first is still writing its two files.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * i * (round % 3)));
        results[i] = load_or_create(dir.path(), "server");
      });
    }
    for (auto& t : callers) t.join();
    auto key = fs::read_file(dir / "identity.key");
    auto cert = fs::read_file(dir / "identity.cert");
    ASSERT_TRUE(key && cert);
    int created = 0;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().joined();
      EXPECT_EQ(r->key, to_bytes(*key));
      EXPECT_EQ(r->cert, to_bytes(*cert));
      created += r->created ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
  }
}

TEST(Identity, IncompleteIdentityNamesBothFilesKeyFirst) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / "identity.cert", "x"));
  auto r = load_or_create(dir.path(), "server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("identita je neúplná: {} a {} musí existovat oba, nebo žádný",
                        (dir / "identity.key").string(), (dir / "identity.cert").string()));
}

TEST(Identity, WriteFilesNeverReplaces) {
  testing::TempDir dir;
  EXPECT_EQ(*write_files(dir.path(), to_bytes("key"), to_bytes("cert")), true);
  EXPECT_EQ(*write_files(dir.path(), to_bytes("other"), to_bytes("other")), false);
  EXPECT_EQ(*fs::read_file(dir / "identity.key"), "key");
  EXPECT_EQ(*fs::read_file(dir / "identity.cert"), "cert");
  EXPECT_EQ(*fs::file_mode(dir / "identity.key"), 0600u);
}

TEST(Identity, NamesThatCannotGoIntoACertificate) {
  EXPECT_TRUE(generate("10.0.2.2"));
  EXPECT_TRUE(generate("::1"));
  auto bad = generate("žluťoučký kůň");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parametry certifikátu");
}

TEST(Identity, ShortFormsAndSlices) {
  Identity id{};
  Bytes start{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  std::copy(start.begin(), start.end(), id.begin());
  EXPECT_EQ(short_hex(id), "0a1b2c3d4e5f");
  EXPECT_TRUE(identity_from_slice(Bytes(32)));
  auto short_slice = identity_from_slice(Bytes(31));
  ASSERT_FALSE(short_slice);
  EXPECT_EQ(short_slice.error().message(), "identita má 31 B, očekává se 32");
}

}  // namespace
}  // namespace vemor::identity
