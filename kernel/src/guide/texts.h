// The texts of each language, one file per language.
#pragma once

#include "kernel/src/guide/guide.h"

namespace vemor::guide::texts {

struct Language {
  std::string_view code;
  // The sections prompt, reply, summary, turn, no-server and not-logged-in.
  std::string_view sectioned;
  std::string_view how_it_all_works;  // docs/explanations/how-it-all-works.md
  std::string_view login;             // docs/login.md
  std::string_view tabs;              // docs/tabs.md
  std::string_view path;              // docs/how-it-works.md
  std::string_view agent_on_computer;
  std::string_view data;
  std::string_view topic_index;
};

extern const Language cs, en, sk, de, pl, uk, es, fr, it;

}  // namespace vemor::guide::texts
