#include "kernel/src/messages/text_frame.h"

#include <gtest/gtest.h>

#include "kernel/src/messages/control.h"

namespace vemor::messages {
namespace {

Bytes with_headroom(const std::string& text) {
  Bytes frame(kTextFrameHeadroom, 0xee);
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

TEST(TextFrame, BuiltInPlaceOrFromAViewEqualsTheEncodedMessage) {
  // Each size where the text's or the frame's length takes one more byte,
  // and ids of every integer width.
  const std::size_t sizes[] = {0, 1, 23, 24, 40, 255, 256, 16360, 16384, 65535, 65536, 1 << 20};
  const std::uint32_t ids[] = {0, 23, 24, 255, 256, 65536, 0xffffffffu};
  for (std::size_t n : sizes) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    auto state = with_headroom(text);
    finish_text_frame(state, control_code(SchedulesState{}), {});
    EXPECT_EQ(state, encode_control(SchedulesState{text})) << n << " B";
    EXPECT_EQ(text_frame(control_code(SchedulesState{}), {}, text), state) << n << " B";
    for (std::uint32_t id : ids) {
      auto output = with_headroom(text);
      const std::uint64_t numbers[] = {id};
      finish_text_frame(output, control_code(CommandOutput{}), numbers);
      EXPECT_EQ(output, encode_control(CommandOutput{id, text})) << n << " B, id " << id;
      EXPECT_EQ(text_frame(control_code(CommandOutput{}), numbers, text), output) << n << " B, id " << id;
    }
  }
}

}  // namespace
}  // namespace vemor::messages
