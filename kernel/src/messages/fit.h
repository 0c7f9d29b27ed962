// Fitting a reply into one frame: a list that can grow without bound (the
// Conversations, the changed files, the runs of the schedules) keeps as many
// of its first entries as the Client's body limit allows, measured by the
// encoded size of the whole reply, so that what the Server builds is always
// a frame the Client reads.
//
//   auto fitted = messages::fit_frame(list.size(), [&](std::size_t n) {
//     return messages::encode_control(reply_with_the_first(n));
//   });
//   // fitted.frame is the reply with the first fitted.kept entries
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/src/frame.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace vemor::messages {

// The body length an encoded frame announces; nothing when its head is cut.
std::optional<std::uint64_t> frame_body_size(ByteView frame);
// The same for measuring: a frame whose head is cut counts as too large.
std::size_t body_size_or_max(ByteView frame);
// Whether an encoded frame's body is within `budget` (the Client's limit).
bool frame_fits(ByteView frame, std::uint64_t budget = frame::kMaxBody);

// The largest n in [0, total] for which fits(n) holds, for a test that holds
// for every n below one that passes (a longer list never encodes smaller).
// 0 when even fits(0) fails. Without a guess it asks about log2(total) + 2
// values; a guess near the answer (lists of like entries) asks fewer.
template <class Fits>
std::size_t largest_fitting(std::size_t total, Fits&& fits, std::optional<std::size_t> guess = std::nullopt) {
  if (fits(total)) return total;
  std::size_t low = 0, high = total;  // fits(high) fails; fits(low) holds, or low is 0
  if (guess && *guess > 0 && *guess < total) {
    // Steps away from the guess grow until they pass the answer.
    std::size_t step = std::max<std::size_t>(1, *guess / 64);
    if (fits(*guess)) {
      low = *guess;
      while (step < high - low) {
        if (!fits(low + step)) {
          high = low + step;
          break;
        }
        low += step;
        step *= 2;
      }
    } else {
      high = *guess;
      while (step < high) {
        if (fits(high - step)) {
          low = high - step;
          break;
        }
        high -= step;
        step *= 2;
      }
    }
  }
  while (high - low > 1) {
    std::size_t mid = low + (high - low) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

struct Fitted {
  Bytes frame;
  // Entries of the list the frame carries; the rest were left out.
  std::size_t kept = 0;
};

// Encodes the reply with the most entries of its list that fit: `encode(n)`
// gives the frame with the first n of `total`. With not even an empty list
// fitting, the frame is the one with none (its sender's last check refuses it).
template <class Encode>
Fitted fit_frame(std::size_t total, Encode&& encode, std::uint64_t budget = frame::kMaxBody) {
  Fitted out{encode(total), total};
  if (total == 0 || frame_fits(out.frame, budget)) return out;
  std::optional<Fitted> best;
  auto fits = [&](std::size_t n) {
    auto frame = encode(n);
    if (!frame_fits(frame, budget)) return false;
    if (!best || n >= best->kept) best = Fitted{std::move(frame), n};
    return true;
  };
  // Entries of a list are mostly alike: the share of the size that fits is
  // about the share of the entries that do.
  auto size = frame_body_size(out.frame).value_or(0);
  std::optional<std::size_t> guess;
  if (size > 0) guess = static_cast<std::size_t>(static_cast<long double>(total) * budget / size);
  std::size_t kept = largest_fitting(total - 1, fits, guess);
  if (best && best->kept == kept) return std::move(*best);
  return Fitted{encode(kept), kept};
}

// Fitting a message whose texts may be long (a Prompt, an event, a thread of
// comments) rather than a list: every text is kept to one length, the
// largest for which `size()` is within `limit`, and a text cut short ends in
// "…". Only the longest texts lose their ends, and several long ones share
// the cut rather than the first of them losing all. Returns the bytes left
// out; with every text cut to nothing the size may still be above the limit.
template <class Size>
std::size_t shorten_longest(const std::vector<std::string*>& texts, std::size_t limit, Size&& size) {
  if (size() <= limit) return 0;
  constexpr std::string_view kEllipsis = "…";
  std::vector<std::string> originals;
  originals.reserve(texts.size());
  std::size_t longest = 0;
  for (const auto* text : texts) {
    originals.push_back(*text);
    longest = std::max(longest, text->size());
  }
  std::size_t left_out = 0;
  auto cap_at = [&](std::size_t cap) {
    left_out = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& original = originals[i];
      if (original.size() <= cap) {
        *texts[i] = original;
        continue;
      }
      auto kept = text::first_bytes(original, cap);
      left_out += original.size() - kept.size();
      texts[i]->assign(kept);
      *texts[i] += kEllipsis;
    }
    return size() <= limit;
  };
  if (!cap_at(0)) return left_out;
  cap_at(largest_fitting(longest, cap_at));
  return left_out;
}

// The same for a message that also holds lists which may be long (the
// picture paths of tasks and comments: one upload named many times in a
// request stores its path as many times). The texts are shortened first, as
// above; only when even texts cut to nothing leave the message too large are
// the lists what is too many. Then the texts stay whole, the longest lists
// keep their first entries to one length, the largest that fits, and the
// texts are shortened after, should they not fit beside lists cut to nothing.
template <class Size>
void shorten_texts_and_lists(const std::vector<std::string*>& texts,
                             const std::vector<std::vector<std::string>*>& lists, std::size_t limit, Size&& size) {
  if (size() <= limit) return;
  std::vector<std::string> texts_whole;
  texts_whole.reserve(texts.size());
  for (const auto* text : texts) texts_whole.push_back(*text);
  shorten_longest(texts, limit, size);
  if (size() <= limit) return;
  for (std::size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(texts_whole[i]);

  std::vector<std::vector<std::string>> lists_whole;
  lists_whole.reserve(lists.size());
  std::size_t longest = 0;
  for (auto* list : lists) {
    longest = std::max(longest, list->size());
    lists_whole.push_back(std::move(*list));
  }
  auto cap_at = [&](std::size_t cap) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const auto& whole = lists_whole[i];
      lists[i]->assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(cap, whole.size())));
    }
    return size() <= limit;
  };
  cap_at(largest_fitting(longest, cap_at));
  shorten_longest(texts, limit, size);
}

}  // namespace vemor::messages
