#include "repo/demo.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "git/git_util.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

struct Person {
    const char* name;
    const char* email;
};
constexpr Person k_ada{demo::user_name, demo::user_email};
constexpr Person k_jonas{"Jonas Lindqvist", "jonas.lindqvist@example.com"};
constexpr Person k_priya{"Priya Raman", "priya.raman@example.com"};

constexpr const char* k_release = "Release 0.4.0 \u2014 Lumen migration";
constexpr const char* k_upstream_url = "https://git.example.org/lumen/lumen.git";

// How long ago each commit was made, in seconds. The gaps are those the sample has always shown; each age
// sits inside its bucket of the relative time ("2 hr ago" up to three hours), so a load a little later
// reads the same.
constexpr int64_t k_hour = 3600;
constexpr int64_t k_age_initial = 757200;  // 1 week ago
constexpr int64_t k_age_hotfix = 357200;   // 4 days ago
constexpr int64_t k_age_leak = 277200;     // 3 days ago
constexpr int64_t k_age_release = 187200;  // 2 days ago
constexpr int64_t k_age_sketch = 102200;   // yesterday
constexpr int64_t k_age_bind = 97200;      // yesterday
constexpr int64_t k_age_blur = 18200;      // 5 hr ago
constexpr int64_t k_age_merge = 2 * k_hour; // 2 hr ago

// --- File contents -------------------------------------------------------------------------------------
// Each staged and unstaged file is written so that git's diff of it (three lines of context) is the one
// the sample shows; files whose diff no picture shows are padded to the line counts the change list shows.

std::string join(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

constexpr std::string_view k_scene_head = R"(#include "render/scene.h"

#include <vector>

#include "render/camera.h"
#include "render/mesh.h"

namespace render {

// Meshes, lights and a camera, encoded into one command buffer per frame.
class Scene {
    std::vector<Mesh> meshes_;
    std::vector<Light> lights_;
    Camera camera_;
    bool dirty_ = false;

public:
    explicit Scene(Device& device);

    void add_mesh(Mesh mesh) {
        meshes_.push_back(std::move(mesh));
        dirty_ = true;
    }

    void add_light(Light light) {
        lights_.push_back(light);
        dirty_ = true;
    }

    void set_camera(const Camera& camera) {
        camera_ = camera;
        dirty_ = true;
    }

    void mark_dirty() { dirty_ = true; }
@@LEAK@@
    const std::vector<Mesh>& meshes() const { return meshes_; }
    const std::vector<Light>& lights() const { return lights_; }
    const Camera& camera() const { return camera_; }

    size_t mesh_count() const { return meshes_.size(); }
    bool empty() const { return meshes_.empty(); }

    // Records the scene's draws; a clean scene records nothing.
    void encode(CommandEncoder& encoder) {
        if (!dirty_)
            return;
        encoder.clear(camera_.clear_color());
@@DRAW@@
        dirty_ = false;
    }
};

} // namespace render
)";

std::string replace(std::string text, std::string_view marker, std::string_view with) {
    size_t at = text.find(marker);
    return at == std::string::npos ? text : text.replace(at, marker.size(), with);
}

// The scene before the leak fix, at the fix (HEAD), and as staged.
std::string scene_text(bool leak_fixed, bool staged) {
    std::string text(k_scene_head);
    text = replace(std::move(text), "@@LEAK@@\n",
                   leak_fixed ? "\n    // A reconfigured surface needs every pass encoded again.\n"
                                "    void reset_encoded() { dirty_ = true; }\n\n"
                              : "\n");
    if (!staged)
        return replace(std::move(text), "@@DRAW@@\n", "        encoder.draw_all(meshes_);\n");
    text = replace(std::move(text), "    bool dirty_ = false;\n",
                   "    bool dirty_ = true;\n    uint32_t frame_index_ = 0;\n    BindGroupCache bind_groups_;\n");
    return replace(std::move(text), "@@DRAW@@\n",
                   "        for (const Mesh& mesh : meshes_) {\n"
                   "            auto& group = bind_groups_.get(mesh.material());\n"
                   "            encoder.draw(mesh, group);\n"
                   "        }\n"
                   "        ++frame_index_;\n");
}

// 58 lines: the first 20 are the diff the sample shows.
std::string pipeline_cpp() {
    return join({
        "#include \"render/pipeline.h\"",
        "",
        "#include \"gpu/device.h\"",
        "",
        "namespace render {",
        "",
        "Pipeline PipelineBuilder::build(Device& device) const {",
        "    PipelineDesc desc;",
        "    desc.vertex = vertex_;",
        "    desc.fragment = fragment_;",
        "    desc.layout = device.create_layout(bindings_);",
        "    desc.blend = blend_.value_or(BlendState::opaque());",
        "    desc.depth = depth_test_;",
        "    return Pipeline(device.create_pipeline(desc));",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_depth(bool enabled) {",
        "    depth_test_ = enabled;",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_vertex(ShaderModule module) {",
        "    vertex_ = std::move(module);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_fragment(ShaderModule module) {",
        "    fragment_ = std::move(module);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_binding(Binding binding) {",
        "    bindings_.push_back(binding);",
        "    return *this;",
        "}",
        "",
        "PipelineBuilder& PipelineBuilder::with_blend(BlendState blend) {",
        "    blend_ = blend;",
        "    return *this;",
        "}",
        "",
        "ComputePipeline ComputeBuilder::build(Device& device) const {",
        "    ComputeDesc desc;",
        "    desc.shader = shader_;",
        "    desc.layout = device.create_layout(bindings_);",
        "    desc.workgroup = workgroup_;",
        "    return ComputePipeline(device.create_compute(desc));",
        "}",
        "",
        "ComputeBuilder& ComputeBuilder::with_shader(ShaderModule module, Workgroup workgroup) {",
        "    shader_ = std::move(module);",
        "    workgroup_ = workgroup;",
        "    return *this;",
        "}",
        "",
        "} // namespace render",
        "",
        "// End of pipeline.cpp",
    });
}

// The pipeline header the feature branch brings: 40 lines sketched, 58 after the blur pass.
std::string pipeline_h(bool with_compute) {
    std::string text = join({
        "#pragma once",
        "",
        "#include <optional>",
        "#include <vector>",
        "",
        "#include \"gpu/device.h\"",
        "",
        "namespace render {",
        "",
        "// Describes a render pipeline step by step; build() creates it on a device.",
        "class PipelineBuilder {",
        "public:",
        "    Pipeline build(Device& device) const;",
        "",
        "    PipelineBuilder& with_vertex(ShaderModule module);",
        "    PipelineBuilder& with_fragment(ShaderModule module);",
        "    PipelineBuilder& with_binding(Binding binding);",
        "    PipelineBuilder& with_blend(BlendState blend);",
        "    PipelineBuilder& with_depth(bool enabled);",
        "",
        "private:",
        "    ShaderModule vertex_;",
        "    ShaderModule fragment_;",
        "    std::vector<Binding> bindings_;",
        "    std::optional<BlendState> blend_;",
        "    bool depth_test_ = true;",
        "};",
        "",
        "// The pass order of a frame.",
        "enum class Pass {",
        "    Shadow,",
        "    Opaque,",
        "    Transparent,",
        "    Present,",
        "};",
        "",
        "// How many passes a frame runs.",
        "inline constexpr int k_pass_count = 4;",
        "",
    });
    if (with_compute)
        text += join({
            "// Describes a compute pipeline, as the blur pass runs one.",
            "class ComputeBuilder {",
            "public:",
            "    ComputePipeline build(Device& device) const;",
            "",
            "    ComputeBuilder& with_shader(ShaderModule module, Workgroup workgroup);",
            "    ComputeBuilder& with_binding(Binding binding);",
            "",
            "private:",
            "    ShaderModule shader_;",
            "    Workgroup workgroup_;",
            "    std::vector<Binding> bindings_;",
            "};",
            "",
            "// The blur runs between the opaque and the transparent pass, on the colour",
            "// target the opaque pass leaves.",
            "inline constexpr Pass k_blur_after = Pass::Opaque;",
            "",
            "} // namespace render",
        });
    else
        text += "} // namespace render\n";
    return text;
}

// The adapter source before its rename, and the device source after it: three lines differ.
std::string gpu_source(bool device) {
    return join({
        device ? "#include \"gpu/device.h\"" : "#include \"gpu/adapter.h\"",
        "",
        "namespace gpu {",
        "",
        device ? "Device::Device(Instance& instance) : handle_(instance.request_device()) {}"
               : "Adapter::Adapter(Instance& instance) : handle_(instance.request_adapter()) {}",
        "",
        "namespace {",
        "",
        "// The features every backend offers; anything else is asked for by name.",
        "constexpr Feature k_baseline[] = {",
        "    Feature::Compute,",
        "    Feature::DepthClamp,",
        "    Feature::TimestampQuery,",
        "    Feature::IndirectFirstInstance,",
        "};",
        "",
        "bool has_feature(const Limits& limits, Feature feature) {",
        "    for (Feature f : k_baseline)",
        "        if (f == feature)",
        "            return true;",
        "    return limits.extra_features.contains(feature);",
        "}",
        "",
        "} // namespace",
        "",
        "Limits query_limits(Handle handle) {",
        "    Limits limits;",
        "    limits.max_texture_size = handle.max_texture_size();",
        "    limits.max_bind_groups = handle.max_bind_groups();",
        "    limits.max_workgroup_size = handle.max_workgroup_size();",
        "    limits.extra_features = handle.features();",
        "    return limits;",
        "}",
        "",
        device ? "// A device without compute cannot run the blur pass." : "// An adapter without compute cannot run the blur pass.",
        "bool supports_compute(const Limits& limits) { return has_feature(limits, Feature::Compute); }",
        "",
        "} // namespace gpu",
    });
}

// The application's source before and after the unstaged change (11 lines added, 4 removed).
std::string app_source(bool changed) {
    std::string resize = changed ? join({
                                       "        if (width == 0 || height == 0)",
                                       "            return;",
                                       "        surface_.configure(Extent{width, height});",
                                       "        scene_.reset_encoded();",
                                       "        request_redraw();",
                                   })
                                 : join({
                                       "        surface_.configure(width, height);",
                                       "        scene_.mark_dirty();",
                                       "        redraw();",
                                   });
    std::string redraw = changed ? join({
                                       "    void request_redraw() {",
                                       "        if (redraw_pending_)",
                                       "            return;",
                                       "        redraw_pending_ = true;",
                                       "        window_.request_redraw();",
                                       "    }",
                                   })
                                 : join({"    void redraw() { window_.request_redraw(); }"});
    return join({
               "#include \"app.h\"",
               "",
               "#include \"gpu/device.h\"",
               "#include \"render/scene.h\"",
               "",
               "class App {",
               "    Window window_;",
               "    Surface surface_;",
               "    Device device_;",
               "    Queue queue_;",
               "    Scene scene_;",
               "    bool redraw_pending_ = false;",
               "",
               "public:",
               "    explicit App(Window window)",
               "        : window_(std::move(window)),",
               "          surface_(window_.create_surface()),",
               "          device_(surface_.adapter()),",
               "          queue_(device_.queue()),",
               "          scene_(device_) {}",
               "",
               "    void run() {",
               "        while (window_.is_open()) {",
               "            window_.poll_events();",
               "            frame();",
               "        }",
               "    }",
               "",
               "    bool is_open() const { return window_.is_open(); }",
               "    void resize(uint32_t width, uint32_t height) {",
           }) +
           resize +
           join({
               "    }",
               "",
               "    void frame() {",
               "        auto encoder = device_.create_encoder();",
               "        scene_.encode(encoder);",
               "        queue_.submit(encoder.finish());",
               "        surface_.present();",
               "        redraw_pending_ = false;",
               "    }",
               "",
           }) +
           redraw +
           join({
               "};",
               "",
               "int main() {",
               "    App app(Window::open(\"renderer\", 1280, 800));",
               "    app.run();",
               "}",
           });
}

std::string manifest(bool lumen, bool changed) {
    return join({
        "{",
        "  \"name\": \"renderer\",",
        lumen ? "  \"version-string\": \"0.4.0\"," : "  \"version-string\": \"0.3.0\",",
        "  \"description\": \"A small real-time renderer\",",
        "  \"homepage\": \"https://git.example.com/studio/renderer\",",
        "  \"license\": \"MIT\",",
        "  \"dependencies\": [",
        !lumen     ? "    \"lumen-legacy\","
        : changed ? "    { \"name\": \"lumen\", \"version>=\": \"2.0.0\" },\n    \"glm\","
                  : "    \"lumen\",",
        "    \"fmt\"",
        "  ]",
        "}",
    });
}

// 41 lines, removed from the work tree.
std::string blit_source() {
    return join({
        "#include \"legacy/blit.h\"",
        "",
        "void blit(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < source.height(); ++y)",
        "        copy_row(source, target, y);",
        "}",
        "",
        "// One row at a time: the legacy path predates the compute passes.",
        "void copy_row(const Texture& source, Texture& target, uint32_t y) {",
        "    const uint8_t* from = source.row(y);",
        "    uint8_t* to = target.row(y);",
        "    for (uint32_t x = 0; x < source.width() * 4; ++x)",
        "        to[x] = from[x];",
        "}",
        "",
        "void blit_scaled(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < target.height(); ++y) {",
        "        uint32_t sy = y * source.height() / target.height();",
        "        for (uint32_t x = 0; x < target.width(); ++x) {",
        "            uint32_t sx = x * source.width() / target.width();",
        "            target.set(x, y, source.at(sx, sy));",
        "        }",
        "    }",
        "}",
        "",
        "void blit_flipped(const Texture& source, Texture& target) {",
        "    for (uint32_t y = 0; y < source.height(); ++y)",
        "        copy_row(source, target, source.height() - 1 - y);",
        "}",
        "",
        "void clear(Texture& target, Color color) {",
        "    for (uint32_t y = 0; y < target.height(); ++y)",
        "        for (uint32_t x = 0; x < target.width(); ++x)",
        "            target.set(x, y, color);",
        "}",
        "",
        "bool same_size(const Texture& a, const Texture& b) {",
        "    return a.width() == b.width() && a.height() == b.height();",
        "}",
        "",
        "// End of the legacy blit path.",
    });
}

// 92 lines, untracked.
std::string rendering_md() {
    std::string text = join({
        "# Rendering",
        "",
        "Every frame runs through the pipeline builder:",
        "",
        "1. The scene encodes its meshes into one command buffer.",
        "2. Bind groups are cached per material.",
        "3. The blur pass runs as a compute shader.",
        "",
        "## Resizing",
        "",
        "The surface is reconfigured and the encoded scene is reset.",
        "",
        "## Passes",
        "",
    });
    struct Pass {
        const char* name;
        const char* reads;
        const char* writes;
        const char* note;
    };
    constexpr Pass passes[] = {
        {"Shadow", "the lights and the meshes", "one depth map per light", "Runs only for lights that moved."},
        {"Opaque", "the meshes and the shadow maps", "the colour and depth targets", "Sorted front to back."},
        {"Blur", "the colour target", "the blurred target", "A compute pass in two directions."},
        {"Transparent", "the blurred target", "the colour target", "Sorted back to front."},
        {"Present", "the colour target", "the surface", "Waits for the surface's next image."},
    };
    for (const Pass& pass : passes) {
        text += join({std::string("### ") + pass.name, "", std::string("- Reads ") + pass.reads + ".",
                      std::string("- Writes ") + pass.writes + ".", std::string("- ") + pass.note, ""});
    }
    text += join({
        "## Bind groups",
        "",
        "A bind group holds the textures and buffers of one material.",
        "Creating one is slow on every backend, so the scene keeps them",
        "in a cache keyed by material and creates each once.",
        "",
        "The cache is dropped when the device is lost.",
        "",
        "## Frame pacing",
        "",
        "A redraw is requested at most once per frame: further requests",
        "before the frame runs are folded into the pending one.",
        "",
        "## Debugging",
        "",
        "- Set `RENDERER_TRACE=1` to log every pass with its timing.",
        "- Set `RENDERER_VALIDATE=1` to turn on the backend's validation.",
        "- Captures from RenderDoc open with the pass names above.",
        "",
        "## Backends",
        "",
        "| Backend | Compute | Timestamps |",
        "| ------- | ------- | ---------- |",
        "| Vulkan  | yes     | yes        |",
        "| Metal   | yes     | yes        |",
        "| D3D12   | yes     | yes        |",
        "| OpenGL  | no      | no         |",
        "",
        "OpenGL falls back to the legacy blit path, without the blur.",
        "",
        "## Adding a pass",
        "",
        "1. Describe its pipeline with the builder.",
        "2. Name it in the pass order in `render/pipeline.h`.",
        "3. Give it the targets it reads and writes.",
        "",
        "A pass never reads the target it writes.",
        "",
        "## Tests",
        "",
        "Run them with `ctest -R render` from the build folder; each test",
        "renders offscreen, so no window or display is needed.",
        "",
        "Reference images live in `tests/render/references`.",
        "",
        "The render tests compare each pass with a reference image.",
        "Update the images with `tools/update-references` after a",
        "change that is meant to alter the picture.",
    });
    return text;
}

// 37 lines, untracked.
std::string blur_glsl() {
    return join({
        "#version 450",
        "layout(local_size_x = 64) in;",
        "layout(binding = 0) uniform sampler2D source;",
        "layout(binding = 1, rgba8) uniform writeonly image2D target;",
        "",
        "void main() {",
        "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);",
        "    imageStore(target, p, texelFetch(source, p, 0));",
        "}",
        "",
        "// The separable kernel, one direction per dispatch.",
        "layout(push_constant) uniform Params {",
        "    ivec2 direction;",
        "    int radius;",
        "} params;",
        "",
        "const float weights[5] = float[](0.227027, 0.1945946, 0.1216216, 0.054054, 0.016216);",
        "",
        "shared vec4 tile[64 + 8];",
        "",
        "vec4 sample_at(ivec2 p) {",
        "    ivec2 size = textureSize(source, 0);",
        "    return texelFetch(source, clamp(p, ivec2(0), size - 1), 0);",
        "}",
        "",
        "vec4 blur(ivec2 p) {",
        "    vec4 sum = sample_at(p) * weights[0];",
        "    for (int i = 1; i < 5; ++i) {",
        "        sum += sample_at(p + params.direction * i) * weights[i];",
        "        sum += sample_at(p - params.direction * i) * weights[i];",
        "    }",
        "    return sum;",
        "}",
        "",
        "void store_blurred(ivec2 p) {",
        "    imageStore(target, p, blur(p));",
        "}",
    });
}

std::string material_source(bool cached) {
    return join({
        "#include \"render/material.h\"",
        "",
        "namespace render {",
        "",
        cached ? "BindGroup& Material::bind_group(Device& device, BindGroupCache& cache) const {"
               : "BindGroup Material::bind_group(Device& device) const {",
        cached ? "    return cache.get_or_create(id_, [&] { return device.create_bind_group(layout_, textures_); });"
               : "    return device.create_bind_group(layout_, textures_);",
        "}",
        "",
        "} // namespace render",
    });
}

std::string shaper_source(bool fixed) {
    return join({
        "#include \"text/shaper.h\"",
        "",
        "float advance(const Glyph& glyph, float scale) {",
        fixed ? "    return std::round(glyph.advance * scale);" : "    return glyph.advance * scale;",
        "}",
    });
}

std::string targets_source(uint32_t samples) {
    return join({
        "#include \"render/targets.h\"",
        "",
        "namespace render {",
        "",
        "Targets::Targets(Device& device, Extent extent)",
        "    : color_(device.create_texture(extent, Format::Rgba8, " + std::to_string(samples) + ")),",
        "      depth_(device.create_texture(extent, Format::Depth32, " + std::to_string(samples) + ")) {}",
        "",
        "} // namespace render",
    });
}

constexpr const char* k_readme = "# renderer\n\nA small real-time renderer on Lumen.\n";

using Files = std::map<std::string, std::string>;

// The tree of the first commit; the later ones change it file by file.
Files initial_files() {
    return {
        {"README.md", k_readme},
        {"vcpkg.json", manifest(false, false)},
        {"src/app.cpp", app_source(false)},
        {"src/gpu/adapter.cpp", gpu_source(false)},
        {"src/legacy/blit.cpp", blit_source()},
        {"src/render/material.cpp", material_source(false)},
        {"src/render/scene.cpp", scene_text(false, false)},
        {"src/render/targets.cpp", targets_source(1)},
        {"src/text/shaper.cpp", shaper_source(false)},
    };
}

// --- Building with libgit2 -----------------------------------------------------------------------------

class Builder {
public:
    Builder(git_repository* repo, int64_t now) : m_repo(repo), m_now(now) {}

    Result<git_oid> tree(const Files& files) {
        git_index* raw = nullptr;
        if (git_index_new(&raw) < 0)
            return std::unexpected(git_error("make an index"));
        GitPtr<git_index> index(raw);
        for (const auto& [path, content] : files) {
            git_index_entry entry{};
            if (git_blob_create_from_buffer(&entry.id, m_repo, content.data(), content.size()) < 0)
                return std::unexpected(git_error("write " + path));
            entry.mode = GIT_FILEMODE_BLOB;
            entry.path = path.c_str();
            if (git_index_add(index.get(), &entry) < 0)
                return std::unexpected(git_error("add " + path));
        }
        git_oid id;
        if (git_index_write_tree_to(&id, index.get(), m_repo) < 0)
            return std::unexpected(git_error("write a tree"));
        return id;
    }

    Result<GitPtr<git_signature>> signature(const Person& who, int64_t age) {
        git_signature* raw = nullptr;
        if (git_signature_new(&raw, who.name, who.email, m_now - age, 0) < 0)
            return std::unexpected(git_error("make a signature"));
        return GitPtr<git_signature>(raw);
    }

    Result<git_oid> commit(const git_oid& tree_id, std::vector<git_oid> parents, const Person& who, int64_t age,
                           const std::string& message) {
        auto sig = TRY(signature(who, age));
        git_tree* raw_tree = nullptr;
        if (git_tree_lookup(&raw_tree, m_repo, &tree_id) < 0)
            return std::unexpected(git_error("read a tree"));
        GitPtr<git_tree> tree(raw_tree);
        std::vector<GitPtr<git_commit>> owned;
        std::vector<const git_commit*> raw_parents;
        for (const git_oid& id : parents) {
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, m_repo, &id) < 0)
                return std::unexpected(git_error("read a parent"));
            owned.emplace_back(raw);
            raw_parents.push_back(raw);
        }
        git_oid id;
        if (git_commit_create(&id, m_repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                              raw_parents.size(), raw_parents.data()) < 0)
            return std::unexpected(git_error("commit \"" + message.substr(0, message.find('\n')) + "\""));
        return id;
    }

    Result<git_oid> commit(const Files& files, std::vector<git_oid> parents, const Person& who, int64_t age,
                           const std::string& message) {
        git_oid tree_id = TRY(tree(files));
        return commit(tree_id, std::move(parents), who, age, message);
    }

    Result<git_oid> annotated_tag(const char* name, const git_oid& target, const Person& who, int64_t age,
                                  const std::string& message) {
        auto sig = TRY(signature(who, age));
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, m_repo, &target, GIT_OBJECT_COMMIT) < 0)
            return std::unexpected(git_error("read a tagged commit"));
        GitPtr<git_object> object(raw);
        git_oid id;
        if (git_tag_create(&id, m_repo, name, object.get(), sig.get(), message.c_str(), 0) < 0)
            return std::unexpected(git_error(std::string("tag ") + name));
        return id;
    }

private:
    git_repository* m_repo;
    int64_t m_now;
};

Result<void> set_ref(git_repository* repo, const std::string& name, const git_oid& id, const std::string& log) {
    git_reference* raw = nullptr;
    if (git_reference_create(&raw, repo, name.c_str(), &id, 1, log.c_str()) < 0)
        return std::unexpected(git_error("set " + name));
    git_reference_free(raw);
    return {};
}

Result<void> set_config(git_repository* repo, std::initializer_list<std::pair<std::string, std::string>> values) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0)
        return std::unexpected(git_error("open the configuration"));
    GitPtr<git_config> config(raw);
    for (const auto& [key, value] : values)
        if (git_config_set_string(config.get(), key.c_str(), value.c_str()) < 0)
            return std::unexpected(git_error("set " + key));
    return {};
}

Result<GitPtr<git_repository>> init(const fs::path& path, bool bare) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_MKPATH | (bare ? GIT_REPOSITORY_INIT_BARE : 0);
    opts.initial_head = "main";
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, path.c_str(), &opts) < 0)
        return std::unexpected(git_error("create " + path.string()));
    return GitPtr<git_repository>(raw);
}

Result<void> write_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        return base::fail("write " + path.string());
    return {};
}

// Copies every object of `from` into `to`.
Result<void> copy_objects(git_repository* from, git_repository* to) {
    git_odb* raw_from = nullptr;
    git_odb* raw_to = nullptr;
    if (git_repository_odb(&raw_from, from) < 0 || git_repository_odb(&raw_to, to) < 0) {
        git_odb_free(raw_from);
        return std::unexpected(git_error("open the object databases"));
    }
    GitPtr<git_odb> source(raw_from), target(raw_to);
    struct Copy {
        git_odb* source;
        git_odb* target;
    } copy{source.get(), target.get()};
    auto each = [](const git_oid* id, void* payload) -> int {
        auto* c = static_cast<Copy*>(payload);
        git_odb_object* object = nullptr;
        if (git_odb_read(&object, c->source, id) < 0)
            return -1;
        git_oid written;
        int rc = git_odb_write(&written, c->target, git_odb_object_data(object), git_odb_object_size(object),
                               git_odb_object_type(object));
        git_odb_object_free(object);
        return rc;
    };
    if (git_odb_foreach(source.get(), each, &copy) < 0)
        return std::unexpected(git_error("copy the objects to the remote"));
    return {};
}

Result<void> build(const fs::path& workdir, const fs::path& remote_path) {
    ensure_libgit2();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto repo_owner = TRY(init(workdir, false));
    git_repository* repo = repo_owner.get();
    TRY(set_config(repo, {{"user.name", demo::user_name}, {"user.email", demo::user_email}}));
    // C++ hunks are headed by their class or function, not by an access label such as "public:".
    TRY(write_file(workdir / ".git" / "info" / "attributes", "*.cpp diff=cpp\n"));

    // The history: a release line on main, a hotfix and a leak fix, and a feature branch merged back.
    Builder b(repo, now);
    const std::string feature = demo::feature_branch;
    Files files = initial_files();
    git_oid initial = TRY(b.commit(files, {}, k_ada, k_age_initial,
                                   "Initial renderer skeleton\n\nFirst commit. Window, surface, clear color.\n"));
    files["src/text/shaper.cpp"] = shaper_source(true);
    git_oid hotfix = TRY(b.commit(files, {initial}, k_priya, k_age_hotfix, "Hotfix: text shaping advance\n"));
    files["src/render/scene.cpp"] = scene_text(true, false);
    git_oid leak = TRY(b.commit(files, {hotfix}, k_priya, k_age_leak,
                                "Fix scene memory leak on resize\n\nThe encoded scene wasn't reset between frames "
                                "when the\nsurface was reconfigured.\n"));
    files["vcpkg.json"] = manifest(true, false);
    git_oid release = TRY(b.commit(files, {leak}, k_ada, k_age_release,
                                   std::string(k_release) + "\n\nMoves the renderer onto Lumen 2.0.\n"));
    Files feature_files = files;
    feature_files["src/render/pipeline.h"] = pipeline_h(false);
    git_oid sketch = TRY(b.commit(feature_files, {release}, k_jonas, k_age_sketch, "Sketch the pipeline builder\n"));
    files["src/render/material.cpp"] = material_source(true);
    git_oid bind = TRY(b.commit(files, {release}, k_ada, k_age_bind, "Cache bind groups per material\n"));
    feature_files["src/render/pipeline.h"] = pipeline_h(true);
    git_oid blur = TRY(b.commit(feature_files, {sketch}, k_jonas, k_age_blur,
                                "Add compute blur pass\n\nSeparable blur in two passes, run from a compute "
                                "pipeline\nwith shared tiles.\n"));
    files["src/render/pipeline.h"] = pipeline_h(true);
    git_oid merge = TRY(b.commit(files, {bind, blur}, k_ada, k_age_merge,
                                 "Merge branch '" + feature + "'\n\nBrings the new render pipeline onto main.\n\n"
                                 "The builder-based pipeline replaces the legacy blit path for each pass; the old "
                                 "code is gone.\n"));
    const Files head_files = files;

    TRY(set_ref(repo, "refs/heads/main", merge, "demo: main"));
    TRY(set_ref(repo, "refs/heads/" + feature, blur, "demo: " + feature));
    TRY(set_ref(repo, "refs/heads/fix/scene-leak", leak, "demo: fix/scene-leak"));
    TRY(set_ref(repo, "refs/remotes/origin/main", release, "demo: origin/main"));
    TRY(set_ref(repo, "refs/remotes/origin/" + feature, sketch, "demo: origin/" + feature));
    git_oid v040 = TRY(b.annotated_tag("v0.4.0", release, k_ada, k_age_release, std::string(k_release) + "\n"));
    git_oid v032 = TRY(b.annotated_tag("v0.3.2", hotfix, k_priya, k_age_hotfix, "Hotfix: text shaping\n"));
    TRY(set_ref(repo, "refs/tags/v0.3.0", initial, ""));

    // The remote holds what the remote-tracking branches say it holds: main is four commits ahead of it.
    {
        auto bare = TRY(init(remote_path, true));
        TRY(copy_objects(repo, bare.get()));
        TRY(set_ref(bare.get(), "refs/heads/main", release, "demo: main"));
        TRY(set_ref(bare.get(), "refs/heads/" + feature, sketch, "demo: " + feature));
        TRY(set_ref(bare.get(), "refs/tags/v0.4.0", v040, ""));
        TRY(set_ref(bare.get(), "refs/tags/v0.3.2", v032, ""));
        TRY(set_ref(bare.get(), "refs/tags/v0.3.0", initial, ""));
    }
    TRY(set_config(repo, {{"remote.origin.url", remote_path.string()},
                          {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
                          {"remote.upstream.url", k_upstream_url},
                          {"remote.upstream.fetch", "+refs/heads/*:refs/remotes/upstream/*"},
                          {"branch.main.remote", "origin"},
                          {"branch.main.merge", "refs/heads/main"},
                          {"branch." + feature + ".remote", "origin"},
                          {"branch." + feature + ".merge", "refs/heads/" + feature}}));

    // Two stashes, made as git makes them: a work-tree commit over an index commit over the base. The
    // newer one, on main, is stash@{0}.
    struct Stash {
        git_oid base;
        const char* branch;
        const char* summary;
        std::string path, content;
        const char* message;
        int64_t age;
    };
    Files blur_files = feature_files;
    const Stash stashes[] = {
        {blur, demo::feature_branch, "Add compute blur pass", "src/render/material.cpp", material_source(true),
         "WIP on feature/pipeline: bind group cache", 4 * k_hour},
        {merge, "main", "Merge branch 'feature/pipeline'", "src/render/targets.cpp", targets_source(4),
         "WIP on main: experiment with msaa", k_hour + k_hour / 2},
    };
    if (git_reference_ensure_log(repo, "refs/stash") < 0)
        return std::unexpected(git_error("make the stash log"));
    for (const Stash& s : stashes) {
        Files base = &s == &stashes[0] ? blur_files : head_files;
        git_oid base_tree = TRY(b.tree(base));
        char short_id[8] = {};
        git_oid_tostr(short_id, sizeof short_id, &s.base);
        git_oid index = TRY(b.commit(base_tree, {s.base}, k_ada, s.age,
                                     std::string("index on ") + s.branch + ": " + short_id + " " + s.summary + "\n"));
        base[s.path] = s.content;
        git_oid work = TRY(b.commit(base, {s.base, index}, k_ada, s.age, std::string(s.message) + "\n"));
        TRY(set_ref(repo, "refs/stash", work, s.message));
    }

    // The work tree at HEAD, then the changes: three staged, three unstaged, two untracked.
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (git_repository_set_head(repo, "refs/heads/main") < 0 || git_checkout_head(repo, &checkout) < 0)
        return std::unexpected(git_error("check out main"));
    TRY(write_file(workdir / "src/render/scene.cpp", scene_text(true, true)));
    TRY(write_file(workdir / "src/render/pipeline.cpp", pipeline_cpp()));
    TRY(write_file(workdir / "src/gpu/device.cpp", gpu_source(true)));
    std::error_code ec;
    fs::remove(workdir / "src/gpu/adapter.cpp", ec);
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo) < 0)
        return std::unexpected(git_error("open the index"));
    GitPtr<git_index> index(raw_index);
    for (const char* path : {"src/render/scene.cpp", "src/render/pipeline.cpp", "src/gpu/device.cpp"})
        if (git_index_add_bypath(index.get(), path) < 0)
            return std::unexpected(git_error(std::string("stage ") + path));
    if (git_index_remove_bypath(index.get(), "src/gpu/adapter.cpp") < 0 || git_index_write(index.get()) < 0)
        return std::unexpected(git_error("write the index"));
    TRY(write_file(workdir / "src/app.cpp", app_source(true)));
    TRY(write_file(workdir / "vcpkg.json", manifest(true, true)));
    fs::remove(workdir / "src/legacy/blit.cpp", ec);
    if (ec)
        return base::fail("remove src/legacy/blit.cpp: " + ec.message());
    TRY(write_file(workdir / "docs/rendering.md", rendering_md()));
    TRY(write_file(workdir / "src/render/shaders/blur.glsl", blur_glsl()));
    return {};
}

// The folders of the demonstration repositories alive in this process. A program that ends with exit()
// runs no destructors of the objects on its stack (the launcher ends so after a window closes); the hook
// registered with the first folder removes those still held then.
struct LiveFolders {
    std::mutex mutex;
    std::set<fs::path> folders;
};

LiveFolders& live_folders() {
    static LiveFolders live;
    return live;
}

void remove_live_folders() {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    for (const fs::path& folder : live.folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    live.folders.clear();
}

void hold_folder(const fs::path& folder) {
    LiveFolders& live = live_folders();
    static std::once_flag hooked;
    std::call_once(hooked, [] { std::atexit(remove_live_folders); });
    std::lock_guard lock(live.mutex);
    live.folders.insert(folder);
}

void release_folder(const fs::path& folder) {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.folders.erase(folder);
}

} // namespace

DemoRepository::DemoRepository(std::filesystem::path folder) : m_folder(std::move(folder)) { hold_folder(m_folder); }

DemoRepository::DemoRepository(DemoRepository&& other) noexcept : m_folder(std::exchange(other.m_folder, {})) {}

DemoRepository& DemoRepository::operator=(DemoRepository&& other) noexcept {
    if (this != &other) {
        remove();
        m_folder = std::exchange(other.m_folder, {});
    }
    return *this;
}

DemoRepository::~DemoRepository() { remove(); }

void DemoRepository::remove() {
    if (m_folder.empty())
        return;
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    release_folder(m_folder);
    m_folder.clear();
}

Result<DemoRepository> make_demo_repository() {
    auto outer = [](base::Error e) { return std::unexpected(std::move(e).context("build the demonstration repository")); };
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/git-client-demo-XXXXXX";
    // mkdtemp makes the folder readable by its owner alone.
    std::string folder = pattern;
    if (!mkdtemp(folder.data()))
        return outer(base::Error::msg("create " + pattern + ": " + std::strerror(errno)));
    DemoRepository owned{fs::path(folder)};
    if (auto built = build(owned.workdir(), owned.remote()); !built)
        return outer(std::move(built).error());
    return owned;
}

} // namespace gc
