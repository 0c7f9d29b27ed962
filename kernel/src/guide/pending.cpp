// Languages whose texts are still being written: they read the English ones
// until their own file replaces them here.
#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

namespace {
Language english_as(std::string_view code) {
  Language out = en;
  out.code = code;
  return out;
}
}  // namespace

const Language de = english_as("de");
const Language pl = english_as("pl");
const Language uk = english_as("uk");
const Language es = english_as("es");
const Language fr = english_as("fr");
const Language it = english_as("it");

}  // namespace vemor::guide::texts
