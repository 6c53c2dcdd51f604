#include "repo/demo.h"

namespace gc {
namespace {

constexpr const char* k_p2_name = "Jonas Lindqvist";
constexpr const char* k_p2_email = "jonas.lindqvist@example.com";
constexpr const char* k_p3_name = "Priya Raman";
constexpr const char* k_p3_email = "priya.raman@example.com";
constexpr const char* k_release = "Release 0.4.0 \u2014 Lumen migration";

constexpr const char* k_scene = "src/render/scene.cpp";
constexpr const char* k_pipeline = "src/render/pipeline.cpp";
constexpr const char* k_device = "src/gpu/device.cpp";
constexpr const char* k_adapter = "src/gpu/adapter.cpp";
constexpr const char* k_app = "src/app.cpp";
constexpr const char* k_manifest = "vcpkg.json";
constexpr const char* k_blit = "src/legacy/blit.cpp";
constexpr const char* k_docs = "docs/rendering.md";
constexpr const char* k_blur = "src/render/shaders/blur.glsl";

constexpr const char* k_scene_diff = R"(diff --git a/src/render/scene.cpp b/src/render/scene.cpp
index 4f2a1b0..9c3d2e1 100644
--- a/src/render/scene.cpp
+++ b/src/render/scene.cpp
@@ -12,9 +12,11 @@ class Scene {
     std::vector<Mesh> meshes_;
     std::vector<Light> lights_;
     Camera camera_;
-    bool dirty_ = false;
+    bool dirty_ = true;
+    uint32_t frame_index_ = 0;
+    BindGroupCache bind_groups_;
 
 public:
     explicit Scene(Device& device);
@@ -48,6 +50,12 @@ class Scene {
     void encode(CommandEncoder& encoder) {
         if (!dirty_)
             return;
         encoder.clear(camera_.clear_color());
-        encoder.draw_all(meshes_);
+        for (const Mesh& mesh : meshes_) {
+            auto& group = bind_groups_.get(mesh.material());
+            encoder.draw(mesh, group);
+        }
+        ++frame_index_;
         dirty_ = false;
     }
 };)";

constexpr const char* k_pipeline_diff = R"(diff --git a/src/render/pipeline.cpp b/src/render/pipeline.cpp
new file mode 100644
index 0000000..a1b2c3d
--- /dev/null
+++ b/src/render/pipeline.cpp
@@ -0,0 +1,20 @@
+#include "render/pipeline.h"
+
+#include "gpu/device.h"
+
+namespace render {
+
+Pipeline PipelineBuilder::build(Device& device) const {
+    PipelineDesc desc;
+    desc.vertex = vertex_;
+    desc.fragment = fragment_;
+    desc.layout = device.create_layout(bindings_);
+    desc.blend = blend_.value_or(BlendState::opaque());
+    desc.depth = depth_test_;
+    return Pipeline(device.create_pipeline(desc));
+}
+
+PipelineBuilder& PipelineBuilder::with_depth(bool enabled) {
+    depth_test_ = enabled;
+    return *this;
+})";

constexpr const char* k_device_diff = R"(diff --git a/src/gpu/adapter.cpp b/src/gpu/device.cpp
similarity index 92%
rename from src/gpu/adapter.cpp
rename to src/gpu/device.cpp
index 1122334..5566778 100644
--- a/src/gpu/adapter.cpp
+++ b/src/gpu/device.cpp
@@ -1,6 +1,6 @@
-#include "gpu/adapter.h"
+#include "gpu/device.h"
 
 namespace gpu {
 
-Adapter::Adapter(Instance& instance) : handle_(instance.request_adapter()) {}
+Device::Device(Instance& instance) : handle_(instance.request_device()) {}
 })";

constexpr const char* k_app_diff = R"(diff --git a/src/app.cpp b/src/app.cpp
index aabbccd..ddeeff0 100644
--- a/src/app.cpp
+++ b/src/app.cpp
@@ -30,10 +30,11 @@ class App {
     void resize(uint32_t width, uint32_t height) {
-        surface_.configure(width, height);
-        scene_.mark_dirty();
-        redraw();
+        if (width == 0 || height == 0)
+            return;
+        surface_.configure(width, height);
+        scene_.reset_encoded();
+        request_redraw();
     }
 
     void frame() {
         auto encoder = device_.create_encoder();
         scene_.encode(encoder);
         queue_.submit(encoder.finish());)";

constexpr const char* k_manifest_diff = R"(diff --git a/vcpkg.json b/vcpkg.json
index 7788990..0011223 100644
--- a/vcpkg.json
+++ b/vcpkg.json
@@ -8,7 +8,8 @@ "name": "renderer",
   "dependencies": [
-    "lumen",
+    { "name": "lumen", "version>=": "2.0.0" },
+    "glm",
     "fmt"
   ])";

constexpr const char* k_blit_diff = R"(diff --git a/src/legacy/blit.cpp b/src/legacy/blit.cpp
deleted file mode 100644
index 9988776..0000000
--- a/src/legacy/blit.cpp
+++ /dev/null
@@ -1,8 +0,0 @@
-#include "legacy/blit.h"
-
-void blit(const Texture& source, Texture& target) {
-    for (uint32_t y = 0; y < source.height(); ++y)
-        copy_row(source, target, y);
-})";

constexpr const char* k_docs_diff = R"(diff --git a/docs/rendering.md b/docs/rendering.md
new file mode 100644
index 0000000..1234567
--- /dev/null
+++ b/docs/rendering.md
@@ -0,0 +1,12 @@
+# Rendering
+
+Every frame runs through the pipeline builder:
+
+1. The scene encodes its meshes into one command buffer.
+2. Bind groups are cached per material.
+3. The blur pass runs as a compute shader.
+
+## Resizing
+
+The surface is reconfigured and the encoded scene is reset.)";

constexpr const char* k_blur_diff = R"(diff --git a/src/render/shaders/blur.glsl b/src/render/shaders/blur.glsl
new file mode 100644
index 0000000..89abcde
--- /dev/null
+++ b/src/render/shaders/blur.glsl
@@ -0,0 +1,10 @@
+#version 450
+layout(local_size_x = 64) in;
+layout(binding = 0) uniform sampler2D source;
+layout(binding = 1, rgba8) uniform writeonly image2D target;
+
+void main() {
+    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
+    imageStore(target, p, texelFetch(source, p, 0));
+})";

ChangeEntry entry(const char* path, ChangeArea area, ChangeKind kind, uint32_t additions, uint32_t deletions) {
    return ChangeEntry{path, additions, deletions, area, kind, {}};
}

void add_diff(DiffMap& map, const char* path, bool staged, const char* text) {
    map.insert_or_assign(DiffKey{path, staged}, parse_file_diff(path, syntax_for(path), text));
}

CommitRow commit(const char* id, std::string summary, std::string body, const char* author, const char* email,
                 const char* relative, int64_t time, std::vector<std::string> parents, std::vector<RefLabel> labels) {
    CommitRow row;
    row.id = id;
    row.summary = std::move(summary);
    row.body = std::move(body);
    row.author_name = author;
    row.author_email = email;
    row.relative_time = relative;
    row.time = time;
    row.parents = std::move(parents);
    row.labels = std::move(labels);
    return row;
}

} // namespace

LoadedSnapshot demo_snapshot() {
    using enum RefLabelKind;
    constexpr auto Staged = ChangeArea::Staged, Unstaged = ChangeArea::Unstaged, Untracked = ChangeArea::Untracked;
    constexpr auto Added = ChangeKind::Added, Modified = ChangeKind::Modified, Deleted = ChangeKind::Deleted,
                   Renamed = ChangeKind::Renamed, New = ChangeKind::Untracked;
    const std::string feature = demo::feature_branch;
    const std::string origin_feature = "origin/" + feature;

    LoadedSnapshot out;
    RepoSnapshot& s = out.snapshot;
    s.staged = {entry(k_scene, Staged, Modified, 24, 6), entry(k_pipeline, Staged, Added, 58, 0),
                entry(k_device, Staged, Renamed, 3, 3)};
    s.unstaged = {entry(k_app, Unstaged, Modified, 11, 4), entry(k_manifest, Unstaged, Modified, 2, 1),
                  entry(k_blit, Unstaged, Deleted, 0, 41)};
    s.untracked = {entry(k_docs, Untracked, New, 92, 0), entry(k_blur, Untracked, New, 37, 0)};

    DiffMap& d = out.diffs;
    add_diff(d, k_scene, true, k_scene_diff);
    add_diff(d, k_pipeline, true, k_pipeline_diff);
    add_diff(d, k_device, true, k_device_diff);
    d.at(DiffKey{k_device, true}).old_path = k_adapter;
    add_diff(d, k_app, false, k_app_diff);
    add_diff(d, k_manifest, false, k_manifest_diff);
    add_diff(d, k_blit, false, k_blit_diff);
    add_diff(d, k_docs, false, k_docs_diff);
    add_diff(d, k_blur, false, k_blur_diff);

    s.commits = {
        commit("a1b2c3d", "Merge branch '" + feature + "'",
               "Brings the new render pipeline onto main.\n\nThe builder-based pipeline replaces the legacy blit "
               "path for each pass; the old code is gone.",
               demo::user_name, demo::user_email, "2 hr ago", 1719750000, {"b2c3d4e", "9f8e7d6"},
               {{"HEAD", Head}, {"main", LocalBranch}}),
        commit("9f8e7d6", "Add compute blur pass",
               "Separable blur in two passes, run from a compute pipeline\nwith shared tiles.", k_p2_name, k_p2_email,
               "5 hr ago", 1719739000, {"3a2b1c0"}, {{feature, LocalBranch}}),
        commit("b2c3d4e", "Cache bind groups per material", "", demo::user_name, demo::user_email, "yesterday",
               1719660000, {"7d6e5f4"}, {}),
        commit("3a2b1c0", "Sketch the pipeline builder", "", k_p2_name, k_p2_email, "yesterday", 1719655000,
               {"7d6e5f4"}, {{origin_feature, RemoteBranch}}),
        commit("7d6e5f4", k_release, "Moves the renderer onto Lumen 2.0.", demo::user_name, demo::user_email,
               "2 days ago", 1719570000, {"5c4b3a2"}, {{"origin/main", RemoteBranch}, {"v0.4.0", Tag}}),
        commit("5c4b3a2", "Fix scene memory leak on resize",
               "The encoded scene wasn't reset between frames when the\nsurface was reconfigured.", k_p3_name,
               k_p3_email, "3 days ago", 1719480000, {"2c3d4e5"}, {{"fix/scene-leak", LocalBranch}}),
        commit("2c3d4e5", "Hotfix: text shaping advance", "", k_p3_name, k_p3_email, "4 days ago", 1719400000,
               {"8a9b0c1"}, {{"v0.3.2", Tag}}),
        commit("8a9b0c1", "Initial renderer skeleton", "First commit. Window, surface, clear color.", demo::user_name,
               demo::user_email, "1 week ago", 1719000000, {}, {{"v0.3.0", Tag}}),
    };
    s.commits[0].files = {entry(k_pipeline, Staged, Added, 58, 0)};
    s.graph_width = layout_history(s.commits).width;

    s.branches = {
        BranchRow{"main", "a1b2c3d", "origin/main", 2, 0, true, false},
        BranchRow{feature, "9f8e7d6", origin_feature, 4, 1, false, false},
        BranchRow{"fix/scene-leak", "5c4b3a2", std::nullopt, 1, 0, false, false},
        BranchRow{"origin/main", "7d6e5f4", std::nullopt, 0, 0, false, true},
        BranchRow{origin_feature, "3a2b1c0", std::nullopt, 0, 0, false, true},
    };
    s.tags = {
        TagRow{"v0.4.0", "7d6e5f4", k_release},
        TagRow{"v0.3.2", "2c3d4e5", "Hotfix: text shaping"},
        TagRow{"v0.3.0", "8a9b0c1", std::nullopt},
    };
    s.stashes = {
        StashRow{"WIP on main: experiment with msaa", "main", 0},
        StashRow{"WIP on " + feature + ": bind group cache", feature, 1},
    };
    s.remotes = {
        RemoteRow{"origin", "git@git.example.com:studio/renderer.git"},
        RemoteRow{"upstream", "https://git.example.org/lumen/lumen.git"},
    };
    s.name = "renderer";
    s.head_label = "main";
    s.workdir = "/var/workspace/renderer";
    s.user_name = demo::user_name;
    s.user_email = demo::user_email;
    return out;
}

} // namespace gc
