#pragma once

// The files of the demonstration project at each step of its history and in its work tree. Each staged and
// unstaged file is written so that git's diff of it (three lines of context) is the one the sample shows;
// files whose diff no picture shows are padded to the line counts the change list shows.

#include <cstdint>
#include <map>
#include <string>

namespace gc::demo_content {

using Files = std::map<std::string, std::string>;

// A file before or after the one change the history or the work tree makes to it.
enum class Edit : uint8_t { Before, After };
enum class SceneAt : uint8_t { FirstCommit, LeakFixed, Staged };
enum class ManifestAt : uint8_t { Legacy, Lumen, Unstaged };

std::string scene_text(SceneAt at);
// Added in the index: 58 lines.
std::string pipeline_cpp();
// The feature branch's header: 40 lines sketched, 58 after the blur pass.
std::string pipeline_h(Edit edit);
// Before: the adapter source; after: the device source it is renamed to, three lines changed.
std::string gpu_source(Edit edit);
// After: the unstaged change, 11 lines added and 4 removed.
std::string app_source(Edit edit);
std::string manifest(ManifestAt at);
// Removed from the work tree: 41 lines.
std::string blit_source();
// Untracked: 92 lines.
std::string rendering_md();
// Untracked: 37 lines.
std::string blur_glsl();
std::string material_source(Edit edit);
std::string shaper_source(Edit edit);
std::string targets_source(uint32_t samples);
// The tree of the first commit.
Files initial_files();

} // namespace gc::demo_content
