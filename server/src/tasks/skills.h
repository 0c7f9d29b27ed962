// The five skills the Server carries for the Agent: Markdown instruction
// files in .claude/skills/<name>/SKILL.md that teach it the conventions the
// Client's screens depend on. Written only when the Client asks.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/src/messages/control.h"
#include "platform/error.h"

namespace vemor::skills {

struct Skill {
  std::string_view name;
  // The whole file as installed, with its version marker line.
  std::string_view text;
};

// vemor-test-docs, vemor-test-results, vemor-criteria, vemor-tasks,
// vemor-explanations, in this order.
std::span<const Skill> builtin_skills();

// <project>/.claude/skills/<name>/SKILL.md
std::filesystem::path skill_path(const std::filesystem::path& project, std::string_view name);

// The version in the first "<!-- vemor-skill-verze: N -->" line; empty
// when the text has none.
std::string skill_version(std::string_view text);

// How the file (none: missing or not readable as UTF-8) compares with the skill.
messages::SkillStatus skill_file_state(const Skill& skill, const std::optional<std::string>& file);

std::vector<messages::SkillState> skill_states(const std::filesystem::path& project);

// Writes every skill that is missing or outdated, and those changed by hand
// only with `force`; then the states. The first failure ends it.
Result<std::vector<messages::SkillState>> install_skills(const std::filesystem::path& project, bool force);

}  // namespace vemor::skills
