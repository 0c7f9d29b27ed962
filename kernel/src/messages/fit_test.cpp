#include "kernel/src/messages/fit.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/conversation.h"

namespace vemor::messages {
namespace {

TEST(LargestFitting, FindsTheBoundaryWithFewQuestions) {
  struct Case {
    std::size_t total;
    std::size_t boundary;  // fits(n) holds for n <= boundary
    std::size_t expected;
  } cases[] = {
      {0, 0, 0}, {0, 5, 0}, {1, 0, 0}, {1, 1, 1}, {10, 10, 10}, {10, 99, 10},
      {10, 9, 9}, {10, 0, 0}, {100000, 31415, 31415}, {100000, 1, 1},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    auto fits = [&](std::size_t n) {
      ++asked;
      EXPECT_LE(n, c.total);
      return n <= c.boundary;
    };
    EXPECT_EQ(largest_fitting(c.total, fits), c.expected) << c.total << " " << c.boundary;
    EXPECT_LE(asked, 20u) << c.total << " " << c.boundary;
    // A guess, right, near or far, changes the questions, not the answer.
    for (std::size_t guess : {c.boundary, c.boundary + 3, c.boundary / 2, c.total / 3, c.total}) {
      asked = 0;
      EXPECT_EQ(largest_fitting(c.total, fits, guess), c.expected) << c.total << " " << c.boundary << " " << guess;
      EXPECT_LE(asked, 50u) << c.total << " " << c.boundary << " " << guess;
    }
  }
}

// A list of summaries whose topics make it several times the limit.
std::vector<ConversationSummary> big_summaries(std::size_t n, std::size_t topic_size) {
  std::vector<ConversationSummary> list;
  for (std::size_t i = 0; i < n; ++i) {
    ConversationSummary s;
    s.id[0] = static_cast<std::uint8_t>(i);
    s.name = "n" + std::to_string(i);
    s.topic = std::string(topic_size, static_cast<char>('a' + i % 26));
    s.last_seq = i;
    list.push_back(std::move(s));
  }
  return list;
}

Bytes list_frame(const std::vector<ConversationSummary>& all, std::size_t n) {
  ConversationList list{7, std::vector<ConversationSummary>(all.begin(), all.begin() + static_cast<long>(n))};
  return encode_conversation(list);
}

TEST(FitFrame, KeepsTheMostEntriesThatFitTheBodyLimit) {
  struct Case {
    std::size_t entries;
    std::size_t topic_size;
  } cases[] = {{0, 0}, {3, 10}, {12, 100'000}, {40, 300'000}, {3, 1'100'000}, {5000, 300}};
  for (const auto& c : cases) {
    auto all = big_summaries(c.entries, c.topic_size);
    auto encode = [&](std::size_t n) { return list_frame(all, n); };
    auto fitted = fit_frame(all.size(), encode);
    SCOPED_TRACE(std::to_string(c.entries) + " x " + std::to_string(c.topic_size));
    EXPECT_EQ(fitted.frame, encode(fitted.kept));
    if (fitted.kept < all.size()) {
      // One more would not have fitted; the frame itself does (or is the empty list).
      EXPECT_FALSE(frame_fits(encode(fitted.kept + 1)));
    }
    if (c.topic_size < frame::kMaxBody) {
      EXPECT_TRUE(frame_fits(fitted.frame));
    }
    auto parsed = frame::parse_with_limit(fitted.frame, 4 * frame::kMaxBody);
    ASSERT_TRUE(parsed && *parsed);
    auto decoded = decode_conversation((*parsed)->frame.type, (*parsed)->frame.body);
    ASSERT_TRUE(decoded) << decoded.error().joined();
    const auto& list = std::get<ConversationList>(*decoded);
    ASSERT_EQ(list.conversation.size(), fitted.kept);
    for (std::size_t i = 0; i < fitted.kept; ++i) EXPECT_EQ(list.conversation[i], all[i]);
  }
  // Everything fits: one encoding, the whole list.
  auto small = big_summaries(4, 10);
  std::size_t encodings = 0;
  auto counted = [&](std::size_t n) {
    ++encodings;
    return list_frame(small, n);
  };
  EXPECT_EQ(fit_frame(small.size(), counted).kept, 4u);
  EXPECT_EQ(encodings, 1u);
}

TEST(FitFrame, ReadsTheBodyLengthFromTheFrameHead) {
  auto frame = frame::encode(3, Bytes(frame::kMaxBody, 0)).value();
  EXPECT_EQ(frame_body_size(frame), frame::kMaxBody);
  EXPECT_TRUE(frame_fits(frame));
  EXPECT_FALSE(frame_fits(frame, frame::kMaxBody - 1));
  EXPECT_FALSE(frame_fits(Bytes{}));
  EXPECT_FALSE(frame_fits(Bytes{0x80}));  // a head cut short
}

}  // namespace
}  // namespace vemor::messages
