#include "kernel/src/topic.h"

#include "platform/text.h"

namespace vemor::conversation {

std::string cut_chars(std::string_view text, std::size_t n) {
  auto kept = text::first_chars(text, n);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\u2026";
}

std::string cut_topic(std::string_view topic) { return cut_chars(topic, kTopicLength); }

}  // namespace vemor::conversation
