#include "kernel/src/at_rest.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::at_rest {
namespace {

const StoreKey kKey = [] {
  StoreKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

Bytes header_plus(size_t extra) {
  Bytes b = to_bytes(kHeader);
  b.resize(b.size() + extra, 0x5a);
  return b;
}

TEST(AtRest, HeaderIsFifteenBytes) { EXPECT_EQ(kHeader.size(), 15u); }

TEST(AtRest, PlainFilesReadBackUnchanged) {
  for (std::string content : {std::string(), std::string("hello"), std::string("vemor-sealed-1"),
                              std::string("vemor-sealed-\x00", 14), std::string("vemor-sealed-2\nxxxxxxxxxxxxxxx")}) {
    auto opened = open(std::nullopt, as_bytes(content));
    ASSERT_TRUE(opened) << content;
    EXPECT_EQ(to_string(*opened), content);
    EXPECT_EQ(to_string(*open(kKey, as_bytes(content))), content);
  }
}

TEST(AtRest, SealedRoundTripAndFreshNonce) {
  auto empty = seal(kKey, {});
  EXPECT_EQ(empty.size(), 43u);
  EXPECT_EQ(open(kKey, empty)->size(), 0u);

  auto secret = to_bytes("the private key");
  auto a = seal(kKey, secret), b = seal(kKey, secret);
  EXPECT_NE(a, b);
  EXPECT_EQ(*open(kKey, a), secret);
  EXPECT_EQ(*open(kKey, b), secret);
}

TEST(AtRest, OpenErrors) {
  auto sealed = seal(kKey, to_bytes("secret"));
  auto tampered = sealed;
  tampered.back() ^= 1;
  StoreKey other = kKey;
  other[0] ^= 1;
  struct Case {
    std::optional<StoreKey> key;
    Bytes file;
    std::string message;
  } cases[] = {
      {std::nullopt, sealed, "soubor je zašifrovaný a klíč úložiště chybí"},
      {std::nullopt, header_plus(0), "soubor je zašifrovaný a klíč úložiště chybí"},
      {kKey, header_plus(5), "zašifrovaný soubor je useknutý"},
      {kKey, header_plus(11), "zašifrovaný soubor je useknutý"},
      {kKey, header_plus(12), "soubor nejde rozšifrovat tímhle klíčem"},
      {kKey, header_plus(25), "soubor nejde rozšifrovat tímhle klíčem"},
      {kKey, tampered, "soubor nejde rozšifrovat tímhle klíčem"},
      {other, sealed, "soubor nejde rozšifrovat tímhle klíčem"},
  };
  for (const auto& c : cases) {
    auto r = open(c.key, c.file);
    ASSERT_FALSE(r) << c.file.size();
    EXPECT_EQ(r.error().message(), c.message) << c.file.size();
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
  }
}

TEST(AtRest, WritesPlainWithoutAStoreKeyAndSealedUnderOne) {
  testing::TempDir dir;
  auto path = dir / "secret";
  ASSERT_TRUE(write_sealed(path, to_bytes("plain bytes")));
  EXPECT_EQ(*fs::read_file(path), "plain bytes");
  EXPECT_EQ(*fs::file_mode(path), 0600u);

  set_store_key(std::make_pair(dir.path(), kKey));
  EXPECT_FALSE(store_key_for(dir.path().parent_path() / "elsewhere"));
  ASSERT_TRUE(write_sealed(path, to_bytes("hidden")));
  EXPECT_TRUE(fs::read_file(path)->starts_with(kHeader));
  EXPECT_EQ(to_string(*read_sealed(path)), "hidden");
  set_store_key(std::nullopt);
  auto without = read_sealed(path);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "soubor je zašifrovaný a klíč úložiště chybí");

  auto missing = read_sealed(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace vemor::at_rest
