#include "kernel/src/messages/pairing.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "tests/support/bodies.h"

namespace vemor::messages {
namespace {

using namespace vemor::testing;

const std::string kFingerprint(64, 'a');

PairingCode sample() {
  return {1, kFingerprint, "192.168.1.5:4433", to_bytes("tajné"), Bytes(32, 9), 1700000600, "pc · projekt", ""};
}

std::string code_of(const Bytes& body) { return "vmpair:1:" + base64::encode_url(body); }

TEST(PairingCode, BuildsAndParses) {
  auto code = build_pairing_code(sample());
  EXPECT_TRUE(code.starts_with("vmpair:1:"));
  EXPECT_EQ(code.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*parse_pairing_code(code), sample());

  // The link, the code over several lines, and text around it.
  auto link = pairing_link(code);
  EXPECT_EQ(link, "https://vemor.app/p#" + code);
  EXPECT_EQ(*parse_pairing_code(link), sample());
  std::string broken = code.substr(0, 20) + "\n  " + code.substr(20, 20) + "\r\n\t" + code.substr(40) + "\u00a0";
  EXPECT_EQ(*parse_pairing_code(broken), sample());
  EXPECT_EQ(*parse_pairing_code("Kód: " + code), sample());

  // No Service: empty secret and fingerprint still travel.
  PairingCode bare = sample();
  bare.service_secret.clear();
  bare.expires_unix = 0;
  EXPECT_EQ(*parse_pairing_code(build_pairing_code(bare)), bare);
}

TEST(PairingCode, ParsingQuirks) {
  auto full = [](std::uint64_t version, cbor::Value fingerprint) {
    return body({{1, uint(version)}, {2, std::move(fingerprint)}, {3, txt("a:1")}, {4, bytes(0)}, {5, bytes(32)},
                 {6, uint(0)}, {7, txt("n")}, {8, txt("")}});
  };
  auto version2 = *parse_pairing_code(code_of(full(2, txt(kFingerprint))));
  EXPECT_EQ(version2.version, 2u);
  std::string capitals(64, 'F');
  EXPECT_EQ(parse_pairing_code(code_of(full(1, txt(capitals))))->fingerprint, capitals);
  // Bytes after the map are ignored.
  auto padded = full(1, txt(kFingerprint));
  padded.push_back(0);
  EXPECT_EQ(*parse_pairing_code(code_of(padded)), *parse_pairing_code(code_of(full(1, txt(kFingerprint)))));
  // Without a name.
  auto nameless = body({{1, uint(1)}, {2, txt(kFingerprint)}, {3, txt("a")}, {4, bytes(0)}, {5, bytes(1)},
                        {6, uint(0)}, {8, txt("")}});
  EXPECT_EQ(parse_pairing_code(code_of(nameless))->name, "");
}

TEST(PairingCode, ParsingErrors) {
  auto good = build_pairing_code(sample());
  auto without = [](std::uint64_t key) {
    std::initializer_list<std::pair<std::uint64_t, cbor::Value>> all = {
        {1, uint(1)}, {2, txt(kFingerprint)}, {3, txt("a")}, {4, bytes(0)}, {5, bytes(1)}, {6, uint(0)},
        {7, txt("n")}, {8, txt("")}};
    Bytes out;
    cbor::Writer w(out);
    w.map(all.size() - 1);
    for (const auto& [k, v] : all)
      if (k != key) w.unsigned_integer(k), w.value(v);
    return code_of(out);
  };
  std::string with_g(64, 'a');
  with_g.back() = 'g';
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"vmpair:2:" + good.substr(9), "párovací kód nemá očekávané schéma"},
      {"VMPAIR:1:" + good.substr(9), "párovací kód nemá očekávané schéma"},
      {"vmpair:1", "párovací kód nemá očekávané schéma"},
      {"", "párovací kód nemá očekávané schéma"},
      {good + "=", "nepovolený znak v párovacím kódu"},
      {"vmpair:1:ab+c", "nepovolený znak v párovacím kódu"},
      {"vmpair:1:", "čtení CBOR: read error at byte 0: unexpected end of input"},
      {code_of(Bytes{0x80}), "tělo zprávy není mapa"},
      {code_of(body({{2, txt(std::string(63, 'a'))}})), "otisk Serveru v párovacím kódu není otisk"},
      {code_of(body({{2, txt(with_g)}})), "otisk Serveru v párovacím kódu není otisk"},
      {code_of(body({{1, uint(1)}})), "chybí textový klíč 2"},
      {without(1), "chybí celočíselný klíč 1"},
      {without(3), "chybí textový klíč 3"},
      {without(4), "chybí bajtový klíč 4"},
      {without(5), "chybí bajtový klíč 5"},
      {without(6), "chybí celočíselný klíč 6"},
      {without(8), "chybí textový klíč 8"},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing_code(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().joined(), c.error) << c.text;
  }
  EXPECT_TRUE(parse_pairing_code(without(7)));
}

TEST(PairingCode, DiagnosticFormMasksSecrets) {
  auto text = describe(sample());
  EXPECT_EQ(text, "PairingCode { version: 1, fingerprint: \"" + kFingerprint +
                      "\", address: \"192.168.1.5:4433\", service_secret: ***, token: ***, expires_unix: 1700000600, "
                      "name: \"pc · projekt\", service_fingerprint: \"\" }");
  PairingCode bare;
  EXPECT_NE(describe(bare).find("service_secret: [], token: []"), std::string::npos);
}

}  // namespace
}  // namespace vemor::messages
