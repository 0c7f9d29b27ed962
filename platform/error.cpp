#include "platform/error.h"

#include <cstring>

namespace vemor {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  ErrorKind kind = ErrorKind::other;
  switch (err) {
    case ENOENT: kind = ErrorKind::not_found; break;
    case EEXIST: kind = ErrorKind::already_exists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::permission_denied; break;
    case ETIMEDOUT: kind = ErrorKind::timed_out; break;
    default: break;
  }
  Error error(fmt::format("{} (os error {})", text, err), kind);
  error.os_error_ = err;
  return error;
}

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += separator;
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends a message whose continuation lines start `indent` columns in.
void append_aligned(std::string& out, std::string_view message, size_t indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) out.append(indent, ' ');
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  append_aligned(out, chain.front(), 0);
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    ";
    append_aligned(out, chain[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_aligned(out, chain[i], 7);
  }
  return out;
}

}  // namespace vemor
