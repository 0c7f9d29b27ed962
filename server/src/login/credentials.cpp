#include "server/src/login/credentials.h"

#include <mutex>

namespace vemor::login {

namespace {

struct Shared {
  std::mutex lock;
  std::optional<std::string> oauth_token;
  std::optional<std::string> gemini_key;
};

Shared& shared() {
  static Shared values;
  return values;
}

}  // namespace

std::optional<std::string> oauth_token() {
  std::lock_guard held(shared().lock);
  return shared().oauth_token;
}

void set_oauth_token(std::optional<std::string> token) {
  std::lock_guard held(shared().lock);
  shared().oauth_token = std::move(token);
}

std::optional<std::string> gemini_key() {
  std::lock_guard held(shared().lock);
  return shared().gemini_key;
}

void set_gemini_key(std::optional<std::string> key) {
  std::lock_guard held(shared().lock);
  shared().gemini_key = std::move(key);
}

}  // namespace vemor::login
