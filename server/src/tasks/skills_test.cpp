#include "server/src/tasks/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "tests/support/process.h"

namespace vemor::skills {
namespace {

using messages::SkillStatus;
using testing::TempDir;

std::vector<SkillStatus> statuses(const std::vector<messages::SkillState>& states) {
  std::vector<SkillStatus> out;
  for (const auto& s : states) out.push_back(s.state);
  return out;
}

TEST(Skills, VersionFromTheFirstMarkerLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\n<!-- vemor-skill-verze: 6 -->\n", "6"},
      {"  <!-- vemor-skill-verze:    12   -->  \n", "12"},
      {"<!-- vemor-skill-verze: 3", "3"},
      {"<!-- vemor-skill-verze: 1 -->\n<!-- vemor-skill-verze: 2 -->", "1"},
      {"<!-- vemor-skill-verze -->", ""},
      {"no marker", ""},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(skill_version(text), version) << text;
}

TEST(Skills, TheFiveBuiltInSkills) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& skill : builtin_skills()) {
    table.emplace_back(std::string(skill.name), skill_version(skill.text));
    EXPECT_TRUE(skill.text.starts_with(fmt::format("---\nname: {}\ndescription: ", skill.name))) << skill.name;
    EXPECT_NE(skill.text.find(fmt::format("\n---\n<!-- vemor-skill-verze: {} -->\n\n# ", skill_version(skill.text))),
              std::string_view::npos)
        << skill.name;
    EXPECT_NE(skill.text.find("\n## Kořen projektu\n"), std::string_view::npos) << skill.name;
    EXPECT_NE(skill.text.find("`VEMOR_PROJECT_DIR`"), std::string_view::npos) << skill.name;
  }
  EXPECT_EQ(table, (std::vector<std::pair<std::string, std::string>>{{"vemor-test-docs", "3"},
                                                                     {"vemor-test-results", "4"},
                                                                     {"vemor-criteria", "4"},
                                                                     {"vemor-tasks", "6"},
                                                                     {"vemor-explanations", "7"}}));
}

TEST(Skills, TextsCarryTheirHeadingsPathsAndCommands) {
  // What the Client's screens depend on, skill by skill.
  const std::vector<std::vector<std::string_view>> required = {
      {"# Dokumentace testů",
       "## Kam se zapisuje",
       "### Klíče kritérií",
       "### Dokumentace, která tu byla dřív",
       "## Identifikátor případu",
       "## Tvar souboru",
       "## U výkonnostních úrovní",
       "## Když měníš existující testy",
       "tests/docs/<úroveň>/<kritérium>/<oblast>.md",
       "`performance-backend`",
       "`jine`",
       "`mcdc`",
       "`all-combinations`",
       "`PERFUI`",
       "`PERFBE`",
       "`UNIT-014`",
       "Úroveň: unit",
       "Kritérium: Edge coverage",
       "**Ověřuje:**",
       "**Předpoklady:**",
       "**Očekávaný výsledek:**",
       "`vemor-test-results`",
       "`vemor-criteria`"},
      {"# Výsledky běhů testů",
       "## Kam se zapisuje",
       "## Tvar souboru",
       "## Výkonnostní ukazatele",
       "### Průběh v jednom běhu",
       "## Artefakty u neúspěšných případů",
       "## Postup při spuštění testů",
       "### Běh není oprava",
       "tests/results/<úroveň>/<ISO čas>-<krátký commit>.xml",
       "tests/results/unit/2026-09-06T14-31-02-a1b2c3d.xml",
       "`git rev-parse HEAD`",
       "`metric.response-time-ms`",
       "`metric.render-time-ms`",
       "`metric.memory-mb`",
       "`metric.throughput-ops`",
       "`metric.cpu-percent`",
       "`metric.transferred-kb`",
       "`metric.parameter`",
       "`metric.response-time-ms@50`",
       "tests/results/<úroveň>/artifacts/<IDENTIFIKÁTOR>/<název souboru>",
       "artifacts/E2E-007/selhani.png",
       "`artifact`",
       "`uroven`",
       "`commit`",
       "UNIT-014.auth.prihlaseni",
       "DOCTYPE",
       "`vemor-test-docs`"},
      {"# Kritéria pokrytí v projektu", "## Kam se zapisuje", "## Tvar souboru", "## Katalog kritérií",
       "## Kdy přehled obnovit", "`tests/docs/criteria.md`", "# Kritéria pokrytí v tomhle projektu",
       "Aktualizováno: ", "| Kritérium | Oblast | Náročnost | Proč |", "„Malé“, „Střední“, „Vysoké“, „Extrémní“",
       "Modified condition/decision coverage", "Cause-effect graphing", "All du-paths coverage",
       "All combinations coverage", "Zátěžový test"},
      {"# Úkoly projektu", "## Kde to je", "## Do čeho nesahat", "## Jak odpovědět na komentář",
       "## Stavy a kdo je posouvá", "## Štítek", "## K čemu je to dobré tobě", "`.vemor/TASKS.md`", "`.vemor/tasks.db`",
       "`.vemor/images/…`", "- [12] oprav zarovnání", "vemor-server comment <číslo úkolu> \"text odpovědi\"",
       "- [32] [bug] seznam se při rolování zasekává", "`bug`, `feature`, `task`, `test`, `performance`, `analysis`",
       "| K ověření |", "| Vráceno |", "| Hotovo |"},
      {"# Vysvětlování",
       "## Pořadí práce",
       "## Tři pravidla, která platí vždycky",
       "## Jak psát",
       "## Diagramy",
       "## Mapa vysvětlitelných položek",
       "## Uložení vysvětlení",
       "### Několik položek najednou",
       "`docs/explanations/map.md`",
       "`docs/explanations/<téma>.md`",
       "# Co lze vysvětlit",
       "## Celkový pohled",
       "## Konkrétní části",
       "Lze dovysvětlit",
       "Týká se: ",
       "`flowchart LR`",
       "`sequenceDiagram`",
       "`stateDiagram-v2`",
       "`erDiagram`",
       "`classDiagram`",
       "`gantt`"},
  };
  auto skills = builtin_skills();
  ASSERT_EQ(skills.size(), required.size());
  for (size_t i = 0; i < skills.size(); ++i) {
    for (auto piece : required[i]) {
      EXPECT_NE(skills[i].text.find(piece), std::string_view::npos) << skills[i].name << " lacks " << piece;
    }
  }
}

TEST(Skills, InstallWritesWhatIsMissingOrOutdatedAndKeepsHandEdits) {
  TempDir dir;
  EXPECT_EQ(statuses(skill_states(dir.path())), std::vector<SkillStatus>(5, SkillStatus::Missing));
  EXPECT_FALSE(fs::exists(dir / ".claude"));  // reporting writes nothing

  auto installed = install_skills(dir.path(), false).value();
  EXPECT_EQ(statuses(installed), std::vector<SkillStatus>(5, SkillStatus::Current));
  auto tasks_path = skill_path(dir.path(), "vemor-tasks");
  EXPECT_EQ(tasks_path, dir / ".claude" / "skills" / "vemor-tasks" / "SKILL.md");

  auto builtin = std::string(builtin_skills()[3].text);
  auto edited = builtin + "moje poznámka\n";
  ASSERT_TRUE(fs::write_file(tasks_path, edited));
  auto outdated_path = skill_path(dir.path(), "vemor-criteria");
  ASSERT_TRUE(fs::write_file(outdated_path, "<!-- vemor-skill-verze: 1 -->\nstaré\n"));
  auto broken_path = skill_path(dir.path(), "vemor-test-docs");
  ASSERT_TRUE(fs::write_file(broken_path, "\xff\xfe"));
  EXPECT_EQ(statuses(skill_states(dir.path())),
            (std::vector<SkillStatus>{SkillStatus::Missing, SkillStatus::Current, SkillStatus::Outdated,
                                      SkillStatus::Changed, SkillStatus::Current}));

  auto kept = install_skills(dir.path(), false).value();
  EXPECT_EQ(statuses(kept), (std::vector<SkillStatus>{SkillStatus::Current, SkillStatus::Current, SkillStatus::Current,
                                                      SkillStatus::Changed, SkillStatus::Current}));
  EXPECT_EQ(fs::read_file(tasks_path).value(), edited);
  auto forced = install_skills(dir.path(), true).value();
  EXPECT_EQ(statuses(forced), std::vector<SkillStatus>(5, SkillStatus::Current));
  EXPECT_EQ(fs::read_file(tasks_path).value(), builtin);
}

TEST(Skills, AFolderThatCannotBeMadeEndsTheInstallation) {
  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir / ".claude", "a file in the way"));
  auto failed = install_skills(dir.path(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(),
            "cannot create " + (dir / ".claude" / "skills" / "vemor-test-docs").string());
}

// A skill file planted as a link (to a FIFO, say) reads as missing at once
// and is never written through; a linked folder on the way is refused too.
TEST(Skills, PlantedLinksAreNeitherReadNorWritten) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto project = dir / "project";
  auto skill_dir = project / ".claude" / "skills" / "vemor-test-docs";
  std::filesystem::create_directories(skill_dir);
  std::filesystem::create_symlink(dir / "fifo", skill_dir / "SKILL.md");
  EXPECT_EQ(statuses(skill_states(project))[0], SkillStatus::Missing);
  auto failed = install_skills(project, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().joined(), fmt::format("nelze zapsat {0}: {0} is a link, which is not followed",
                                                 (skill_dir / "SKILL.md").string()));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));

  std::filesystem::remove_all(project / ".claude");
  std::filesystem::create_directories(project / ".claude");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", project / ".claude" / "skills");
  failed = install_skills(project, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(),
            "cannot create " + (project / ".claude" / "skills" / "vemor-test-docs").string());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace vemor::skills
