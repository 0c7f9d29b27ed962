#include "server/src/session/language.h"

#include <algorithm>

namespace vemor::session {

asio::awaitable<std::string> client_language(std::shared_ptr<SessionShared> shared, std::string fingerprint) {
  {
    auto sessions = co_await shared->live_sessions.lock();
    auto it = std::find_if(sessions->begin(), sessions->end(),
                           [&](const LiveSession& s) { return s.fingerprint == fingerprint; });
    if (it != sessions->end() && !it->language.empty()) co_return it->language;
  }
  co_return shared->settings->language;
}

asio::awaitable<std::string> first_client_language(std::shared_ptr<SessionShared> shared) {
  {
    auto sessions = co_await shared->live_sessions.lock();
    for (const auto& s : *sessions) {
      if (!s.language.empty()) co_return s.language;
    }
  }
  co_return shared->settings->language;
}

}  // namespace vemor::session
