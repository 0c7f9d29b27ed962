// A stream's two sides in memory, for driving a stream handler in-process:
// the test writes frames the handler reads, and reads the frames the
// handler writes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "kernel/src/frame.h"
#include "kernel/src/stream.h"
#include "platform/rt/queue.h"
#include "platform/rt/runtime.h"

namespace vemor::testing {

class PipeStream {
 public:
  PipeStream();

  // The handler's sides (each taken once).
  stream::FrameReader take_reader();
  stream::PacedSend take_send();

  // What the Client does.
  void send(std::uint64_t type, ByteView body);
  void send_frame(Bytes frame);
  void finish();
  // The next frame the handler wrote; nothing once it finished the stream
  // or when none came in time.
  std::optional<frame::Frame> recv(rt::Runtime& rt, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool finished() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  rt::Queue<Bytes>::Sender to_handler_;
  std::unique_ptr<stream::Source> source_;
  std::unique_ptr<stream::Sink> sink_;
  stream::FrameReader from_handler_;
};

}  // namespace vemor::testing
