#include "server/src/tasks/skills.h"

#include "platform/fs_beneath.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/src/tasks/skill_texts.h"

namespace vemor::skills {

namespace {

constexpr std::string_view kMarker = "<!-- vemor-skill-verze:";

log::Logger& logger() {
  static auto& l = log::get("server::skills");
  return l;
}

// A skill file is Markdown of a few kilobytes; one larger than this is not
// read (and counts as missing).
constexpr std::size_t kSkillFileCap = 1 << 20;

// The folder of a skill in the project, reached without following a link.
Result<fs::Beneath> skill_dir(const std::filesystem::path& project, std::string_view name, bool create) {
  auto root = TRY(fs::open_root(project));
  return fs::open_beneath(root, {".claude", "skills", name}, create);
}

std::optional<std::string> read_text(const std::filesystem::path& project, std::string_view name) {
  auto dir = skill_dir(project, name, false);
  if (!dir) return std::nullopt;
  auto content = fs::read_regular(*dir, "SKILL.md", kSkillFileCap);
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

messages::SkillState state_of(const std::filesystem::path& project, const Skill& skill) {
  return {std::string(skill.name), skill_version(skill.text), skill_file_state(skill, read_text(project, skill.name))};
}

}  // namespace

std::span<const Skill> builtin_skills() { return kSkills; }

std::filesystem::path skill_path(const std::filesystem::path& project, std::string_view name) {
  return project / ".claude" / "skills" / std::string(name) / "SKILL.md";
}

std::string skill_version(std::string_view file) {
  for (auto line : text::split(file, '\n')) {
    line = text::trim(line);
    if (!line.starts_with(kMarker)) continue;
    auto rest = line.substr(kMarker.size());
    if (auto end = rest.find("-->"); end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(text::trim(rest));
  }
  return {};
}

messages::SkillStatus skill_file_state(const Skill& skill, const std::optional<std::string>& file) {
  using messages::SkillStatus;
  if (!file) return SkillStatus::Missing;
  if (*file == skill.text) return SkillStatus::Current;
  return skill_version(*file) == skill_version(skill.text) ? SkillStatus::Changed : SkillStatus::Outdated;
}

std::vector<messages::SkillState> skill_states(const std::filesystem::path& project) {
  std::vector<messages::SkillState> out;
  for (const auto& skill : builtin_skills()) out.push_back(state_of(project, skill));
  return out;
}

Result<std::vector<messages::SkillState>> install_skills(const std::filesystem::path& project, bool force) {
  using messages::SkillStatus;
  for (const auto& skill : builtin_skills()) {
    auto path = skill_path(project, skill.name);
    auto state = skill_file_state(skill, read_text(project, skill.name));
    if (state == SkillStatus::Current) continue;
    if (state == SkillStatus::Changed && !force) {
      logger().info("skills: {} was changed by hand, leaving it be", skill.name);
      continue;
    }
    auto dir = skill_dir(project, skill.name, true);
    if (!dir) return fail(std::move(dir.error()).context(fmt::format("cannot create {}", path.parent_path().string())));
    TRY(fs::write_replacing(*dir, "SKILL.md", skill.text).context(fmt::format("nelze zapsat {}", path.string())));
    logger().info("skills: wrote {}", path.string());
  }
  return skill_states(project);
}

}  // namespace vemor::skills
