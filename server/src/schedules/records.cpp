#include "server/src/schedules/records.h"

namespace vemor::schedules {

Result<Request> read_request(std::string_view text) { return json::from_text<Request>(text); }

Result<std::string> write_list_reply(const ScheduleListReply& reply) { return json::to_compact(reply); }

Result<std::vector<Schedule>> read_schedules(std::string_view text) {
  return json::from_text<std::vector<Schedule>>(text);
}

Result<std::string> write_schedules(const std::vector<Schedule>& schedules) { return json::to_pretty(schedules); }

}  // namespace vemor::schedules
