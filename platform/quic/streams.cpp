// Streams on the connection's strand: receive buffers and the credit returned
// as they are read, send buffers kept until acknowledged, the connection-wide
// send window, and the choice of the stream that gets the next packet.
#include <asio/post.hpp>

#include "platform/quic/core.h"

namespace vemor::quic::detail {

namespace {

// Small writes are gathered into chunks of this capacity.
constexpr std::size_t kChunkCapacity = 16384;
// Larger writes are cut into chunks of the spare pieces' capacity.
constexpr std::size_t kLargestChunk = SparePieces::kCapacity;
// Received bytes are kept in pieces of that size too; the first piece of an
// empty buffer is smaller, as most streams carry messages far below it.
constexpr std::size_t kRecvPiece = SparePieces::kCapacity;
constexpr std::size_t kFirstRecvPiece = 4096;

}  // namespace

// ---- spare pieces ----

Bytes SparePieces::take() {
  if (spare_.empty()) {
    Bytes piece;
    piece.reserve(kCapacity);
    return piece;
  }
  Bytes piece = std::move(spare_.back());
  spare_.pop_back();
  return piece;
}

void SparePieces::give(Bytes&& piece) {
  if (piece.capacity() != kCapacity || spare_.size() >= kKeep) return;
  piece.clear();
  spare_.push_back(std::move(piece));
}

// ---- the receive buffer ----

void RecvBuffer::append(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  const bool was_empty = pieces_.empty();
  size_ += len;
  if (!was_empty) {
    // The last piece fills up to its capacity; nothing in it moves.
    Bytes& last = pieces_.back();
    std::size_t fits = std::min(last.capacity() - last.size(), len);
    last.insert(last.end(), data, data + fits);
    data += fits;
    len -= fits;
  }
  while (len > 0) {
    std::size_t capacity = std::max(std::min(len, kRecvPiece), pieces_.empty() ? kFirstRecvPiece : kRecvPiece);
    std::size_t take = std::min(len, capacity);
    Bytes piece;
    if (capacity == kRecvPiece && spares_) {
      piece = spares_->take();
    } else {
      piece.reserve(capacity);
    }
    piece.assign(data, data + take);
    pieces_.push_back(std::move(piece));
    data += take;
    len -= take;
  }
}

std::size_t RecvBuffer::take(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size() && !pieces_.empty()) {
    const Bytes& front = pieces_.front();
    std::size_t n = std::min(front.size() - front_read_, into.size() - done);
    std::memcpy(into.data() + done, front.data() + front_read_, n);
    done += n;
    front_read_ += n;
    if (front_read_ == front.size()) {
      // Read out: let it go, so that a stream keeps no room for its past bursts.
      let_go(std::move(pieces_.front()));
      pieces_.pop_front();
      front_read_ = 0;
    }
  }
  size_ -= done;
  return done;
}

void RecvBuffer::clear() {
  for (auto& piece : pieces_) let_go(std::move(piece));
  pieces_.clear();
  front_read_ = 0;
  size_ = 0;
}

void RecvBuffer::let_go(Bytes&& piece) {
  if (spares_) spares_->give(std::move(piece));
}

std::shared_ptr<StreamState> ConnectionCore::new_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  s->recv_buf.use_spares(&spares_);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

BiStream ConnectionCore::make_bistream(const std::shared_ptr<StreamState>& s) {
  auto self = shared_from_this();
  return BiStream{SendStream(self, s), RecvStream(self, s)};
}

// ---- callbacks ----

int ConnectionCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) {
    // This protocol has no use for unidirectional streams: refuse to read.
    deferred_.push_back({id, 0, true});
    return 0;
  }
  auto s = new_stream(id, false);
  if (accept_waiter_.active()) {
    accept_waiter_.complete(make_bistream(s));
  } else {
    s->waiting_accept = true;
    incoming_.push_back(std::move(s));
  }
  return 0;
}

void ConnectionCore::taken(StreamState& s) {
  s.waiting_accept = false;
  if (!s.credit_owed || !conn_) return;
  s.credit_owed = false;
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  schedule_write();
}

int ConnectionCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t len, StreamState* s) {
  if (!s || s->recv_stopped || !s->recv_handle) {
    // Nobody will read these bytes: the credit goes straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    if (transport_.connection_receive_window < kMaxVarint) ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  if (s->read.active() && s->recv_buf.empty() && !s->recv_reset && len > 0) {
    // A reader waits with room: the bytes go to it from the packet, without
    // a stop in the receive buffer. The read takes what the rest of the batch
    // brings too and completes once the batch is handled; only what does not
    // fit is kept.
    std::size_t n = std::min(len, s->read_into.size() - s->read_filled);
    std::memcpy(s->read_into.data() + s->read_filled, data, n);
    s->read_filled += n;
    if (!s->filling) {
      s->filling = true;
      filling_.push_back(s->id);
    }
    data += n;
    len -= n;
    if (s->read_filled < s->read_into.size()) return 0;
  }
  s->recv_buf.append(data, len);
  try_read(*s);
  return 0;
}

void ConnectionCore::settle_reads() {
  auto ids = std::move(filling_);
  filling_.clear();
  for (auto id : ids) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second->filling = false;
    try_read(*it->second);
  }
}

int ConnectionCore::on_acked(StreamState* s, std::uint64_t offset, std::uint64_t len) {
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->send_chunk > 0 && s->chunks_offset + s->chunks.front().size() <= s->acked) {
    s->chunks_offset += s->chunks.front().size();
    spares_.give(std::move(s->chunks.front()));
    s->chunks.pop_front();
    --s->send_chunk;
  }
  if (!s->window_released) {
    buffered_ -= std::min(buffered_, len);
    wake_window_waiters();
  }
  return 0;
}

int ConnectionCore::on_stream_close(std::int64_t id, StreamState* s) {
  const bool remote = !ngtcp2_conn_is_local_stream(conn_, id);
  if (remote) {
    // The peer may open another in its place.
    if (ngtcp2_is_bidi_stream(id)) {
      if (s && s->waiting_accept) {
        s->credit_owed = true;
      } else {
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
      }
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  if (!s) return 0;
  std::shared_ptr<StreamState> keep;
  if (auto it = streams_.find(id); it != streams_.end()) keep = it->second;
  // Our send side was neither finished nor reset: the peer stopped it. No
  // write tells us when nothing is left to write, so this is where we learn it.
  if (s->send_open()) stopped_by_peer(*s);
  s->closed = true;
  release_window(*s);
  s->chunks.clear();
  s->send_chunk = 0;
  if (s->write.active()) s->write.complete(fail(stream_error(*s, false)));
  try_read(*s);
  if (s->scheduled) {
    std::erase(sendable_, s);
    s->scheduled = false;
  }
  if (s->waiting_window) {
    window_waiters_.remove(keep);
    s->waiting_window = false;
  }
  streams_.erase(id);
  return 0;
}

int ConnectionCore::on_stream_reset(StreamState* s, std::uint64_t code) {
  if (!s) return 0;
  s->recv_reset = code;
  discard_received(*s);
  try_read(*s);
  s->reset_wait.complete(code);
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(StreamState* s) {
  if (!s) return 0;
  s->blocked = false;
  schedule_stream(*s);
  // A write waiting for this credit goes on once the packet is handled.
  if (s->waiting_credit) credited_.push_back(s->id);
  return 0;
}

int ConnectionCore::on_extend_max_local_bidi() {
  // Waiting openers are served after the packet, outside ngtcp2.
  return 0;
}

void ConnectionCore::run_deferred() {
  auto credited = std::move(credited_);
  credited_.clear();
  for (auto id : credited) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second->waiting_credit) continue;
    it->second->waiting_credit = false;
    auto sp = it->second;
    if (sp->write.active()) pump_write(sp);
  }
  auto list = std::move(deferred_);
  deferred_.clear();
  for (const auto& d : list) {
    if (!conn_) return;
    if (d.read) {
      ngtcp2_conn_shutdown_stream_read(conn_, d.id, d.code);
    } else {
      ngtcp2_conn_shutdown_stream_write(conn_, d.id, d.code);
    }
  }
  serve_open_waiters();
}

void ConnectionCore::serve_open_waiters() {
  while (!open_waiters_.empty() && phase_ == Phase::established) {
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto waiter = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    if (rv != 0) {
      waiter->complete(fail(fmt::format("opening a stream: {}", ngtcp2_strerror(rv))));
      continue;
    }
    waiter->complete(make_bistream(new_stream(id, true)));
  }
}

// ---- receiving ----

void ConnectionCore::try_read(StreamState& s) {
  if (!s.read.active()) return;
  if (s.recv_reset || s.recv_stopped) {
    s.read.complete(fail(stream_error(s, true)));
    return;
  }
  // Fewer bytes than the read waits for are handed out only when no more
  // can come. Bytes kept for a read that waits for more go into its buffer
  // now, so that what comes next goes there straight from the packet.
  const std::size_t taken = s.recv_buf.take(s.read_into.subspan(s.read_filled));
  const std::size_t credited = std::min(taken, s.recv_credited);
  s.recv_credited -= credited;
  s.read_filled += taken;
  s.read_credited += credited;
  if (s.read_filled > s.read_credited) {
    give_credit(s, s.read_filled - s.read_credited);
    s.read_credited = s.read_filled;
  }
  const bool ended = s.recv_fin || phase_ >= Phase::closing || s.closed;
  if (s.read_filled > 0 && (s.read_filled >= s.read_at_least || s.read_filled == s.read_into.size() || ended)) {
    const std::size_t n = std::exchange(s.read_filled, 0);
    s.read_credited = 0;
    s.read.complete(n);
    return;
  }
  if (s.recv_fin) {
    s.read.complete(std::size_t{0});
    return;
  }
  if (phase_ >= Phase::closing || s.closed) s.read.complete(fail(stream_error(s, true)));
}

void ConnectionCore::give_credit(StreamState& s, std::size_t n) {
  if (!conn_ || phase_ >= Phase::closing) return;
  // The peer may send as much again on this stream (unless it has ended it),
  // and, unless the application keeps the bytes, on the connection.
  if (!s.closed && !s.recv_fin) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  if (s.hold_credit) {
    s.held += n;
  } else {
    return_credit(n);
  }
  schedule_write();
}

void ConnectionCore::return_credit(std::uint64_t n) {
  if (!conn_ || phase_ >= Phase::closing || n == 0 || transport_.connection_receive_window >= kMaxVarint) return;
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnectionCore::discard_received(StreamState& s) {
  return_credit(s.recv_available() - s.recv_credited + s.held + (s.read_filled - s.read_credited));
  s.held = 0;
  s.read_filled = 0;
  s.read_credited = 0;
  s.recv_credited = 0;
  s.recv_buf.clear();
}

void ConnectionCore::release_credit(const std::shared_ptr<StreamState>& sp, std::uint64_t n) {
  n = std::min(n, sp->held);
  sp->held -= n;
  return_credit(n);
}

// ---- sending ----

void ConnectionCore::append(StreamState& s, ByteView data) {
  s.written += data.size();
  // The chunk under the send cursor may grow in place (its capacity holds the
  // bytes, so nothing ngtcp2 points at moves); a chunk sent whole may not.
  if (!s.chunks.empty() && s.send_chunk < s.chunks.size()) {
    Bytes& last = s.chunks.back();
    std::size_t fits = std::min(last.capacity() - last.size(), data.size());
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(fits));
    data = data.subspan(fits);
  }
  // A large write is kept in chunks of one capacity, taken from the spare
  // ones when there are any; a small one starts a small chunk.
  while (!data.empty()) {
    std::size_t take = std::min(data.size(), kLargestChunk);
    Bytes chunk;
    if (take > kChunkCapacity || spares_.size() > 0) {
      chunk = spares_.take();
    } else {
      chunk.reserve(kChunkCapacity);
    }
    chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    s.chunks.push_back(std::move(chunk));
    data = data.subspan(take);
  }
}

std::uint64_t ConnectionCore::stream_room(const StreamState& s) const {
  if (!conn_) return 0;
  // What ngtcp2 has sent plus what the peer still allows is the stream's limit.
  std::uint64_t limit = s.sent + ngtcp2_conn_get_max_stream_data_left(conn_, s.id);
  return limit > s.written ? limit - s.written : 0;
}

void ConnectionCore::pump_write(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  while (!s.write_rest.empty()) {
    if (buffered_ >= transport_.send_window) {
      if (!s.waiting_window) {
        s.waiting_window = true;
        window_waiters_.push_back(sp);
      }
      break;
    }
    // Nothing is kept beyond what the peer lets the stream send: a stream
    // whose reader stalls must not take the send window of the others.
    std::uint64_t room = stream_room(s);
    if (room == 0) {
      s.waiting_credit = true;
      break;
    }
    std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({s.write_rest.size(), transport_.send_window - buffered_, room}));
    append(s, s.write_rest.first(take));
    s.write_rest = s.write_rest.subspan(take);
    buffered_ += take;
  }
  schedule_stream(s);
  schedule_write();
  if (s.write_rest.empty()) s.write.complete({});
}

void ConnectionCore::wake_window_waiters() {
  while (!window_waiters_.empty() && buffered_ < transport_.send_window) {
    auto sp = std::move(window_waiters_.front());
    window_waiters_.pop_front();
    sp->waiting_window = false;
    if (!sp->write.active()) continue;
    if (sp->send_open() && phase_ < Phase::closing) {
      pump_write(sp);
    } else {
      sp->write.complete(fail(stream_error(*sp, false)));
    }
  }
}

void ConnectionCore::release_window(StreamState& s) {
  if (s.window_released) return;
  s.window_released = true;
  buffered_ -= std::min(buffered_, s.written - s.acked);
  wake_window_waiters();
}

void ConnectionCore::stream_shut(StreamState& s) {
  // ngtcp2 refuses the stream: the peer asked us to stop (ngtcp2 answered
  // with a reset), or the stream is gone.
  stopped_by_peer(s);
  release_window(s);
  if (s.write.active()) s.write.complete(fail(stream_error(s, false)));
}

void ConnectionCore::stopped_by_peer(StreamState& s) {
  if (s.send_reset || s.send_stopped) return;
  s.send_stopped = 0;
  if (auto code = s.peer_end(PeerEnd::stop)) s.stop_wait.complete(*code);
}

void ConnectionCore::schedule_stream(StreamState& s) {
  if (s.scheduled || !s.has_unsent()) return;
  s.scheduled = true;
  sendable_.push_back(&s);
}

StreamState* ConnectionCore::pick_stream() {
  if (data_blocked_) {
    if (ngtcp2_conn_get_max_data_left(conn_) == 0) return nullptr;
    data_blocked_ = false;
  }
  StreamState* best = nullptr;
  for (std::size_t i = 0; i < sendable_.size();) {
    StreamState* s = sendable_[i];
    if (!s->has_unsent()) {
      s->scheduled = false;
      sendable_[i] = sendable_.back();
      sendable_.pop_back();
      continue;
    }
    // The highest priority first; among equals the one served longest ago.
    if (!best || s->priority > best->priority || (s->priority == best->priority && s->served < best->served)) {
      best = s;
    }
    ++i;
  }
  if (best) best->served = ++serve_counter_;
  return best;
}

std::size_t ConnectionCore::unsent_vecs(const StreamState& s, ngtcp2_vec* vec, std::size_t max,
                                        std::uint64_t& total) const {
  std::size_t count = 0;
  total = 0;
  std::uint64_t off = s.send_chunk_offset;
  for (std::size_t k = s.send_chunk; k < s.chunks.size() && count < max; ++k) {
    const Bytes& chunk = s.chunks[k];
    std::uint64_t start = s.sent > off ? s.sent - off : 0;
    if (start < chunk.size()) {
      vec[count].base = const_cast<std::uint8_t*>(chunk.data()) + start;
      vec[count].len = chunk.size() - start;
      total += vec[count].len;
      ++count;
    }
    off += chunk.size();
  }
  return count;
}

void ConnectionCore::mark_sent(StreamState& s, ngtcp2_ssize len, bool fin) {
  if (len > 0) {
    s.sent += static_cast<std::uint64_t>(len);
    while (s.send_chunk < s.chunks.size() && s.send_chunk_offset + s.chunks[s.send_chunk].size() <= s.sent) {
      s.send_chunk_offset += s.chunks[s.send_chunk].size();
      ++s.send_chunk;
    }
  }
  if (fin) s.fin_sent = true;
}

// ---- operations from the handles ----

void ConnectionCore::reset_stream(const std::shared_ptr<StreamState>& sp, std::uint64_t code) {
  StreamState& s = *sp;
  if (!conn_ || phase_ >= Phase::closing || s.closed || s.send_reset || s.send_stopped) return;
  if (s.fin_sent && s.acked == s.written) return;  // everything arrived already
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  s.send_reset = true;
  release_window(s);
  if (s.write.active()) s.write.complete(fail(stream_error(s, false)));
  schedule_write();
}

void ConnectionCore::stop_stream(const std::shared_ptr<StreamState>& sp, std::uint64_t code) {
  StreamState& s = *sp;
  if (!conn_ || phase_ >= Phase::closing || s.closed || s.recv_stopped || s.recv_reset || s.recv_fin) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  s.recv_stopped = true;
  discard_received(s);
  try_read(s);
  schedule_write();
}

void ConnectionCore::set_priority(const std::shared_ptr<StreamState>& sp, int priority) { sp->priority = priority; }

void ConnectionCore::release_recv(const std::shared_ptr<StreamState>& sp) {
  sp->recv_handle = false;
  stop_stream(sp, 0);
  discard_received(*sp);
}

void ConnectionCore::release_send(const std::shared_ptr<StreamState>& sp) {
  sp->send_handle = false;
  if (!sp->send_open() || phase_ >= Phase::closing) return;
  sp->fin_requested = true;
  schedule_stream(*sp);
  schedule_write();
}

Error ConnectionCore::stream_error(const StreamState& s, bool reading) const {
  if (reading) {
    if (s.recv_reset) return Error(fmt::format("the peer reset the stream (code {})", *s.recv_reset), ErrorKind::closed);
    if (s.recv_stopped) return Error("the stream is no longer read", ErrorKind::closed);
  } else {
    if (s.send_stopped) return Error("the peer stopped the stream", ErrorKind::closed);
    if (s.send_reset) return Error("the stream was reset", ErrorKind::closed);
    if (s.fin_requested) return Error("the stream is already finished", ErrorKind::closed);
  }
  if (phase_ >= Phase::closing) return closed_error();
  return Error("the stream is closed", ErrorKind::closed);
}

}  // namespace vemor::quic::detail
