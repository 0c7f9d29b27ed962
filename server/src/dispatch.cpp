#include "server/src/dispatch.h"

#include <cstdio>

#include "kernel/src/identity.h"

namespace vemor::main {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Commands whose service is not part of this build yet.
Result<void> not_available(std::string_view name) {
  return failf("`{}` is not available yet", name);
}

}  // namespace

Result<std::string> fingerprint_output(const std::filesystem::path& state_dir, const catalogue::MessageTable* table) {
  auto identity = TRY(identity::load_or_create(state_dir, "server"));
  std::string out;
  if (identity.created) {
    out += catalogue::translate(table, "Server identity created in {0}", {state_dir.string()});
    out += '\n';
  }
  out += identity::fingerprint_hex(identity);
  out += '\n';
  return out;
}

asio::awaitable<Result<void>> dispatch_subcommand(Args args) {
  const auto* table = catalogue::catalogue_for_language(args.lang.value_or("en"));

  struct Visitor {
    const Args& args;
    const catalogue::MessageTable* table;

    Result<void> operator()(const cli::Start&) { return not_available("start"); }
    Result<void> operator()(const cli::Fingerprint&) {
      print(TRY(fingerprint_output(args.state_dir, table)));
      return {};
    }
    Result<void> operator()(const cli::Status&) { return not_available("status"); }
    Result<void> operator()(const cli::Pair&) { return not_available("pair"); }
    Result<void> operator()(const cli::Clients&) { return not_available("clients"); }
    Result<void> operator()(const cli::Stop&) { return not_available("stop"); }
    Result<void> operator()(const cli::Comment&) { return not_available("comment"); }
    Result<void> operator()(const cli::SetupAgent&) { return not_available("setup-agent"); }
    Result<void> operator()(const cli::Update&) { return not_available("update"); }
  };
  co_return std::visit(Visitor{args, table}, args.command);
}

}  // namespace vemor::main
