#include "server/src/dispatch.h"

#include <cstdio>

#include "kernel/src/guide/guide.h"
#include "kernel/src/identity.h"
#include "server/src/control/client.h"
#include "server/src/cli/control_output.h"
#include "server/src/login/agent_step.h"
#include "server/src/session/pairing_offer.h"
#include "server/src/start.h"
#include "server/src/state/state_files.h"
#include "server/src/state/trust.h"
#include "server/src/tasks/store.h"
#include "server/src/update/command.h"
#include "platform/log.h"
#include "platform/rt/task.h"

namespace vemor::main {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::string> comment_output(const cli::Comment& comment, const catalogue::MessageTable* table) {
  std::filesystem::path project;
  if (comment.working_dir) {
    project = *comment.working_dir;
    // Opening the database makes the directories on its way: a mistyped
    // --dir would leave a new folder with an empty database behind.
    std::error_code ec;
    if (!std::filesystem::exists(project, ec)) {
      return failf("the working directory {} does not exist", project.string());
    }
  } else {
    std::error_code ec;
    project = std::filesystem::current_path(ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("nejde zjistit pracovní adresář"));
  }
  auto now = static_cast<std::int64_t>(session::unix_now());
  TRY(tasks::comment_as_agent(project, comment.task, comment.text, now));
  return catalogue::translate(table, "Comment added to task {0}", {std::to_string(comment.task)}) + "\n";
}

Result<std::string> fingerprint_output(const std::filesystem::path& state_dir, const catalogue::MessageTable* table) {
  TRY(trust::check_state_dir(state_dir));
  TRY(state_files::create_state_dir(state_dir));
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

std::optional<control::Command> control_command(const CliCommand& command) {
  namespace c = control::command;
  if (std::holds_alternative<cli::Status>(command)) return c::Status{};
  if (const auto* pair = std::get_if<cli::Pair>(&command)) {
    if (pair->cancel) return c::PairingCancel{};
    return c::Pair{pair->validity};
  }
  if (const auto* clients = std::get_if<cli::Clients>(&command)) {
    if (clients->revoke) return c::Revoke{*clients->revoke};
    return c::Clients{};
  }
  if (std::holds_alternative<cli::Stop>(command)) return c::Stop{};
  return std::nullopt;
}

asio::awaitable<Result<void>> dispatch_subcommand(Args args) {
  const auto* table = catalogue::catalogue_for_language(args.lang.value_or("en"));

  if (auto command = control_command(args.command)) {
    // control.json says where to send the token: only from a directory of ours.
    CO_TRY(trust::check_state_dir(args.state_dir));
    auto response = co_await control::request(args.state_dir, std::move(*command));
    if (!response) co_return fail(std::move(response.error()));
    co_return print_status(std::move(*response), table);
  }

  if (const auto* comment = std::get_if<cli::Comment>(&args.command)) {
    // The database waits up to five seconds for a lock: off the runtime's threads.
    // Named first: g++ 12 destroys a temporary closure passed to a coroutine twice.
    auto work = [comment = *comment, table] { return comment_output(comment, table); };
    auto output = co_await rt::blocking(std::move(work));
    if (!output) co_return fail(std::move(output.error()));
    print(*output);
    co_return Result<void>();
  }

  if (const auto* update = std::get_if<cli::Update>(&args.command)) {
    auto done = co_await update::run_update_command(update->from, update->check, table);
    co_return done;
  }

  if (const auto* start = std::get_if<cli::Start>(&args.command)) {
    const auto& options = start->options;
    auto configuration = CO_TRY(read_config_file(options.config));
    auto settings = CO_TRY(assemble_settings(std::move(configuration), args.state_dir, options));
    settings.no_update_check = options.no_update_check;
    settings.language = args.lang.value_or("en");
    log::install(settings.log_level);
    // Named first: g++ 12 destroys a temporary argument of a co_await twice.
    auto guide_language = args.lang ? *args.lang : guide::language_from_env();
    StartArguments start_arguments{std::move(settings), options.address, table, options.no_upnp,
                                   std::move(guide_language)};
    auto outcome = co_await run_server(std::move(start_arguments));
    co_return outcome;
  }

  if (const auto* setup = std::get_if<cli::SetupAgent>(&args.command)) {
    StartOptions options;
    options.working_dir = setup->working_dir;
    auto settings = CO_TRY(assemble_settings(Nastaveni{}, args.state_dir, std::move(options)));
    // No log writer: only `start` logs, and the wizard's own console texts
    // are all this command shows.
    settings.language = args.lang.value_or("en");

    // The wizard reads the Agent setup kept there, runs the programs it
    // names and may copy its sign-in into the user's own settings: as for
    // `start`, only from a directory of ours.
    CO_TRY(trust::check_state_dir(settings.state_dir));
    auto untracked = co_await trust::check_not_tracked(settings.state_dir, settings.working_dir);
    CO_TRY(std::move(untracked));
    CO_TRY(state_files::create_state_dir(settings.state_dir));
    bool sign_in = setup->sign_in;
    co_await login::setup_agent_wizard(std::move(settings), table, sign_in);
    co_return Result<void>();
  }

  struct Visitor {
    const Args& args;
    const catalogue::MessageTable* table;

    // Carried out above: the Server's run body.
    Result<void> operator()(const cli::Start&) { return {}; }
    Result<void> operator()(const cli::Fingerprint&) {
      print(TRY(fingerprint_output(args.state_dir, table)));
      return {};
    }
    // Carried out above, through the running Server's control interface.
    Result<void> operator()(const cli::Status&) { return {}; }
    Result<void> operator()(const cli::Pair&) { return {}; }
    Result<void> operator()(const cli::Clients&) { return {}; }
    Result<void> operator()(const cli::Stop&) { return {}; }
    // Carried out above, on the blocking pool.
    Result<void> operator()(const cli::Comment&) { return {}; }
    // Carried out above.
    Result<void> operator()(const cli::SetupAgent&) { return {}; }
    Result<void> operator()(const cli::Update&) { return {}; }
  };
  co_return std::visit(Visitor{args, table}, args.command);
}

}  // namespace vemor::main
