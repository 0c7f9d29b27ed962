// The texts a Conversation shows in the Client's lists, cut to a stated
// length: its name, made from the first Prompt or its topic, and its topic.
// Every summary then stays small, however many a list carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemor::conversation {

// Topics longer than this many characters are cut and end in "…", when they
// are set and when an older log brings a longer one.
inline constexpr std::size_t kTopicLength = 200;

// The first `n` characters, with "…" when something was cut.
std::string cut_chars(std::string_view text, std::size_t n);
// The topic as a Conversation keeps it.
std::string cut_topic(std::string_view topic);

}  // namespace vemor::conversation
