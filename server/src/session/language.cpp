#include "server/src/session/language.h"

namespace vemor::session {

asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint) {
  {
    auto sessions = co_await shared->live_sessions.lock();
    for (const auto& session : *sessions) {
      if (session.fingerprint == fingerprint && !session.language.empty()) co_return session.language;
    }
  }
  co_return shared->settings->language;
}

asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared) {
  {
    auto sessions = co_await shared->live_sessions.lock();
    for (const auto& session : *sessions) {
      if (!session.language.empty()) co_return session.language;
    }
  }
  co_return shared->settings->language;
}

}  // namespace vemor::session
