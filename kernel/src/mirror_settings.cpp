#include "kernel/src/mirror_settings.h"

namespace vemor::mirror {

MirrorSettings MirrorSettings::with_defaults(std::filesystem::path root) {
  MirrorSettings s;
  s.root = std::move(root);
  s.excluded_paths = {"node_modules", ".git", "dist", "build", "target", "vendor", ".venv", ".next", "coverage",
                      "__pycache__"};
  s.document_extensions = {"md", "png", "jpg", "jpeg", "gif", "svg", "heic", "heif", "webp", "html", "htm"};
  s.prefetch_limit_b = 0;
  s.document_limit_b = 104'857'600;
  return s;
}

}  // namespace vemor::mirror
