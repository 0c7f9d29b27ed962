#include <algorithm>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "platform/quic/core.h"

namespace vemor::quic::detail {

asio::execution_context::id Registry::id;

Registry& Registry::of(const asio::any_io_executor& executor) {
  return asio::use_service<Registry>(asio::query(executor, asio::execution::context));
}

template <class T>
void Registry::prune(std::vector<std::weak_ptr<T>>& list) {
  // Forgotten entries go whenever the list has doubled since the last sweep.
  if (list.size() < 64 || (list.size() & (list.size() - 1)) != 0) return;
  std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
}

void Registry::add(const std::shared_ptr<EndpointCore>& endpoint) {
  std::lock_guard lock(mu_);
  prune(endpoints_);
  endpoints_.push_back(endpoint);
}

void Registry::add(const std::shared_ptr<ConnectionCore>& connection) {
  std::lock_guard lock(mu_);
  prune(connections_);
  connections_.push_back(connection);
}

void Registry::shutdown() {
  // No thread runs the io_context any more: the strands' state can be touched.
  std::vector<std::weak_ptr<EndpointCore>> endpoints;
  std::vector<std::weak_ptr<ConnectionCore>> connections;
  {
    std::lock_guard lock(mu_);
    endpoints.swap(endpoints_);
    connections.swap(connections_);
  }
  for (auto& weak : connections) {
    if (auto conn = weak.lock()) conn->abandon();
  }
  for (auto& weak : endpoints) {
    if (auto endpoint = weak.lock()) endpoint->abandon();
  }
}

void ConnectionCore::abandon() {
  // Dropped outside of the members: a frame that goes may reach back here.
  auto handshake = std::move(handshake_waiters_);
  auto opens = std::move(open_waiters_);
  auto closed = std::move(closed_waiters_);
  auto incoming = std::move(incoming_);
  auto streams = std::move(streams_);
  window_waiters_.clear();
  sendable_.clear();
  held_.clear();
  accept_waiter_.drop();
  for (auto& [id, s] : streams) {
    s->read.drop();
    s->write.drop();
    s->reset_wait.drop();
    s->stop_wait.drop();
  }
}

void EndpointCore::abandon() {
  std::unordered_map<CidKey, std::shared_ptr<ConnectionCore>, CidKeyHash> cids;
  std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(mu_);
    cids.swap(cids_);
    conns.swap(conns_);
    drained_.clear();
    writable_waiters_.clear();
  }
  auto queue = std::move(accept_queue_);
  auto idle = std::move(idle_waiters_);
  accept_waiter_.drop();
}

}  // namespace vemor::quic::detail
