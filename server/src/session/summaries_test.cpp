#include "server/src/session/summaries.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/fit.h"

namespace vemor::session {
namespace {

std::vector<messages::ConversationSummary> decoded(const Bytes& frame) {
  auto parsed = frame::parse(frame).value().value();
  auto message = messages::decode_conversation(parsed.frame.type, parsed.frame.body).value();
  return std::get<messages::ConversationList>(message).conversation;
}

Bytes list_frame(std::vector<messages::ConversationSummary> list) {
  return messages::encode_conversation(messages::ConversationList{1, std::move(list)});
}

// Summaries of `size` bytes each, ascending by id; `updated` and `running`
// per position.
std::vector<messages::ConversationSummary> summaries(std::size_t count, std::size_t size,
                                                     const std::vector<std::uint64_t>& updated,
                                                     const std::vector<std::uint64_t>& running = {}) {
  std::vector<messages::ConversationSummary> out;
  for (std::size_t i = 0; i < count; ++i) {
    messages::ConversationSummary s;
    s.id[15] = static_cast<std::uint8_t>(i);
    s.topic = std::string(size, 't');
    s.updated_unix = i < updated.size() ? updated[i] : 0;
    s.running_since_unix = i < running.size() ? running[i] : 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::uint8_t> ids(const std::vector<messages::ConversationSummary>& list) {
  std::vector<std::uint8_t> out;
  for (const auto& s : list) out.push_back(s.id[15]);
  return out;
}

TEST(Summaries, AListTooLongKeepsTheRunningThenTheMostRecentInIdOrder) {
  // Small: all of them, as they came.
  auto small = summaries(5, 10, {5, 4, 3, 2, 1});
  EXPECT_EQ(fit_summaries(small, list_frame), list_frame(small));

  // Six of 300 KB: three fit. Position 4 runs a turn; then 2 and 5 are newest.
  auto big = summaries(6, 300'000, {10, 20, 90, 30, 5, 80}, {0, 0, 0, 0, 7, 0});
  auto frame = fit_summaries(big, list_frame);
  EXPECT_TRUE(messages::frame_fits(frame));
  EXPECT_EQ(ids(decoded(frame)), (std::vector<std::uint8_t>{2, 4, 5}));

  // Ties in activity keep the lower ids.
  auto tied = summaries(6, 300'000, {1, 1, 1, 1, 1, 1});
  EXPECT_EQ(ids(decoded(fit_summaries(tied, list_frame))), (std::vector<std::uint8_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vemor::session
